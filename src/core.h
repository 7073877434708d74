// Plain C++ core of quobrel: the two file readers, with no dependence on R.
// The .Call glue at the end of each subsystem's file is the only code that
// talks to R; everything declared here can be driven from a test or a fuzz
// target without an R session.
#ifndef QUOBREL_CORE_H
#define QUOBREL_CORE_H

#include <cstddef>
#include <cstdarg>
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

// ---- Bootstrap dispersion -------------------------------------------------

// What the matrix reader needs from its caller: somewhere to put the results
// and the matrix, and a chance to stop the work between pieces.
class MatrixHost {
 public:
  // Storage for n_trans values; the reader zeroes it.
  virtual double* result(std::size_t n_trans) = 0;
  // Storage for the whole matrix, asked for once the file is open.
  virtual double* matrix(std::size_t count) = 0;
  // Called between pieces of a long read; may throw to stop it.
  virtual void between_pieces() = 0;

 protected:
  ~MatrixHost() = default;
};

// Fails unless both dimensions are at least 2 and their product fits;
// returns the element count.
std::size_t matrix_elements(int n_trans, int n_boot);

// Reads the n_trans x n_boot matrix in `path` (plain or gzip) into
// host.matrix() and writes one dispersion value per transcript into
// host.result(). Returns true when the file holds more than the matrix.
// fast_gzip = false keeps to zlib even where a faster decoder is built in.
bool boot_row_vals(const char* path, int n_trans, int n_boot, MatrixHost& host,
                   bool fast_gzip = true);

// ---- Transcript names -----------------------------------------------------

// A name file's content after the trailing trim, and how many names it holds.
struct NameContent {
  HeapBytes bytes;
  std::size_t size = 0;
  std::size_t count = 0;
};

// Loads, checks and trims the TAB-separated name file in `path`.
NameContent load_trans_names(const char* path);

// Calls emit(j, first, length) for each name of a trimmed content, in order.
template <class Emit>
void split_names(const char* content, std::size_t size, Emit&& emit) {
  const char* p = content;
  const char* end = content + size;
  if (p == end) return;
  for (std::size_t j = 0;; ++j) {
    const char* tab = static_cast<const char*>(std::memchr(p, '\t', end - p));
    if (tab == nullptr) {
      emit(j, p, static_cast<std::size_t>(end - p));
      return;
    }
    emit(j, p, static_cast<std::size_t>(tab - p));
    p = tab + 1;
  }
}

}  // namespace quobrel

#endif
