// A file opened once. Both readers open their path here and then read it
// one of two ways: a regular file that starts like gzip may be decoded
// whole from a read-only image of it (whole_members.h); anything else, and
// anything that road is not sure of, goes to zlib on the same descriptor.
// Reading through one descriptor is what keeps a pipe's bytes for zlib.
#ifndef QUOBREL_INPUT_H
#define QUOBREL_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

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

// The bytes of a regular file in memory: a read-only map where the system
// has one, a heap copy elsewhere. Empty when the file cannot be mapped or
// does not start with the gzip magic bytes.
class FileImage {
 public:
  FileImage() = default;
  ~FileImage();
  FileImage(FileImage&& other) noexcept;
  FileImage& operator=(FileImage&& other) noexcept;
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool is_mapped() const { return mapped_; }

 private:
  friend FileImage map_gzip_file(const InputFile& input, std::uint64_t largest_copy);
  friend struct ImageWindow;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  // A map is readable a few chunks at a time, [window_first, window_end),
  // moved by run_guarded when a read falls outside it; the chunks left
  // behind are dropped from the process, so that a long file does not count
  // against its memory once read. The kernel still reads ahead.
  mutable std::size_t window_first_ = 0;
  mutable std::size_t window_end_ = 0;
};

// Maps `input` when it is a regular file long enough to hold a gzip member
// and starts like one; otherwise returns an empty image. Where files cannot
// be mapped it copies them instead, but only those of at most
// `largest_copy` bytes, so that what follows the content never costs
// memory. The descriptor's offset is left at the start, for zlib.
FileImage map_gzip_file(const InputFile& input, std::uint64_t largest_copy);

// Runs fn(arg), the only way to read a mapped image. A read outside the
// image's readable window faults, and the window is moved there. If another
// process cuts the mapped file short while fn reads it, the read past the
// new end faults (SIGBUS); that fault is caught and run_guarded returns false
// instead of the process dying. fn must hold nothing that needs releasing:
// it is left by a jump. The signal handlers and the alternate signal stack in
// place before are restored either way.
bool run_guarded(const FileImage& image, void (*fn)(void*), void* arg);

}  // namespace quobrel

#endif
