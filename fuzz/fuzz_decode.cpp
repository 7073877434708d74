// libFuzzer target for the deflate decoder. The decoder calls a stream
// sound exactly where zlib reads it to its end with the same room, at the
// same byte, to the same bytes; it says and writes the same whether its
// bytes come at once or a few at a time, and never reads a byte before it
// has come: the bytes still to come are poisoned for AddressSanitizer. The
// first byte chooses how many come at a time, the second how much room the
// output has. tools/fuzz.sh seeds it from fuzz/corpus/decode, which holds
// the strictness cases of the decoder's own test (fuzz/seed_strict.R).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sanitizer/asan_interface.h>
#include <zlib.h>

#include "../src/deflate_decode.h"

namespace {

// Hands out the bytes of `data` `step` at a time; with `poison`, those not
// yet handed out cannot be read.
struct Trickle final : quobrel::DecodeSource {
  Trickle(const unsigned char* data_, std::size_t size_, std::size_t step_, bool poison_)
      : data(data_), size(size_), step(step_), poison(poison_) {}
  const unsigned char* data;
  std::size_t size;
  std::size_t step;
  bool poison;
  std::size_t first() {
    const std::size_t now = size < step ? size : step;
    if (poison) ASAN_POISON_MEMORY_REGION(data + now, size - now);
    return now;
  }
  std::size_t more(std::size_t have, bool& last, std::size_t) override {
    const std::size_t now = have + step < size ? have + step : size;
    if (poison) ASAN_UNPOISON_MEMORY_REGION(data + have, now - have);
    last = now == size;
    return now;
  }
  bool stopping(std::size_t, std::size_t) override { return false; }
};

bool same(const quobrel::DecodeEnd& a, const quobrel::DecodeEnd& b) {
  if (a.verdict != b.verdict) return false;
  return a.verdict != quobrel::DecodeEnd::sound || (a.end == b.end && a.content == b.content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  // Mostly room for a large content, sometimes little, so that the ends of
  // the output are met on both of the decoder's paths.
  const std::size_t most = data[1] < 192 ? std::size_t{1} << 20 : std::size_t{data[1]} * 8;
  const unsigned char* stream = data + 2;
  const std::size_t n = size - 2;

  // Exactly `most` bytes each, so that a write past it is seen.
  const std::unique_ptr<unsigned char[]> whole_out(new unsigned char[most]);
  const std::unique_ptr<unsigned char[]> pieces_out(new unsigned char[most]);
  Trickle all(stream, n, n, false);
  const quobrel::DecodeEnd whole = quobrel::decode_deflate(stream, 0, all.first(), all, whole_out.get(), most);
  // A copy of the stream, so that its bytes can be poisoned.
  const std::unique_ptr<unsigned char[]> arriving(new unsigned char[n + 1]);
  std::memcpy(arriving.get(), stream, n);
  Trickle some(arriving.get(), n, step, true);
  const quobrel::DecodeEnd pieces =
      quobrel::decode_deflate(arriving.get(), 0, some.first(), some, pieces_out.get(), most);
  ASAN_UNPOISON_MEMORY_REGION(arriving.get(), n);
  if (!same(whole, pieces)) std::abort();
  if (whole.verdict == quobrel::DecodeEnd::sound &&
      std::memcmp(whole_out.get(), pieces_out.get(), whole.content) != 0)
    std::abort();

  // zlib with the same room: it decodes the stream exactly where the
  // decoder calls it sound, to the same bytes, ending at the same byte.
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  std::vector<unsigned char> out(most);
  z.next_in = const_cast<unsigned char*>(stream);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const std::size_t used = n - z.avail_in;
  const std::size_t total = out.size() - z.avail_out;
  inflateEnd(&z);
  if ((status == Z_STREAM_END) != (whole.verdict == quobrel::DecodeEnd::sound)) std::abort();
  if (status != Z_STREAM_END) return 0;
  if (used != whole.end || total != whole.content) std::abort();
  if (std::memcmp(out.data(), whole_out.get(), total) != 0) std::abort();
  return 0;
}
