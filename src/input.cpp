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
    : data_(other.data_),
      size_(other.size_),
      mapped_(other.mapped_),
      window_first_(other.window_first_),
      window_end_(other.window_end_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

FileImage& FileImage::operator=(FileImage&& other) noexcept {
  if (this != &other) {
    FileImage gone(std::move(*this));
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    window_first_ = other.window_first_;
    window_end_ = other.window_end_;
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
  // Nothing is readable until run_guarded opens a window on it.
  void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE, input.descriptor(), 0);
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

// Chunks of the map readable at once, and their size: the pages of at most
// this many chunks count as the process's at a time.
constexpr std::size_t window_chunks = 2;
constexpr std::size_t chunk_bytes = std::size_t{8} << 20;

}  // namespace

// Moves an image's readable window; called from the fault handler, so it
// makes nothing but system calls.
struct ImageWindow {
  // Makes the chunk holding byte `at` readable, dropping chunks that fall
  // out of the window. False if the system refuses.
  static bool open_at(const FileImage& image, std::size_t at) {
    unsigned char* base = const_cast<unsigned char*>(image.data_);
    const std::size_t chunk = at / chunk_bytes;
    const auto span = [&](std::size_t c) {
      return std::min(chunk_bytes, image.size_ - c * chunk_bytes);
    };
    if (chunk != image.window_end_) {
      // Not the next chunk: start the window afresh there.
      close(image, image.window_end_);
      image.window_first_ = image.window_end_ = chunk;
    }
    if (::mprotect(base + chunk * chunk_bytes, span(chunk), PROT_READ) != 0) return false;
    image.window_end_ = chunk + 1;
    if (image.window_end_ - image.window_first_ > window_chunks)
      close(image, image.window_end_ - window_chunks);
    return true;
  }
  // Drops the window's chunks below `until`.
  static void close(const FileImage& image, std::size_t until) {
    unsigned char* base = const_cast<unsigned char*>(image.data_);
    for (; image.window_first_ < until && image.window_first_ < image.window_end_;
         ++image.window_first_) {
      unsigned char* at = base + image.window_first_ * chunk_bytes;
      const std::size_t n = std::min(chunk_bytes, image.size_ - image.window_first_ * chunk_bytes);
      ::madvise(at, n, MADV_DONTNEED);
      ::mprotect(at, n, PROT_NONE);
    }
  }
  static bool is_open(const FileImage& image, std::size_t at) {
    const std::size_t chunk = at / chunk_bytes;
    return chunk >= image.window_first_ && chunk < image.window_end_;
  }
};

namespace {

// Lives at the base of the alternate signal stack that run_guarded puts in
// place, so the handler finds it from the stack it runs on, with no global.
struct FaultGuard {
  static constexpr std::uint64_t tag = 0x71756f6272656c47;
  std::uint64_t magic = tag;
  FaultGuard* self = this;
  const FileImage* image = nullptr;
  struct sigaction previous_bus {};
  struct sigaction previous_segv {};
  sigjmp_buf jump;
};

// R's own handlers run on this stack too while it is in place, and R gives
// its own some 100 KB more than SIGSTKSZ.
constexpr std::size_t guard_stack_bytes = std::size_t{256} << 10;

// A read outside the window (SIGSEGV, or SIGBUS on some systems) moves the
// window and is tried again; a fault inside it (the file cut short under the
// map, or an I/O error) leaves fn by the jump.
extern "C" void on_fault(int signal_number, siginfo_t* info, void*) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0 &&
      current.ss_sp != nullptr) {
    FaultGuard* guard = static_cast<FaultGuard*>(current.ss_sp);
    if (guard->magic == FaultGuard::tag && guard->self == guard) {
      const FileImage& image = *guard->image;
      const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(image.data());
      const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(info->si_addr);
      const bool fault = info->si_code > 0;  // raised by the kernel, not sent
      if (fault && at >= first && at - first < image.size()) {
        const std::size_t offset = at - first;
        if (ImageWindow::is_open(image, offset) || !ImageWindow::open_at(image, offset))
          siglongjmp(guard->jump, 1);
        return;
      }
      // Not a read of our map: hand the signal to whoever had it before. A
      // fault comes again when this returns; a sent signal is sent again.
      sigaction(signal_number,
                signal_number == SIGBUS ? &guard->previous_bus : &guard->previous_segv, nullptr);
      if (!fault) raise(signal_number);
      return;
    }
  }
  // Raised on a thread that is not ours: let the default action have it.
  signal(signal_number, SIG_DFL);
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
  guard->image = &image;

  stack_t ours{};
  ours.ss_sp = memory.get();
  ours.ss_size = bytes;
  ours.ss_flags = 0;
  stack_t previous_stack{};
  if (sigaltstack(&ours, &previous_stack) != 0) return false;
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &guard->previous_bus) != 0) {
    sigaltstack(&previous_stack, nullptr);
    return false;
  }
  if (sigaction(SIGSEGV, &action, &guard->previous_segv) != 0) {
    sigaction(SIGBUS, &guard->previous_bus, nullptr);
    sigaltstack(&previous_stack, nullptr);
    return false;
  }

  volatile bool finished = false;
  if (sigsetjmp(guard->jump, 1) == 0) {
    fn(arg);
    finished = true;
  }

  sigaction(SIGSEGV, &guard->previous_segv, nullptr);
  sigaction(SIGBUS, &guard->previous_bus, nullptr);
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
