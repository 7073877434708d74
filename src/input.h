// A file opened once, and zlib reading it. Both readers open their path
// here and read it through zlib on that descriptor; the matrix reader may
// first read a regular gzip file whole (gzip_whole.h), leaving to zlib
// anything that road is not sure of. Reading through one descriptor is what
// keeps a pipe's bytes for zlib.
//
// Files are only ever read with read calls into memory the reader owns,
// never mapped: a map of a file that another process cuts short kills the
// process that reads it.
#ifndef QUOBREL_INPUT_H
#define QUOBREL_INPUT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <zlib.h>

#include "core.h"
#include "pieces.h"

namespace quobrel {

struct GzClose {
  void operator()(gzFile stream) const noexcept { gzclose(stream); }
};
using GzStream = std::unique_ptr<gzFile_s, GzClose>;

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
  // A regular file whose first two bytes are gzip's magic ones.
  bool starts_like_gzip() const { return gzip_; }
  const char* path() const { return path_; }

  // Reads up to `n` bytes at `offset`, leaving the descriptor's offset at
  // the start; fewer only at the end of the file or on an error.
  std::size_t read_at(unsigned char* out, std::size_t n, std::uint64_t offset) const;
  // Reads as much of the same as the system holds in memory already,
  // without waiting for the disk: it stops before the first byte it would
  // wait for. 0 where the system cannot tell.
  std::size_t read_cached_at(unsigned char* out, std::size_t n, std::uint64_t offset) const;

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
  bool gzip_ = false;
  std::uint64_t size_ = 0;
};

// Whether the stream holds an error: damage, or a gzip stream cut short.
inline bool zlib_failed(gzFile stream) {
  int code = Z_OK;
  gzerror(stream, &code);
  return code != Z_OK && code != Z_STREAM_END;
}

// Reads up to `room` bytes as one request for all of them would, in pieces
// of piece_bytes with hooks.between_pieces() and on_piece(first, bytes)
// after each. gzread returns less than it was asked for only at the end of
// the content, so a short piece ends the request. Returns the bytes read, or
// -1 on an error (gzread then drops what the request had read).
template <class OnPiece>
long long zlib_read(gzFile stream, char* out, std::size_t room, ReadHooks& hooks,
                    OnPiece on_piece) {
  std::size_t done = 0;
  while (done < room) {
    const unsigned want = static_cast<unsigned>(std::min(room - done, piece_bytes));
    const int got = gzread(stream, out + done, want);
    if (got < 0) return -1;
    if (got == 0) break;
    on_piece(out + done, static_cast<std::size_t>(got));
    done += static_cast<std::size_t>(got);
    if (static_cast<unsigned>(got) < want) break;
    if (done < room) hooks.between_pieces();
  }
  return static_cast<long long>(done);
}

}  // namespace quobrel

#endif
