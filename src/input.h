// A file opened once, and zlib's reading of it. Both readers open their path
// here and read it with zlib's rules (gzread's) through the package's own
// read loop on that descriptor; the matrix reader may first read a regular
// gzip file whole (gzip_whole.h), leaving to that reading anything the
// whole-file road is not sure of. Reading through one descriptor is what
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
#include <string>

#include <zlib.h>

#include "core.h"
#include "pieces.h"

namespace quobrel {

class InputFile {
 public:
  // Opens `path` for reading. On failure is_open() is false and errno says
  // why.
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

  // The whole file from its start into `into` (room for size() bytes), in
  // pieces of whole_piece_bytes with hooks.between_pieces() between them;
  // false when it ends before the size it had when it was opened (cut short
  // meanwhile).
  bool read_whole(unsigned char* into, ReadHooks& hooks) const;
  // The same pieces, of what the system holds in memory already; how far
  // that came (size() when the file was all there).
  std::size_t read_cached(unsigned char* into, ReadHooks& hooks) const;

  // What read_on() brought: `got` bytes, then the end of the file or a
  // system error (its errno in `error`, 0 if none).
  struct Next {
    std::size_t got = 0;
    bool end = false;
    int error = 0;
  };
  // Reads up to `n` bytes on from where the last call ended (the start of
  // the file at first), as many as there are before the end. An interrupted
  // read is asked again; a pipe's or a device's bytes are waited for a short
  // time at a time, with hooks.between_pieces() between waits, so that the
  // caller may stop a read that waits. A regular file that ends before the
  // size it had when it was opened, or goes on past it, fails naming it.
  Next read_on(unsigned char* out, std::size_t n, ReadHooks& hooks);

  // Asks the system to read [offset, offset + n) into its cache in the
  // background, where it can be asked.
  void will_need(std::uint64_t offset, std::size_t n) const;

 private:
  [[noreturn]] void fail_changed(std::uint64_t read) const;

  const char* path_;
  int fd_ = -1;
  bool regular_ = false;
  bool gzip_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t read_on_ = 0;  // how far read_on() has come
};

// zlib's reading of a file, by gzread's rules: gzip members one after
// another, bytes after a member that do not start another dropped, content
// that does not start like gzip copied as it stands, and zlib's words for
// every fault. zlib's own file functions read through read() on their
// own, so this drives zlib's inflate() over the file's read_on(). One rule
// more than gzread keeps: content that ends inside a member is
// "unexpected end of file" even where the last read filled its request
// exactly, so that nothing read is ever given out unchecked by its member's
// CRC-32 and length.
class ZlibReader {
 public:
  // `buffer_bytes` of input at a time (gzbuffer's size).
  ZlibReader(InputFile& input, unsigned buffer_bytes, ReadHooks& hooks);
  ~ZlibReader();
  ZlibReader(const ZlibReader&) = delete;
  ZlibReader& operator=(const ZlibReader&) = delete;

  // As gzread: the bytes read, fewer than `n` only at the end of the
  // content, or -1 on an error (what the request had read is dropped). A
  // request above INT_MAX is refused, as gzread refuses one.
  long long read(unsigned char* out, std::size_t n);
  // Decodes the rest of the member the content has come to, if it is inside
  // one, dropping its bytes; false on an error.
  bool finish_member();
  // Whether the reading holds an error: damage, or a gzip stream cut short.
  bool failed() const { return error_ != Z_OK; }
  // zlib's message for the error, led by the path as gzerror leads it.
  std::string message() const;

 private:
  enum class How { look, copy, gzip };
  bool load(unsigned char* out, unsigned n, unsigned& got);
  bool fill();
  bool look();
  bool decompress();
  bool fetch();
  void set_error(int code, const char* text);
  bool serious() const { return error_ != Z_OK && error_ != Z_BUF_ERROR; }

  InputFile& input_;
  ReadHooks& hooks_;
  unsigned want_;
  unsigned size_ = 0;  // of the input buffer, once there is one
  unsigned char* in_ = nullptr;
  unsigned char* out_ = nullptr;
  z_stream strm_{};
  How how_ = How::look;
  bool direct_ = true;
  bool eof_ = false;
  unsigned have_ = 0;  // decoded bytes waiting in out_, from next_
  unsigned char* next_ = nullptr;
  int error_ = Z_OK;
  std::string message_;
};

// Reads up to `room` bytes as one request for all of them would, in pieces
// of piece_bytes with hooks.between_pieces() and on_piece(first, bytes)
// after each. A read returns less than it was asked for only at the end of
// the content, so a short piece ends the request. Returns the bytes read, or
// -1 on an error (what the request had read is dropped, as gzread drops it).
template <class OnPiece>
long long zlib_read(ZlibReader& reader, char* out, std::size_t room, ReadHooks& hooks,
                    OnPiece on_piece) {
  std::size_t done = 0;
  while (done < room) {
    const std::size_t want = std::min(room - done, piece_bytes);
    const long long got = reader.read(reinterpret_cast<unsigned char*>(out + done), want);
    if (got < 0) return -1;
    if (got == 0) break;
    on_piece(out + done, static_cast<std::size_t>(got));
    done += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < want) break;
    if (done < room) hooks.between_pieces();
  }
  return static_cast<long long>(done);
}

}  // namespace quobrel

#endif
