// The whole-file gzip road: pread in pieces, then the package's decoder
// member by member, each member's CRC-32 and length checked.
#include "gzip_whole.h"

#include <algorithm>
#include <memory>
#include <new>

#include "crc32.h"
#include "deflate_decode.h"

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

#if !defined(QUOBREL_ZLIB_ONLY)

namespace {

// The smallest gzip member: a 10-byte header, an empty final block of two
// bytes and the 8-byte trailer (a stored block makes 23).
constexpr std::uint64_t smallest_member = 20;

// The file is all in memory: the decoder never waits for more. Each time
// it looks up, the caller may stop the read, and the CRC-32 is taken of
// what it has written since, while that is still in the cache.
class InMemory final : public DecodeSource {
 public:
  InMemory(ReadHooks& hooks, const unsigned char* out) : hooks_(hooks), crc_(out) {}
  std::size_t more(std::size_t have, bool& last, std::size_t) override {
    last = true;
    return have;
  }
  bool stopping(std::size_t, std::size_t made) override {
    crc_.up_to(made);
    hooks_.between_pieces();
    return false;
  }
  // The CRC-32 of out[0, made).
  std::uint32_t crc_of(std::size_t made) { return crc_.up_to(made); }

 private:
  ReadHooks& hooks_;
  RunningCrc crc_;
};

}  // namespace

bool header_crc_holds(const unsigned char* in, std::size_t avail) {
  if ((in[3] & 0x02) == 0) return true;
  const std::size_t at = gzip_fields_end(in, avail);
  if (at == 0 || avail - at < 2) return false;
  const unsigned stored = unsigned{in[at]} | unsigned{in[at + 1]} << 8;
  return (crc32(0, in, at) & 0xffffu) == stored;
}

std::uint32_t RunningCrc::up_to(std::size_t made) {
  if (made > checked_) {
    crc_ = crc32(crc_, out_ + checked_, made - checked_);
    checked_ = made;
  }
  return crc_;
}

std::size_t gzip_header_length(const unsigned char* p, std::size_t avail) {
  if (avail < 10 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || (p[3] & 0xe0) != 0)
    return header_unknown;
  const std::size_t at = gzip_fields_end(p, avail);
  if (at == 0 || !header_crc_holds(p, avail)) return header_unknown;
  return (p[3] & 0x02) ? at + 2 : at;
}

PageBuffer reserve_whole_file(const InputFile& input, std::uint64_t largest) {
  if (!input.starts_like_gzip() || input.size() < smallest_member || input.size() > largest ||
      input.size() > SIZE_MAX / 2)
    return PageBuffer();
  return PageBuffer(static_cast<std::size_t>(input.size()));
}

std::size_t inflate_whole_file(const InputFile& input, unsigned char* file, unsigned char* out,
                               std::size_t need, ReadHooks& hooks) {
  if (file == nullptr || !input.read_whole(file, hooks)) return content_unsure;
  return inflate_members(file, static_cast<std::size_t>(input.size()), out, need, hooks);
}

std::size_t inflate_members(const unsigned char* file, std::size_t size, unsigned char* out,
                            std::size_t need, ReadHooks& hooks) {
  std::unique_ptr<DecodeTables> tables;
  try {
    tables.reset(new DecodeTables);
  } catch (const std::bad_alloc&) {
    return content_unsure;  // zlib, with less memory, decides
  }
  std::size_t at = 0;
  std::size_t produced = 0;
  for (;;) {
    const std::size_t left = size - at;
    const unsigned char* p = file + at;
    const bool magic = left >= 2 && p[0] == 0x1f && p[1] == 0x8b;
    // After a member, zlib drops whatever does not start another.
    if (at > 0 && !magic) return produced;
    if (!magic || left < smallest_member) return content_unsure;
    const std::size_t start = gzip_header_length(p, left);
    if (start == header_unknown) return content_unsure;
    InMemory source(hooks, out + produced);
    const DecodeEnd decoded = decode_deflate(p, start, left, source, out + produced, need - produced, *tables);
    if (decoded.verdict != DecodeEnd::sound || left - decoded.end < 8) return content_unsure;
    const std::size_t content = static_cast<std::size_t>(decoded.content);
    const unsigned char* trailer = p + decoded.end;
    if (little_endian_32(trailer) != source.crc_of(content) ||
        little_endian_32(trailer + 4) != static_cast<std::uint32_t>(content))
      return content_unsure;
    at += decoded.end + 8;
    produced += content;
    if (at == size) return produced;
    hooks.between_pieces();
  }
}

#else

PageBuffer reserve_whole_file(const InputFile&, std::uint64_t) { return PageBuffer(); }

std::size_t inflate_whole_file(const InputFile&, unsigned char*, unsigned char*, std::size_t, ReadHooks&) {
  return content_unsure;
}

std::size_t inflate_members(const unsigned char*, std::size_t, unsigned char*, std::size_t, ReadHooks&) {
  return content_unsure;
}

#endif

}  // namespace quobrel
