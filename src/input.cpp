// Opening a file once, reading at an offset, and handing it to zlib.
#include "input.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace quobrel {

namespace {

#if defined(_WIN32)
// Opens a path once, learns its type and size, and then serves reads at an offset until the
// descriptor goes to zlib. The first two bytes are looked at only in a regular file, so a pipe
// loses none. The object owns the descriptor until to_zlib() moves it into the stream, so every
// direct read must come before that call, and zlib_message() can match zlib's prefix only after
// it.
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

}  // namespace

// Where pread is missing, the offset is put back to the start.
std::size_t InputFile::read_at(unsigned char* out, std::size_t n, std::uint64_t offset) const {
  const int fd = fd_;
  std::size_t done = 0;
#if defined(_WIN32)
  if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return 0;
  while (done < n) {
    // _read takes an unsigned count, so a size_t request is cut into pieces that fit.
    const unsigned piece = static_cast<unsigned>(std::min(n - done, piece_bytes));
    const int got = _read(fd, out + done, piece);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (_lseeki64(fd, 0, SEEK_SET) != 0) return 0;
#else
  while (done < n) {
    // pread leaves the descriptor's own offset alone, so zlib later starts at byte 0. It may
    // return less than asked, hence the loop.
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
#endif
  return done;
}

// Linux tells with RWF_NOWAIT: the read ends short, or with EAGAIN, before
// a page that is not in memory. Elsewhere, or where the file system cannot
// tell (EOPNOTSUPP), nothing is read.
std::size_t InputFile::read_cached_at(unsigned char* out, std::size_t n, std::uint64_t offset) const {
  std::size_t done = 0;
#if defined(__linux__) && defined(RWF_NOWAIT)
  while (done < n) {
    struct iovec piece = {out + done, n - done};
    const ssize_t got = ::preadv2(fd_, &piece, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
    if (got < 0 && errno == EINTR) continue;
    // End of file, a page not in memory and an unsupported call all stop here; what earlier turns
    // read still counts.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
#else
  (void)out;
  (void)n;
  (void)offset;
#endif
  return done;
}

// Only the pointer is kept, so the caller's string must outlive this object.
InputFile::InputFile(const char* path) : path_(path) {
  errno = 0;
  fd_ = open_for_reading(path);
  if (fd_ < 0) return;
  // Without a type the file counts as not regular, which also keeps gzip_ false.
  if (!regular_file_size(fd_, regular_, size_)) regular_ = false;
  unsigned char magic[2];
  gzip_ = regular_ && read_at(magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

InputFile::~InputFile() {
  if (fd_ >= 0) close_descriptor(fd_);
}

GzStream InputFile::to_zlib() {
  errno = 0;
  GzStream stream(gzdopen(fd_, "rb"));
  if (stream) {
    zlib_fd_ = fd_;
    // Done only on success: if gzdopen fails, the descriptor stays here and the destructor closes
    // it.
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
  // With descriptor 5 and path a.gz, "<fd:5>: text" becomes "a.gz: text"; a message without the
  // prefix stays as it is.
  if (message.compare(0, prefix.size(), prefix) == 0)
    message = std::string(path_) + ": " + message.substr(prefix.size());
  return message;
}

}  // namespace quobrel
