// Opening a file once, and reading a gzip file whole into memory.
#include "input.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quobrel {

namespace {

// The smallest gzip member: a 10-byte header, an empty final block of two
// bytes and the 8-byte trailer (some writers manage 18 with a stored block).
constexpr std::uint64_t smallest_member = 18;

#if defined(_WIN32)
int open_for_reading(const char* path) { return _open(path, _O_RDONLY | _O_BINARY); }
int close_descriptor(int fd) { return _close(fd); }
bool regular_file_size(int fd, bool& regular, std::uint64_t& size) {
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) return false;
  regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  size = regular && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}
#else
int open_for_reading(const char* path) {
#if defined(O_CLOEXEC)
  return ::open(path, O_RDONLY | O_CLOEXEC);
#else
  return ::open(path, O_RDONLY);
#endif
}
int close_descriptor(int fd) { return ::close(fd); }
bool regular_file_size(int fd, bool& regular, std::uint64_t& size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  regular = S_ISREG(st.st_mode);
  size = regular && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}
#endif

// Reads up to `n` bytes at `offset` without moving the descriptor's offset
// (where pread is missing, the offset is put back to the start). Returns
// the bytes read, fewer only at the end of the file or on an error.
std::size_t read_at(int fd, unsigned char* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
#if defined(_WIN32)
  if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return 0;
  while (done < n) {
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(n - done, std::size_t{1} << 20));
    const int got = _read(fd, out + done, piece);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (_lseeki64(fd, 0, SEEK_SET) != 0) return 0;
#else
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
#endif
  return done;
}

}  // namespace

InputFile::InputFile(const char* path) : path_(path) {
  errno = 0;
  fd_ = open_for_reading(path);
  if (fd_ < 0) return;
  if (!regular_file_size(fd_, regular_, size_)) regular_ = false;
}

InputFile::~InputFile() {
  if (fd_ >= 0) close_descriptor(fd_);
}

GzStream InputFile::to_zlib() {
  errno = 0;
  GzStream stream(gzdopen(fd_, "rb"));
  if (stream) {
    zlib_fd_ = fd_;
    fd_ = -1;  // the stream closes it now
  }
  return stream;
}

std::string InputFile::zlib_message(gzFile stream) const {
  int code = Z_OK;
  const char* text = gzerror(stream, &code);
  std::string message = text != nullptr ? text : "";
  char prefix_text[32];
  std::snprintf(prefix_text, sizeof prefix_text, "<fd:%d>: ", zlib_fd_);
  const std::string prefix = prefix_text;
  if (message.compare(0, prefix.size(), prefix) == 0)
    message = std::string(path_) + ": " + message.substr(prefix.size());
  return message;
}

namespace {

#if defined(__linux__)
constexpr std::size_t huge_page = std::size_t{2} << 20;

// A type of this file's own, so that nothing of its thread is exported.
struct Populate {
  void* data;
  std::size_t bytes;
  void operator()() const {
#if defined(MADV_POPULATE_WRITE)
    ::madvise(data, bytes, MADV_POPULATE_WRITE);  // older kernels refuse it: no harm
#endif
  }
};
#endif

// Pieces of a whole-file read: between them the caller may stop the read.
constexpr std::size_t file_piece_bytes = std::size_t{8} << 20;

}  // namespace

PageBuffer::PageBuffer(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * (std::size_t{16} << 20)) return;
#if defined(__linux__)
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t whole = (bytes + page - 1) / page * page;
  const std::size_t span = whole + huge_page;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  // Keep the 2 MiB-aligned run of whole pages, hand back the rest.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  const std::size_t tail = span - (aligned - start) - whole;
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + whole), tail);
  data_ = reinterpret_cast<unsigned char*>(aligned);
  reserved_ = whole;
  if (bytes >= 4 * huge_page) {
#if defined(MADV_HUGEPAGE)
    ::madvise(data_, whole, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
    try {
      populate_ = std::thread(Populate{data_, whole});
    } catch (const std::system_error&) {
      // The owner faults the pages in itself.
    }
#endif
  }
#else
  data_ = static_cast<unsigned char*>(std::malloc(bytes));
  reserved_ = bytes;
#endif
}

void PageBuffer::release() noexcept {
  if (populate_.joinable()) populate_.join();
  if (data_ == nullptr) return;
#if defined(__linux__)
  ::munmap(data_, reserved_);
#else
  std::free(data_);
#endif
  data_ = nullptr;
  reserved_ = 0;
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(other.data_), reserved_(other.reserved_), populate_(std::move(other.populate_)) {
  other.data_ = nullptr;
  other.reserved_ = 0;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    reserved_ = other.reserved_;
    populate_ = std::move(other.populate_);
    other.data_ = nullptr;
    other.reserved_ = 0;
  }
  return *this;
}

FileBytes read_gzip_file(const InputFile& input, std::uint64_t largest, ReadHooks& hooks) {
  FileBytes bytes;
  if (!input.is_open() || !input.is_regular()) return bytes;
  if (input.size() < smallest_member || input.size() > largest || input.size() > SIZE_MAX / 2)
    return bytes;
  const std::size_t size = static_cast<std::size_t>(input.size());
  unsigned char magic[2];
  if (read_at(input.descriptor(), magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
    return bytes;
  PageBuffer buffer(size);
  if (!buffer) return bytes;
  for (std::size_t done = 0; done < size;) {
    const std::size_t want = std::min(size - done, file_piece_bytes);
    if (read_at(input.descriptor(), buffer.data() + done, want, done) != want) return bytes;
    done += want;
    if (done < size) hooks.between_pieces();
  }
  bytes.buffer_ = std::move(buffer);
  bytes.size_ = size;
  return bytes;
}

}  // namespace quobrel
