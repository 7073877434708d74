// libFuzzer target for the bootstrap matrix reader. Checks how every read
// ends against zlib reading the same file on its own (the reader's message,
// its warning, and the values bit for bit against the dispersion computed
// the plain way), whichever road the reader took; and the road that decodes
// while the file arrives on its own, with the file in memory or read again
// from the disk, with one CPU or two, against the same reference.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "../src/core.h"
#include "../src/dispersion.h"
#include "../src/gzip_stream.h"
#include "../src/gzip_whole.h"
#include "../src/input.h"
#include "../src/page_buffer.h"
#include "input_forms.h"

namespace {

struct VectorHost final : quobrel::ReadHooks {
  void between_pieces() override {}
  std::vector<double> values;
};

// The matrix as zlib reads it, for the plain reference.
std::vector<double> read_matrix(const char* path, std::size_t count) {
  std::vector<double> x(count);
  gzFile f = gzopen(path, "rb");
  if (f == nullptr) std::abort();
  const int got = gzread(f, x.data(), static_cast<unsigned>(count * sizeof(double)));
  gzclose(f);
  if (got != static_cast<int>(count * sizeof(double))) std::abort();
  return x;
}

double plain_dispersion(const std::vector<double>& x, std::size_t i, std::size_t n_trans,
                        std::size_t n_boot) {
  double s = 0.0;
  for (std::size_t b = 0; b < n_boot; ++b) s = s + x[b * n_trans + i];
  const double m = s / static_cast<double>(n_boot);
  if (std::fabs(m) < std::numeric_limits<double>::epsilon()) return 0.0;
  double q = 0.0;
  for (std::size_t b = 0; b < n_boot; ++b) {
    const double d = x[b * n_trans + i] - m;
    q = q + d * d;
  }
  return q / m;
}

// How one read ended: its message if it failed, else whether it warned.
struct Outcome {
  std::string failure;
  bool surplus = false;
};

Outcome run(const char* path, int n_trans, int n_boot, VectorHost& host) {
  Outcome out;
  try {
    quobrel::matrix_elements(n_trans, n_boot);
    host.values.assign(static_cast<std::size_t>(n_trans), 1.0);  // every value must be written
    out.surplus = quobrel::boot_row_vals(path, n_trans, n_boot, host.values.data(), host);
  } catch (const quobrel::Failure& e) {
    out.failure = e.what();
  }
  return out;
}

std::string formatted(const char* format, ...) {
  char text[8192];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// zlib's inflate() over the file's gzip members as gzread takes them, for
// the rule the reader keeps beyond gzread: the member that holds content
// byte `at` must reach its check value. zlib's message if it does not, or
// "".
std::string member_end_fault(const char* path, std::uint64_t at) {
  std::string file;
  {
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) std::abort();
    char piece[65536];
    std::size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, in)) > 0) file.append(piece, n);
    std::fclose(in);
  }
  z_stream s{};
  if (inflateInit2(&s, 31) != Z_OK) std::abort();
  std::vector<unsigned char> out(1u << 16);
  std::uint64_t made = 0;
  std::size_t pos = 0;
  std::string fault;
  while (pos + 1 < file.size() && static_cast<unsigned char>(file[pos]) == 0x1f &&
         static_cast<unsigned char>(file[pos + 1]) == 0x8b) {
    inflateReset(&s);
    s.next_in = reinterpret_cast<Bytef*>(&file[pos]);
    s.avail_in = static_cast<uInt>(file.size() - pos);
    int ret;
    do {
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      ret = inflate(&s, Z_NO_FLUSH);
      made += out.size() - s.avail_out;
    } while (ret == Z_OK);
    if (ret == Z_STREAM_END) {
      pos = file.size() - s.avail_in;
      if (made > at) break;
      continue;
    }
    if (ret == Z_BUF_ERROR) fault = "unexpected end of file";
    else fault = s.msg != nullptr ? s.msg : "compressed data error";
    break;
  }
  inflateEnd(&s);
  return fault.empty() ? fault : formatted("Error reading from file: %s: %s", path, fault.c_str());
}

// The reference: the file read by zlib alone, in the reader's pieces and
// with its buffer, then one byte more, each member that ends the read held
// to its check value.
Outcome zlib_outcome(const char* path, int n_trans, int n_boot) {
  Outcome out;
  if (n_trans <= 1) {
    out.failure = formatted("Invalid number of transcripts: n_trans=%d", n_trans);
    return out;
  }
  if (n_boot <= 1) {
    out.failure = formatted("Invalid number of bootstraps:  n_boot=%d", n_boot);
    return out;
  }
  const std::size_t need = static_cast<std::size_t>(n_trans) * static_cast<std::size_t>(n_boot) * 8;
  std::vector<char> bytes(need);
  gzFile f = gzopen(path, "rb");
  if (f == nullptr) std::abort();
  gzbuffer(f, 1u << 17);
  std::size_t done = 0;
  int code = 0;
  while (done < need && out.failure.empty()) {
    const int got = gzread(f, bytes.data() + done, static_cast<unsigned>(std::min<std::size_t>(need - done, 1u << 20)));
    if (got < 0) out.failure = formatted("Error reading from file: %s", gzerror(f, &code));
    else if (got == 0) out.failure = formatted("Incomplete read: expected %zu bytes, got %zu", need, done);
    else done += static_cast<std::size_t>(got);
  }
  if (out.failure.empty()) {
    char scratch;
    const int extra = gzread(f, &scratch, 1);
    gzerror(f, &code);
    if (extra < 0 || (code != Z_OK && code != Z_STREAM_END))
      out.failure = formatted("Error reading from file: %s", gzerror(f, &code));
    else if (extra > 0 && !gzdirect(f))
      out.failure = member_end_fault(path, need);
    if (out.failure.empty()) out.surplus = extra > 0;
  }
  gzclose(f);
  return out;
}

// Bit for bit, but any NaN matches any NaN: which payload survives depends
// on operand order, as in R itself.
bool same_value(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The kernel alone on the input's bytes as doubles, in shapes that cross its
// blocks of transcripts.
void check_kernel(const std::uint8_t* data, std::size_t size) {
  const std::size_t reps = 2 + data[1] % 5;
  const std::size_t rows = size / sizeof(double) / reps;
  if (rows == 0) return;
  std::vector<double> x(rows * reps);
  std::memcpy(x.data(), data, x.size() * sizeof(double));
  std::vector<double> values(rows, 1.0);
  // On one to four threads.
  quobrel::dispersion(x.data(), rows, reps, values.data(), 1 + data[2] % 4);
  for (std::size_t i = 0; i < rows; ++i)
    if (!same_value(plain_dispersion(x, i, rows, reps), values[i])) std::abort();
}

// Asks the system to drop the file's pages from its cache, so that the
// streaming road reads it from the disk rather than at once (a file system
// held in memory keeps them, and the road then takes the file at once).
void drop_cached(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) std::abort();
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The streaming road alone: when it says the matrix is decoded, zlib reads
// the same bytes with no error and nothing after them; when it says less
// than the matrix is, zlib reads those bytes and then finds the end;
// otherwise the file is whole in memory for the roads after it.
void check_stream(const char* path, int n_trans, int n_boot, bool cold, std::size_t cpus, const Outcome& zlib) {
  // Without the road, there is nothing to call.
  if constexpr (quobrel::stream_road_built) {
    if (n_trans <= 1 || n_boot <= 1) return;
    const std::size_t need = static_cast<std::size_t>(n_trans) * static_cast<std::size_t>(n_boot) * 8;
    if (cold) drop_cached(path);
    quobrel::InputFile input(path);
    if (!input.is_open()) std::abort();
    const quobrel::PageBuffer file = quobrel::reserve_whole_file(input, need + need / 64 + (1u << 20));
    if (!file) return;
    const quobrel::PageBuffer out(need + 1);
    VectorHost host;
    quobrel::ReadThreads threads(quobrel::Span{nullptr, 0}, quobrel::Span{nullptr, 0});
    const quobrel::Arrival arrival = threads.stream(input, file.data(), out.data(), need, cpus, host);
    if (arrival.how == quobrel::Arrival::read_cut) std::abort();
    if (arrival.how == quobrel::Arrival::read_whole) {
      std::vector<unsigned char> bytes(static_cast<std::size_t>(input.size()));
      if (input.read_at(bytes.data(), bytes.size(), 0) != bytes.size() ||
          std::memcmp(bytes.data(), file.data(), bytes.size()) != 0)
        std::abort();
      return;
    }
    // Content short of the matrix: zlib counts as much, then finds the end.
    const std::size_t content = arrival.content;
    if (content < need) {
      if (zlib.failure != formatted("Incomplete read: expected %zu bytes, got %zu", need, content)) std::abort();
      std::vector<unsigned char> bytes(content + 1);
      gzFile f = gzopen(path, "rb");
      if (f == nullptr) std::abort();
      const int got = gzread(f, bytes.data(), static_cast<unsigned>(bytes.size()));
      gzclose(f);
      if (got != static_cast<int>(content) || std::memcmp(bytes.data(), out.data(), content) != 0) std::abort();
      return;
    }
    if (content != need || !zlib.failure.empty() || zlib.surplus) std::abort();
    const std::vector<double> x = read_matrix(path, need / 8);
    if (std::memcmp(x.data(), out.data(), need) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  check_kernel(data, size);
  const int n_trans = static_cast<int>(data[0] % 64) - 2;
  const int n_boot = static_cast<int>(data[1] % 16) - 2;
  const TempFile file(shape_input(data[2], data + 3, size - 3));
  VectorHost host;
  const Outcome outcome = run(file.path(), n_trans, n_boot, host);
  const Outcome zlib = zlib_outcome(file.path(), n_trans, n_boot);
  if (outcome.failure != zlib.failure || outcome.surplus != zlib.surplus) std::abort();
  // The file in memory (then left to the whole-file road), or read again
  // from the disk, by a decoder thread or between the reads.
  check_stream(file.path(), n_trans, n_boot, (data[1] & 0x80) != 0, data[0] & 0x40 ? 1 : 2, zlib);
  if (!outcome.failure.empty()) return 0;
  const std::size_t rows = static_cast<std::size_t>(n_trans);
  const std::size_t reps = static_cast<std::size_t>(n_boot);
  const std::vector<double> x = read_matrix(file.path(), rows * reps);
  for (std::size_t i = 0; i < rows; ++i) {
    const double want = plain_dispersion(x, i, rows, reps);
    if (!same_value(want, host.values[i])) std::abort();
  }
  return 0;
}
