// Opening a file once, mapping it, and guarding reads of the map.
#include "input.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#if !defined(_WIN32) && !defined(QUOBREL_NO_MMAP)
#define QUOBREL_MAPS_FILES 1
#include <csetjmp>
#include <csignal>
#include <signal.h>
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
// (where pread is missing, the offset is put back to the start).
bool read_at(int fd, unsigned char* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
#if defined(_WIN32)
  if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
  while (done < n) {
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(n - done, std::size_t{1} << 20));
    const int got = _read(fd, out + done, piece);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (_lseeki64(fd, 0, SEEK_SET) != 0) return false;
#else
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
#endif
  return done == n;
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

FileImage::~FileImage() {
  if (data_ == nullptr) return;
#if defined(QUOBREL_MAPS_FILES)
  if (mapped_) {
    ::munmap(const_cast<unsigned char*>(data_), size_);
    return;
  }
#endif
  delete[] data_;
}

FileImage::FileImage(FileImage&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

FileImage& FileImage::operator=(FileImage&& other) noexcept {
  if (this != &other) {
    FileImage gone(std::move(*this));
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

FileImage map_gzip_file(const InputFile& input, std::uint64_t largest_copy) {
  FileImage image;
  if (!input.is_open() || !input.is_regular()) return image;
  if (input.size() < smallest_member || input.size() > SIZE_MAX / 2) return image;
  const std::size_t size = static_cast<std::size_t>(input.size());
#if defined(QUOBREL_MAPS_FILES)
  (void)largest_copy;
#endif
  unsigned char magic[2];
  if (!read_at(input.descriptor(), magic, 2, 0) || magic[0] != 0x1f || magic[1] != 0x8b) return image;
#if defined(QUOBREL_MAPS_FILES)
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, input.descriptor(), 0);
  if (p == MAP_FAILED) return image;
  // Read once from front to back: the kernel reads ahead while we decode.
  ::posix_madvise(p, size, POSIX_MADV_SEQUENTIAL);
  image.data_ = static_cast<const unsigned char*>(p);
  image.mapped_ = true;
#else
  if (input.size() > largest_copy) return image;
  unsigned char* bytes = new (std::nothrow) unsigned char[size];
  if (bytes == nullptr) return image;
  if (!read_at(input.descriptor(), bytes, size, 0)) {
    delete[] bytes;
    return image;
  }
  image.data_ = bytes;
#endif
  image.size_ = size;
  return image;
}

#if defined(QUOBREL_MAPS_FILES)
namespace {

// Lives at the base of the alternate signal stack that run_guarded puts in
// place, so the handler finds it from the stack it runs on, with no global.
struct FaultGuard {
  static constexpr std::uint64_t tag = 0x71756f6272656c47;
  std::uint64_t magic = tag;
  FaultGuard* self = this;
  const unsigned char* first = nullptr;
  const unsigned char* end = nullptr;
  struct sigaction previous {};
  sigjmp_buf jump;
};

// R's own handlers run on this stack too while it is in place, and R gives
// its own some 100 KB more than SIGSTKSZ.
constexpr std::size_t guard_stack_bytes = std::size_t{256} << 10;

extern "C" void on_bus_error(int, siginfo_t* info, void*) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0 &&
      current.ss_sp != nullptr) {
    FaultGuard* guard = static_cast<FaultGuard*>(current.ss_sp);
    if (guard->magic == FaultGuard::tag && guard->self == guard) {
      const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(info->si_addr);
      const bool fault = info->si_code > 0;  // raised by the kernel, not sent
      if (fault && at >= reinterpret_cast<std::uintptr_t>(guard->first) &&
          at < reinterpret_cast<std::uintptr_t>(guard->end))
        siglongjmp(guard->jump, 1);
      // Not a read of our map: hand the signal to whoever had it before. A
      // fault comes again when this returns; a sent signal is sent again.
      sigaction(SIGBUS, &guard->previous, nullptr);
      if (!fault) raise(SIGBUS);
      return;
    }
  }
  // Raised on a thread that is not ours: let the default action have it.
  signal(SIGBUS, SIG_DFL);
}

}  // namespace

bool run_guarded(const FileImage& image, void (*fn)(void*), void* arg) {
  if (!image.is_mapped()) {
    fn(arg);
    return true;
  }
  const std::size_t bytes = sizeof(FaultGuard) + guard_stack_bytes;
  std::unique_ptr<unsigned char[]> memory(new (std::nothrow) unsigned char[bytes]);
  if (!memory) return false;
  FaultGuard* guard = new (memory.get()) FaultGuard;
  guard->first = image.data();
  guard->end = image.data() + image.size();

  stack_t ours{};
  ours.ss_sp = memory.get();
  ours.ss_size = bytes;
  ours.ss_flags = 0;
  stack_t previous_stack{};
  if (sigaltstack(&ours, &previous_stack) != 0) return false;
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &guard->previous) != 0) {
    sigaltstack(&previous_stack, nullptr);
    return false;
  }

  volatile bool finished = false;
  if (sigsetjmp(guard->jump, 1) == 0) {
    fn(arg);
    finished = true;
  }

  sigaction(SIGBUS, &guard->previous, nullptr);
  previous_stack.ss_flags &= ~SS_ONSTACK;
  sigaltstack(&previous_stack, nullptr);
  return finished;
}
#else
bool run_guarded(const FileImage&, void (*fn)(void*), void* arg) {
  fn(arg);
  return true;
}
#endif

}  // namespace quobrel
