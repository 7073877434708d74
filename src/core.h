// Plain C++ core of quobrel: the two file readers, with no dependence on R.
// The .Call glue at the end of each subsystem's file is the only code that
// talks to R; everything declared here can be driven from a test or a fuzz
// target without an R session.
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

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(QUOBREL_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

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

// Asks for huge pages on a large fresh buffer: its first touch is then a few
// hundred page faults instead of tens of thousands. Only advice; a refusal
// is ignored.
inline void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::size_t huge = std::size_t{2} << 20;
  if (bytes < 4 * huge) return;
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

#if defined(QUOBREL_HAVE_LIBDEFLATE)
// ---- Whole gzip members, decoded by libdeflate ------------------------------
// The fast road for clean gzip files. It only ever answers "done" or "not
// sure"; on "not sure" the reader goes back to zlib, which decides every
// value and message.

struct FileClose {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// A whole gzip file in memory; empty when the file cannot be read or does not
// start like gzip.
struct GzipImage {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
};

// poll() runs between 1 MiB pieces of the read and may throw to stop it.
constexpr std::size_t image_piece_bytes = std::size_t{1} << 20;

template <class Poll>
GzipImage load_gzip_image(const char* path, Poll&& poll) {
  GzipImage image;
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path, "rb"));
  if (!file) return image;
  unsigned char magic[2];
  if (std::fread(magic, 1, 2, file.get()) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return image;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return image;
  const long end = std::ftell(file.get());
  if (end <= 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return image;
  const std::size_t size = static_cast<std::size_t>(end);
  if (size < 18) return image;  // shorter than the smallest gzip member
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size]);
  if (!bytes) return image;
  advise_huge_pages(bytes.get(), size);
  for (std::size_t got = 0; got < size;) {
    const std::size_t n =
        std::fread(bytes.get() + got, 1, std::min(size - got, image_piece_bytes), file.get());
    if (n == 0) return image;
    got += n;
    poll();
  }
  image.bytes = std::move(bytes);
  image.size = size;
  return image;
}

enum class Inflated { done, no_room, not_sure };

// Decodes every member of `image` into out[0, room), checking each member's
// CRC32 and length before the next; `produced` is the content's length when
// done. Bytes after a member that do not begin another are "not sure".
template <class Poll>
Inflated inflate_members(const GzipImage& image, unsigned char* out, std::size_t room,
                         std::size_t& produced, Poll&& poll) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
  if (!inflater) return Inflated::not_sure;
  const unsigned char* in = image.bytes.get();
  std::size_t at = 0;
  produced = 0;
  while (at < image.size) {
    if (image.size - at < 18 || in[at] != 0x1f || in[at + 1] != 0x8b) return Inflated::not_sure;
    std::size_t used = 0;
    std::size_t got = 0;
    const libdeflate_result r = libdeflate_gzip_decompress_ex(
        inflater.get(), in + at, image.size - at, out + produced, room - produced, &used, &got);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return Inflated::no_room;
    if (r != LIBDEFLATE_SUCCESS) return Inflated::not_sure;
    at += used;
    produced += got;
    if (at < image.size) poll();
  }
  return Inflated::done;
}
#endif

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
// fast_gzip = false keeps to zlib even where a faster decoder is built in.
NameContent load_trans_names(const char* path, bool fast_gzip = true);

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
