// The whole-file gzip road: pread in pieces, libdeflate member by member.
#include "gzip_whole.h"

#include <algorithm>
#include <memory>

#if defined(QUOBREL_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace quobrel {

std::size_t gzip_fields_end(const unsigned char* p, std::size_t avail) {
  const unsigned flags = p[3];
  std::size_t at = 10;
  if (flags & 0x04) {
    if (avail < at + 2) return 0;
    at += 2 + (std::size_t{p[at]} | std::size_t{p[at + 1]} << 8);
  }
  for (const unsigned text_flag : {0x08u, 0x10u}) {  // file name, comment
    if ((flags & text_flag) == 0) continue;
    while (at < avail && p[at] != 0) ++at;
    ++at;
  }
  return at > avail ? 0 : at;
}

#if defined(QUOBREL_HAVE_LIBDEFLATE)

namespace {

// The smallest gzip member: a 10-byte header, an empty final block of two
// bytes and the 8-byte trailer (a stored block makes 23).
constexpr std::uint64_t smallest_member = 20;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// Reads the file from its start in pieces, up to the first piece that comes
// short; returns how far it came.
template <class Read>
std::size_t read_pieces(const InputFile& input, unsigned char* into, ReadHooks& hooks, Read read) {
  const std::size_t size = static_cast<std::size_t>(input.size());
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

bool header_crc_holds(const unsigned char* in, std::size_t avail) {
  if ((in[3] & 0x02) == 0) return true;
  const std::size_t at = gzip_fields_end(in, avail);
  if (at == 0 || avail - at < 2) return false;
  const unsigned stored = unsigned{in[at]} | unsigned{in[at + 1]} << 8;
  return (libdeflate_crc32(0, in, at) & 0xffffu) == stored;
}

bool read_whole_file(const InputFile& input, unsigned char* into, ReadHooks& hooks) {
  return read_pieces(input, into, hooks, [&input](unsigned char* out, std::size_t n, std::size_t at) {
           return input.read_at(out, n, at);
         }) == static_cast<std::size_t>(input.size());
}

std::size_t read_cached_file(const InputFile& input, unsigned char* into, ReadHooks& hooks) {
  return read_pieces(input, into, hooks, [&input](unsigned char* out, std::size_t n, std::size_t at) {
    return input.read_cached_at(out, n, at);
  });
}

PageBuffer reserve_whole_file(const InputFile& input, std::uint64_t largest) {
  if (!input.starts_like_gzip() || input.size() < smallest_member || input.size() > largest ||
      input.size() > SIZE_MAX / 2)
    return PageBuffer();
  return PageBuffer(static_cast<std::size_t>(input.size()));
}

bool inflate_whole_file(const InputFile& input, unsigned char* file, unsigned char* out,
                        std::size_t need, ReadHooks& hooks) {
  if (file == nullptr || !read_whole_file(input, file, hooks)) return false;
  return inflate_members(file, static_cast<std::size_t>(input.size()), out, need, hooks);
}

bool inflate_members(const unsigned char* file, std::size_t size, unsigned char* out,
                     std::size_t need, ReadHooks& hooks) {
  const std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater) return false;
  std::size_t at = 0;
  std::size_t produced = 0;
  for (;;) {
    const std::size_t left = size - at;
    const unsigned char* p = file + at;
    const bool magic = left >= 2 && p[0] == 0x1f && p[1] == 0x8b;
    // After a member, zlib drops whatever does not start another.
    if (at > 0 && !magic) return produced == need;
    if (!magic || left < smallest_member || !header_crc_holds(p, left)) return false;
    std::size_t used = 0;
    std::size_t got = 0;
    if (libdeflate_gzip_decompress_ex(inflater.get(), p, left, out + produced, need - produced,
                                      &used, &got) != LIBDEFLATE_SUCCESS)
      return false;
    at += used;
    produced += got;
    if (at == size) return produced == need;
    hooks.between_pieces();
  }
}

#else

PageBuffer reserve_whole_file(const InputFile&, std::uint64_t) { return PageBuffer(); }

bool inflate_whole_file(const InputFile&, unsigned char*, unsigned char*, std::size_t, ReadHooks&) {
  return false;
}

bool read_whole_file(const InputFile&, unsigned char*, ReadHooks&) { return false; }

bool inflate_members(const unsigned char*, std::size_t, unsigned char*, std::size_t, ReadHooks&) {
  return false;
}

#endif

}  // namespace quobrel
