// A file opened once, and memory to read it into. Both readers open their
// path here and read it through zlib on that descriptor; the matrix reader
// may first read a regular file that starts like gzip whole into memory and
// decode it there (whole_members.h), leaving to zlib anything that road is
// not sure of. Reading through one descriptor is what keeps a pipe's bytes
// for zlib.
//
// Files are only ever read with read calls into memory the reader owns,
// never mapped: a map of a file that another process cuts short kills the
// process that reads it.
#ifndef QUOBREL_INPUT_H
#define QUOBREL_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "core.h"

namespace quobrel {

class InputFile {
 public:
  // Opens `path` for reading. On failure is_open() is false and errno says
  // why, as after gzopen.
  explicit InputFile(const char* path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // A regular file (not a pipe, a FIFO, a device or a directory).
  bool is_regular() const { return regular_; }
  std::uint64_t size() const { return size_; }
  int descriptor() const { return fd_; }
  const char* path() const { return path_; }

  // Hands the descriptor to zlib, reading from its start; null when zlib
  // cannot take it (errno then says why). The stream closes the descriptor.
  GzStream to_zlib();

  // zlib's message for the stream, with the path where zlib, given only a
  // descriptor, names it "<fd:N>".
  std::string zlib_message(gzFile stream) const;

 private:
  const char* path_;
  int fd_ = -1;
  int zlib_fd_ = -1;  // the descriptor number zlib names in its messages
  bool regular_ = false;
  std::uint64_t size_ = 0;
};

// Uninitialised memory for a large buffer, returned to the system when the
// buffer goes. On Linux it is anonymous memory aligned to 2 MiB with huge
// pages asked for, and a second thread has the kernel fault it in while the
// owner fills it, so that the owner does not stop to have each page zeroed.
// Faulting a page in never changes one that is there, so the two never race
// on data. Empty when the memory cannot be had.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  unsigned char* data() const { return data_; }

 private:
  void release() noexcept;
  unsigned char* data_ = nullptr;
  std::size_t reserved_ = 0;  // bytes held from the system
  std::thread populate_;
};

// The whole of a regular gzip file, read into memory of the reader's own.
class FileBytes {
 public:
  explicit operator bool() const { return size_ > 0; }
  const unsigned char* data() const { return buffer_.data(); }
  std::size_t size() const { return size_; }

 private:
  friend FileBytes read_gzip_file(const InputFile& input, std::uint64_t largest, ReadHooks& hooks);
  PageBuffer buffer_;
  std::size_t size_ = 0;
};

// Reads `input` whole when it is a regular file that starts like a gzip
// member and holds at most `largest` bytes, in pieces with
// hooks.between_pieces() between them. Empty otherwise, and when the file
// ends before the size it had when it was opened (cut short meanwhile): zlib
// then reads it as it stands. The descriptor's offset is left at the start.
FileBytes read_gzip_file(const InputFile& input, std::uint64_t largest, ReadHooks& hooks);

}  // namespace quobrel

#endif
