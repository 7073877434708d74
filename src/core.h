// Plain C++ core of quobrel: the two file readers, with no dependence on R.
// The .Call glue (r_glue.cpp) is the only code that talks to R; everything
// declared here can be driven from a test or a fuzz target without an R
// session.
#ifndef QUOBREL_CORE_H
#define QUOBREL_CORE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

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

// What a reader asks of its caller while it works.
class ReadHooks {
 public:
  // Called between pieces of a long read; may throw to stop it.
  virtual void between_pieces() = 0;

 protected:
  ~ReadHooks() = default;
};

// ---- Bootstrap dispersion -------------------------------------------------

// Fails unless both dimensions are at least 2 and their product fits;
// returns the element count.
std::size_t matrix_elements(int n_trans, int n_boot);

// Reads the n_trans x n_boot matrix in `path` (plain or gzip) and writes one
// dispersion value per transcript into values[0, n_trans). Returns true when
// the file holds more than the matrix. The read runs on at most
// `thread_limit` threads, its own included (0: no limit of the caller's),
// and never on more than the CPUs the process may use.
bool boot_row_vals(const char* path, int n_trans, int n_boot, double* values, ReadHooks& hooks,
                   std::size_t thread_limit = 0);

// ---- Transcript names -----------------------------------------------------

struct Free {
  void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<char, Free>;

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
