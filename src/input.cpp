// Opening a file once, reading at an offset or on from the last read, and
// zlib's reading of what it holds.
#include "input.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace quobrel {

namespace {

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
long long read_descriptor(int fd, unsigned char* out, std::size_t n) {
  return _read(fd, out, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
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
// read() as zlib asks it, at most a quarter of an unsigned at a time.
long long read_descriptor(int fd, unsigned char* out, std::size_t n) {
  return ::read(fd, out, std::min<std::size_t>(n, (UINT_MAX >> 2) + 1));
}
#endif

// How long a read of a pipe or a device waits for bytes before the caller
// may stop it: R acts on an interrupt at most this late.
constexpr int wait_ms = 50;

// Waits until `fd` has bytes to read, has ended or has failed (read() then
// says how), asking the caller between short waits. An interrupted wait is
// only a shorter one: a signal handler that restarts calls restarts read(),
// never poll().
void wait_readable(int fd, ReadHooks& hooks) {
#if defined(_WIN32)
  (void)fd;
  (void)hooks;
#else
  for (;;) {
    struct pollfd ready = {fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, wait_ms);
    if (n > 0 || (n < 0 && errno != EINTR)) return;
    hooks.between_pieces();
  }
#endif
}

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

// The one message for a regular file whose reads disagree with its size.
void InputFile::fail_changed(std::uint64_t read) const {
  if (read < size_)
    fail("File '%s' was cut while it was read: it held %llu bytes when it was opened, and its reads "
         "ended after %llu",
         path_, static_cast<unsigned long long>(size_), static_cast<unsigned long long>(read));
  fail("File '%s' grew while it was read: it held %llu bytes when it was opened, and more were read",
       path_, static_cast<unsigned long long>(size_));
}

InputFile::Next InputFile::read_on(unsigned char* out, std::size_t n, ReadHooks& hooks) {
  Next next;
  while (next.got < n) {
    if (!regular_) wait_readable(fd_, hooks);
    const long long got = read_descriptor(fd_, out + next.got, n - next.got);
    if (got < 0 && errno == EINTR) {
      hooks.between_pieces();
      continue;
    }
    if (got < 0) {
      next.error = errno;
      break;
    }
    if (got == 0) {
      next.end = true;
      if (regular_ && read_on_ != size_) fail_changed(read_on_);
      break;
    }
    read_on_ += static_cast<std::uint64_t>(got);
    next.got += static_cast<std::size_t>(got);
    if (regular_ && read_on_ > size_) fail_changed(read_on_);
  }
  return next;
}

void InputFile::will_need(std::uint64_t offset, std::size_t n) const {
#if defined(POSIX_FADV_WILLNEED)
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
#else
  (void)offset;
  (void)n;
#endif
}

namespace {

// Reads the file from its start in pieces with `read` (read_at or
// read_cached_at), up to the first piece that comes short; returns how far
// it came.
template <class Read>
std::size_t read_pieces(std::size_t size, unsigned char* into, ReadHooks& hooks, Read read) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t want = std::min(size - done, whole_piece_bytes);
    const std::size_t got = read(into + done, want, done);
    done += got;
    if (got != want) break;
    if (done < size) hooks.between_pieces();
  }
  return done;
}

}  // namespace

bool InputFile::read_whole(unsigned char* into, ReadHooks& hooks) const {
  const std::size_t size = static_cast<std::size_t>(size_);
  return read_pieces(size, into, hooks, [this](unsigned char* out, std::size_t n, std::size_t at) {
           return read_at(out, n, at);
         }) == size;
}

std::size_t InputFile::read_cached(unsigned char* into, ReadHooks& hooks) const {
  return read_pieces(static_cast<std::size_t>(size_), into, hooks,
                     [this](unsigned char* out, std::size_t n, std::size_t at) { return read_cached_at(out, n, at); });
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

// ---- zlib's reading ---------------------------------------------------------
//
// The steps are gzread's (zlib's gzread.c), named as there: load fills a
// buffer from the file, fill (gz_avail) tops the input buffer up, look
// decides between a member and plain content, decompress inflates into the
// output the state points at, and fetch refills the output buffer.

ZlibReader::ZlibReader(InputFile& input, unsigned buffer_bytes, ReadHooks& hooks)
    : input_(input), hooks_(hooks), want_(std::max(buffer_bytes, 8u)) {}

ZlibReader::~ZlibReader() {
  if (size_ != 0) inflateEnd(&strm_);
  std::free(out_);
  std::free(in_);
}

void ZlibReader::set_error(int code, const char* text) {
  // After a serious error, nothing decoded before it is handed out.
  if (code != Z_OK && code != Z_BUF_ERROR) have_ = 0;
  error_ = code;
  message_.clear();
  if (text != nullptr && code != Z_MEM_ERROR) message_ = std::string(input_.path()) + ": " + text;
}

std::string ZlibReader::message() const { return error_ == Z_MEM_ERROR ? "out of memory" : message_; }

bool ZlibReader::load(unsigned char* out, unsigned n, unsigned& got) {
  const InputFile::Next next = input_.read_on(out, n, hooks_);
  got = static_cast<unsigned>(next.got);
  if (next.error != 0) {
    set_error(Z_ERRNO, std::strerror(next.error));
    return false;
  }
  if (next.end) eof_ = true;
  return true;
}

bool ZlibReader::fill() {
  if (serious()) return false;
  if (!eof_) {
    if (strm_.avail_in != 0) std::memmove(in_, strm_.next_in, strm_.avail_in);
    unsigned got = 0;
    if (!load(in_ + strm_.avail_in, size_ - strm_.avail_in, got)) return false;
    strm_.avail_in += got;
    strm_.next_in = in_;
  }
  return true;
}

bool ZlibReader::look() {
  if (size_ == 0) {
    in_ = static_cast<unsigned char*>(std::malloc(want_));
    out_ = static_cast<unsigned char*>(std::malloc(std::size_t{want_} << 1));
    if (in_ == nullptr || out_ == nullptr) {
      set_error(Z_MEM_ERROR, "out of memory");
      return false;
    }
    strm_.zalloc = Z_NULL;
    strm_.zfree = Z_NULL;
    strm_.opaque = Z_NULL;
    strm_.avail_in = 0;
    strm_.next_in = Z_NULL;
    if (inflateInit2(&strm_, 15 + 16) != Z_OK) {  // gzip members only
      set_error(Z_MEM_ERROR, "out of memory");
      return false;
    }
    size_ = want_;
  }
  // At least the magic bytes, if there are two.
  if (strm_.avail_in < 2) {
    if (!fill()) return false;
    if (strm_.avail_in == 0) return true;
  }
  // One byte is taken as a file of one byte, not as a member begun.
  if (strm_.avail_in > 1 && strm_.next_in[0] == 0x1f && strm_.next_in[1] == 0x8b) {
    inflateReset(&strm_);
    how_ = How::gzip;
    direct_ = false;
    return true;
  }
  // After a member, whatever does not start another is dropped.
  if (!direct_) {
    strm_.avail_in = 0;
    eof_ = true;
    have_ = 0;
    return true;
  }
  // Plain content: what is in the input buffer is the first of it.
  next_ = out_;
  if (strm_.avail_in != 0) {
    std::memcpy(next_, strm_.next_in, strm_.avail_in);
    have_ = strm_.avail_in;
    strm_.avail_in = 0;
  }
  how_ = How::copy;
  direct_ = true;
  return true;
}

bool ZlibReader::decompress() {
  int ret = Z_OK;
  const unsigned had = strm_.avail_out;
  do {
    if (strm_.avail_in == 0 && !fill()) return false;
    if (strm_.avail_in == 0) {
      set_error(Z_BUF_ERROR, "unexpected end of file");
      break;
    }
    ret = inflate(&strm_, Z_NO_FLUSH);
    if (ret == Z_STREAM_ERROR || ret == Z_NEED_DICT) {
      set_error(Z_STREAM_ERROR, "internal error: inflate stream corrupt");
      return false;
    }
    if (ret == Z_MEM_ERROR) {
      set_error(Z_MEM_ERROR, "out of memory");
      return false;
    }
    if (ret == Z_DATA_ERROR) {
      set_error(Z_DATA_ERROR, strm_.msg == nullptr ? "compressed data error" : strm_.msg);
      return false;
    }
  } while (strm_.avail_out != 0 && ret != Z_STREAM_END);
  have_ = had - strm_.avail_out;
  next_ = strm_.next_out - have_;
  if (ret == Z_STREAM_END) how_ = How::look;
  return true;
}

bool ZlibReader::fetch() {
  do {
    switch (how_) {
      case How::look:
        if (!look()) return false;
        if (how_ == How::look) return true;
        break;
      case How::copy:
        if (!load(out_, size_ << 1, have_)) return false;
        next_ = out_;
        return true;
      case How::gzip:
        strm_.avail_out = size_ << 1;
        strm_.next_out = out_;
        if (!decompress()) return false;
        break;
    }
  } while (have_ == 0 && (!eof_ || strm_.avail_in != 0));
  return true;
}

long long ZlibReader::read(unsigned char* out, std::size_t n) {
  if (serious()) return -1;
  if (n > static_cast<std::size_t>(INT_MAX)) {
    set_error(Z_STREAM_ERROR, "request does not fit in an int");
    return -1;
  }
  std::size_t got = 0;
  while (got < n) {
    unsigned k = static_cast<unsigned>(n - got);
    if (have_ != 0) {
      k = std::min(k, have_);
      std::memcpy(out + got, next_, k);
      next_ += k;
      have_ -= k;
    } else if (eof_ && strm_.avail_in == 0) {
      // The content ends inside a member: gzread says so only where its
      // last decoding asked for more than the member still held.
      if (how_ == How::gzip && error_ == Z_OK) set_error(Z_BUF_ERROR, "unexpected end of file");
      break;
    } else if (how_ == How::look || k < (size_ << 1)) {
      // Small requests, and a new member, go through the output buffer.
      if (!fetch()) return serious() ? -1 : 0;
      continue;
    } else if (how_ == How::copy) {
      if (!load(out + got, k, k)) return -1;
    } else {
      strm_.avail_out = k;
      strm_.next_out = out + got;
      if (!decompress()) return -1;
      k = have_;
      have_ = 0;
    }
    got += k;
  }
  if (got == 0 && serious()) return -1;
  return static_cast<long long>(got);
}

bool ZlibReader::finish_member() {
  while (how_ == How::gzip && error_ == Z_OK) {
    have_ = 0;
    if (eof_ && strm_.avail_in == 0) {
      set_error(Z_BUF_ERROR, "unexpected end of file");
      break;
    }
    strm_.avail_out = size_ << 1;
    strm_.next_out = out_;
    if (!decompress()) break;
  }
  have_ = 0;
  return !failed();
}

}  // namespace quobrel
