// The fast road for clean gzip files: every member decoded whole by
// libdeflate, straight from the file's bytes into the caller's buffer. It
// only ever answers "done" or "not sure" (a member that is damaged, does not
// fit, or that libdeflate cannot vouch for as zlib would); on "not sure" the
// reader goes to zlib, which decides every value and message. Built without
// libdeflate, it is never sure.
#ifndef QUOBREL_WHOLE_MEMBERS_H
#define QUOBREL_WHOLE_MEMBERS_H

#include <cstddef>
#include <cstdint>

#include "core.h"
#include "input.h"

#if defined(QUOBREL_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace quobrel {

#if defined(QUOBREL_HAVE_LIBDEFLATE)

namespace members {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// libdeflate skips a member's header CRC; zlib checks it.
inline bool header_crc_holds(const unsigned char* in, std::size_t avail) {
  const unsigned flags = in[3];
  if ((flags & 0x02) == 0) return true;
  std::size_t at = 10;
  if (flags & 0x04) {
    if (avail < at + 2) return false;
    at += 2 + (std::size_t{in[at]} | std::size_t{in[at + 1]} << 8);
  }
  for (const unsigned text_flag : {0x08u, 0x10u}) {  // file name, comment
    if ((flags & text_flag) == 0) continue;
    while (at < avail && in[at] != 0) ++at;
    ++at;
  }
  if (at > avail || avail - at < 2) return false;
  const unsigned stored = unsigned{in[at]} | unsigned{in[at + 1]} << 8;
  return (libdeflate_crc32(0, in, at) & 0xffffu) == stored;
}

enum class Step { member, end, not_sure };

// Decodes the member at `at`, moving `at` and `produced` past it.
inline Step decode_next_member(libdeflate_decompressor* inflater, const unsigned char* in,
                               std::size_t size, std::size_t& at, unsigned char* out,
                               std::size_t room, std::size_t& produced) {
  const std::size_t left = size - at;
  const unsigned char* p = in + at;
  const bool magic = left >= 2 && p[0] == 0x1f && p[1] == 0x8b;
  // After a member, zlib drops whatever does not start another.
  if (at > 0 && !magic) return Step::end;
  if (!magic || left < 18 || !header_crc_holds(p, left)) return Step::not_sure;
  std::size_t used = 0;
  std::size_t got = 0;
  const libdeflate_result r = libdeflate_gzip_decompress_ex(inflater, p, left, out + produced,
                                                            room - produced, &used, &got);
  if (r != LIBDEFLATE_SUCCESS) return Step::not_sure;
  at += used;
  produced += got;
  return at == size ? Step::end : Step::member;
}

}  // namespace members

// Decodes every member of `file` into out[0, room), each member's CRC32
// and length checked before the next; true when all went there, with
// `produced` the content's length. hooks.between_pieces() runs between
// members.
inline bool inflate_whole_members(const FileBytes& file, unsigned char* out, std::size_t room,
                                  std::size_t& produced, ReadHooks& hooks) {
  produced = 0;
  if (!file) return false;
  std::unique_ptr<libdeflate_decompressor, members::DecompressorFree> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater) return false;
  std::size_t at = 0;
  for (;;) {
    switch (members::decode_next_member(inflater.get(), file.data(), file.size(), at, out, room,
                                        produced)) {
      case members::Step::member:
        hooks.between_pieces();
        continue;
      case members::Step::end:
        return true;
      case members::Step::not_sure:
        return false;
    }
  }
}

// Whether the road is built in: without it the reader does not read a
// file into memory only to be told "not sure".
constexpr bool whole_members_built_in = true;

#else

inline bool inflate_whole_members(const FileBytes&, unsigned char*, std::size_t,
                                  std::size_t& produced, ReadHooks&) {
  produced = 0;
  return false;
}

constexpr bool whole_members_built_in = false;

#endif

}  // namespace quobrel

#endif
