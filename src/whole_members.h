// The fast road for clean gzip files: every member decoded whole by
// libdeflate, straight from the file's image into the caller's buffer. It
// only ever answers "done", "no room" or "not sure"; on "not sure" the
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

enum class Inflated { done, no_room, not_sure };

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

enum class Step { member, end, no_room, not_sure };

// One member, run under the fault guard: it reads the image and must hold
// nothing that needs releasing.
struct MemberStep {
  libdeflate_decompressor* inflater;
  const unsigned char* in;
  std::size_t size;
  std::size_t at;
  unsigned char* out;
  std::size_t room;
  std::size_t produced;
  Step outcome;
};

inline void decode_next_member(void* arg) {
  MemberStep& s = *static_cast<MemberStep*>(arg);
  const std::size_t left = s.size - s.at;
  const unsigned char* p = s.in + s.at;
  const bool magic = left >= 2 && p[0] == 0x1f && p[1] == 0x8b;
  // After a member, zlib drops whatever does not start another.
  if (s.at > 0 && !magic) {
    s.outcome = Step::end;
    return;
  }
  if (!magic || left < 18 || !header_crc_holds(p, left)) {
    s.outcome = Step::not_sure;
    return;
  }
  std::size_t used = 0;
  std::size_t got = 0;
  const libdeflate_result r = libdeflate_gzip_decompress_ex(
      s.inflater, p, left, s.out + s.produced, s.room - s.produced, &used, &got);
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
    s.outcome = Step::no_room;
  } else if (r != LIBDEFLATE_SUCCESS) {
    s.outcome = Step::not_sure;
  } else {
    s.at += used;
    s.produced += got;
    s.outcome = s.at == s.size ? Step::end : Step::member;
  }
}

}  // namespace members

// Decodes every member of `image` into out[0, room), each member's CRC32
// and length checked before the next; `produced` is the content's length
// when done. hooks.between_pieces() runs between members.
inline Inflated inflate_whole_members(const FileImage& image, unsigned char* out, std::size_t room,
                                      std::size_t& produced, ReadHooks& hooks) {
  produced = 0;
  if (!image) return Inflated::not_sure;
  std::unique_ptr<libdeflate_decompressor, members::DecompressorFree> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater) return Inflated::not_sure;
  members::MemberStep step{inflater.get(), image.data(), image.size(), 0, out, room, 0,
                           members::Step::not_sure};
  for (;;) {
    if (!run_guarded(image, &members::decode_next_member, &step)) return Inflated::not_sure;
    switch (step.outcome) {
      case members::Step::member:
        hooks.between_pieces();
        continue;
      case members::Step::end:
        produced = step.produced;
        return Inflated::done;
      case members::Step::no_room:
        return Inflated::no_room;
      case members::Step::not_sure:
        return Inflated::not_sure;
    }
  }
}

// The image the road reads: `input` mapped (see map_gzip_file), with
// hooks.after_mapping() run once it is; empty where it cannot be.
inline FileImage map_whole_members(const InputFile& input, std::uint64_t largest_copy,
                                   ReadHooks& hooks) {
  FileImage image = map_gzip_file(input, largest_copy);
  if (image) hooks.after_mapping();
  return image;
}

#else

inline Inflated inflate_whole_members(const FileImage&, unsigned char*, std::size_t,
                                      std::size_t& produced, ReadHooks&) {
  produced = 0;
  return Inflated::not_sure;
}

inline FileImage map_whole_members(const InputFile&, std::uint64_t, ReadHooks&) {
  return FileImage();
}

#endif

}  // namespace quobrel

#endif
