// The fast road for clean gzip files: a regular file read whole into memory
// of the reader's own, then every member decoded whole by the package's
// decoder (as strict as zlib), straight into the caller's buffer, its CRC-32
// (the package's, crc32.h) and length checked. It only ever answers with the
// content's length, the matrix or less (which zlib would find the same), or
// "not sure" (a file cut meanwhile, a member that is damaged or does not
// fit); on "not sure" the reader goes to zlib, which decides every value and
// message. On the zlib-only build (QUOBREL_ZLIB_ONLY), the road is never
// taken.
#ifndef QUOBREL_GZIP_WHOLE_H
#define QUOBREL_GZIP_WHOLE_H

#include <cstddef>
#include <cstdint>

#include "core.h"
#include "input.h"
#include "page_buffer.h"

namespace quobrel {

// Memory for the whole of `input` when the road is built in and `input` is
// a regular file that starts like a gzip member and holds at most `largest`
// bytes; empty otherwise.
PageBuffer reserve_whole_file(const InputFile& input, std::uint64_t largest);

// Where the optional fields (extra, file name, comment) of the gzip member
// header at p[0, avail) end, from its flags: the offset of its header CRC
// if it has one, else of its deflate stream; 0 when they run past avail.
// avail is at least the 10 bytes of the fixed header.
std::size_t gzip_fields_end(const unsigned char* p, std::size_t avail);

// Whether the header CRC of the member at p[0, avail), if it has one, is all
// there and holds (zlib checks it). Not on the zlib-only build.
bool header_crc_holds(const unsigned char* p, std::size_t avail);

// What gzip_header_length() says when the header at p[0, avail) is not all
// there, or zlib might read it otherwise than as a header.
constexpr std::size_t header_unknown = 0;

// The length of the gzip member header at p[0, avail): its fixed part,
// optional fields and header CRC; header_unknown when it is not all there or
// zlib might read it otherwise (another method, flags zlib refuses, a header
// CRC that does not hold). Not on the zlib-only build.
std::size_t gzip_header_length(const unsigned char* p, std::size_t avail);

// The CRC-32 of a buffer as it is written, taken a stretch at a time, so
// that each stretch is read again while it is still in the cache. Not on the
// zlib-only build.
class RunningCrc {
 public:
  explicit RunningCrc(const unsigned char* out) : out_(out) {}
  // The CRC-32 of out[0, made), taking in what was written since the last
  // call; `made` never goes back.
  std::uint32_t up_to(std::size_t made);

 private:
  const unsigned char* out_;
  std::size_t checked_ = 0;
  std::uint32_t crc_ = 0;
};

// The 32-bit little-endian number at p, as gzip trailers hold them.
inline std::uint32_t little_endian_32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// What a fast road answers when it is not sure how zlib would read the file:
// zlib then reads it.
constexpr std::size_t content_unsure = SIZE_MAX;

// Reads the whole file into `file` (from reserve_whole_file), then decodes
// its members into out[0, need). Returns their content's length, at most
// `need`, when every member decoded, every check zlib makes held and
// nothing after them starts another member, so that zlib would read that
// much and then find the end; content_unsure otherwise.
// hooks.between_pieces() runs between read pieces and between members.
std::size_t inflate_whole_file(const InputFile& input, unsigned char* file, unsigned char* out,
                               std::size_t need, ReadHooks& hooks);

// The second half of inflate_whole_file (the first is
// InputFile::read_whole): decodes a file already in memory.
std::size_t inflate_members(const unsigned char* file, std::size_t size, unsigned char* out,
                            std::size_t need, ReadHooks& hooks);

}  // namespace quobrel

#endif
