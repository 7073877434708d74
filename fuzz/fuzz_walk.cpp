// libFuzzer target for the deflate walk. Wherever the walk calls a stream
// sound, zlib must read it to its end at the same byte and to the same
// length; and the walk must say the same whether its bytes come at once or a
// few at a time. The first byte chooses how many come at a time.
#include <cstdlib>
#include <vector>

#include <zlib.h>

#include "../src/deflate_walk.h"

namespace {

// Hands out the bytes `step` at a time.
struct Trickle final : quobrel::WalkSource {
  Trickle(std::size_t size_, std::size_t step_) : size(size_), step(step_) {}
  std::size_t size;
  std::size_t step;
  std::size_t more(std::size_t have, bool& last) override {
    const std::size_t now = have + step < size ? have + step : size;
    last = now == size;
    return now;
  }
  bool stopping() const override { return false; }
};

bool same(const quobrel::WalkEnd& a, const quobrel::WalkEnd& b) {
  if (a.verdict != b.verdict) return false;
  return a.verdict != quobrel::WalkEnd::sound || (a.end == b.end && a.content == b.content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const unsigned char* stream = data + 1;
  const std::size_t n = size - 1;
  const std::uint64_t most = std::uint64_t{1} << 24;

  Trickle all(n, n);
  const quobrel::WalkEnd whole = quobrel::walk_deflate(stream, 0, n, all, most);
  Trickle some(n, step);
  const quobrel::WalkEnd pieces = quobrel::walk_deflate(stream, 0, n < step ? n : step, some, most);
  if (!same(whole, pieces)) std::abort();
  if (whole.verdict != quobrel::WalkEnd::sound) return 0;

  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  std::vector<unsigned char> out(1 << 16);
  z.next_in = const_cast<unsigned char*>(stream);
  z.avail_in = static_cast<uInt>(n);
  std::uint64_t total = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
    if (status == Z_BUF_ERROR && z.avail_out > 0) break;  // input used up
  }
  const std::size_t used = n - z.avail_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END || used != whole.end || total != whole.content) std::abort();
  return 0;
}
