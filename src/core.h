// Plain C++ core of quobrel: the two file readers, with no dependence on R.
// The .Call glue (r_*.cpp) is the only code that talks to R; everything
// declared here can be driven from a test or a fuzz target without an R
// session.
#ifndef QUOBREL_CORE_H
#define QUOBREL_CORE_H

#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <zlib.h>

#if defined(__FAST_MATH__)
#error "quobrel must not be built with fast-math: its results are exact to the bit"
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "quobrel reads little-endian doubles as they stand and needs a little-endian host"
#endif

namespace quobrel {

// A failure the caller reports as an error; what() is the finished message.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws a Failure whose message is built printf-style. Outside text (paths,
// zlib's messages) always travels as an argument, never as the format.
#if defined(__GNUC__)
#define QUOBREL_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define QUOBREL_PRINTF_LIKE
#endif
[[noreturn]] QUOBREL_PRINTF_LIKE inline void fail(const char* format, ...) {
  char text[8192];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw Failure(text);
}

// Owners that release on every road out of a reader.
struct GzClose {
  void operator()(gzFile stream) const noexcept { gzclose(stream); }
};
using GzStream = std::unique_ptr<gzFile_s, GzClose>;

struct Free {
  void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<char, Free>;

// What a reader asks of its caller while it works.
class ReadHooks {
 public:
  // Called between pieces of a long read; may throw to stop it.
  virtual void between_pieces() = 0;

 protected:
  ~ReadHooks() = default;
};

// ---- Bootstrap dispersion -------------------------------------------------

// What the matrix reader needs from its caller besides the hooks: somewhere
// to put the results.
class MatrixHost : public ReadHooks {
 public:
  // Storage for n_trans values.
  virtual double* result(std::size_t n_trans) = 0;

 protected:
  ~MatrixHost() = default;
};

// Fails unless both dimensions are at least 2 and their product fits;
// returns the element count.
std::size_t matrix_elements(int n_trans, int n_boot);

// The dispersion of each transcript of the n_trans x n_boot matrix x, stored
// replicate after replicate: values[i] is the sum of squared deviations of
// x[b * n_trans + i] from their mean, over the mean (0 where the mean's
// magnitude is below 2^-52). Sums run in replicate order, every operation
// rounded on its own. A matrix of at least `split_elements` values is split
// in two halves of transcripts, the second on a thread of its own; the bits
// are the same either way.
constexpr std::size_t split_elements_default = std::size_t{1} << 22;
void dispersion(const double* x, std::size_t n_trans, std::size_t n_boot, double* values,
                std::size_t split_elements = split_elements_default);

// Reads the n_trans x n_boot matrix in `path` (plain or gzip) and writes one
// dispersion value per transcript into host.result(). Returns true when the
// file holds more than the matrix.
bool boot_row_vals(const char* path, int n_trans, int n_boot, MatrixHost& host);

// ---- Transcript names -----------------------------------------------------

// A name file's content after the trailing trim, and how many names it holds.
struct NameContent {
  HeapBytes bytes;
  std::size_t size = 0;
  std::size_t count = 0;
};

// Loads, checks and trims the TAB-separated name file in `path`.
NameContent load_trans_names(const char* path, ReadHooks& hooks);

// One name of a content: its first byte and its length.
struct NameSpan {
  const char* first;
  std::size_t length;
};

// Cuts up to `most` names of a trimmed content into `spans`, starting at
// byte `at`, and moves `at` past them; returns how many it cut (0 at the end).
inline std::size_t next_names(const char* content, std::size_t size, std::size_t& at,
                              NameSpan* spans, std::size_t most) {
  std::size_t n = 0;
  // A trimmed content never ends with a TAB, so `at` passes `size` only
  // after the last name.
  while (n < most && at <= size && size > 0) {
    const char* p = content + at;
    const char* tab = static_cast<const char*>(std::memchr(p, '\t', size - at));
    const std::size_t length = tab != nullptr ? static_cast<std::size_t>(tab - p) : size - at;
    spans[n++] = NameSpan{p, length};
    at += length + 1;
  }
  return n;
}

}  // namespace quobrel

#endif
