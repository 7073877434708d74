// A deflate stream decoded block by block as zlib's inflate would take it,
// from a buffer that fills while the decoder follows it: every block header
// checked by zlib's rules (block types, stored lengths, the numbers of
// codes, Huffman codes neither over-subscribed nor incomplete, except the
// one-code cases zlib takes), every code looked up, every distance held
// against what came before it. The decoder is stricter than zlib where that
// is simpler (it calls unsound some streams zlib reads), never looser, so
// that whatever it calls sound zlib decodes to the same bytes.
#ifndef QUOBREL_DEFLATE_DECODE_H
#define QUOBREL_DEFLATE_DECODE_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quobrel {

// Where the decoder's bytes come from: a buffer filled from its start.
class DecodeSource {
 public:
  virtual ~DecodeSource() = default;
  // Waits until more than `have` bytes are in the buffer or no more will
  // come (then sets `last`), and returns how many are in. Returns `have`
  // with `last` unset when the decoder is to stop. `made` is how many bytes
  // the decoder has written so far, for what the source does while it waits.
  virtual std::size_t more(std::size_t have, bool& last, std::size_t made) = 0;
  // Whether the decoder is to stop, asked as it starts and then once every
  // 256 KiB of the stream, between blocks or within them (not at every
  // block, which a stream of many tiny blocks would make costly); `at` is
  // how far the decoder has read, `made` how many bytes it has written (for
  // what the source does with them while they are fresh). It may throw to
  // stop the decoder.
  virtual bool stopping(std::size_t at, std::size_t made) = 0;
};

struct DecodeEnd {
  enum Verdict { sound, unsound, stopped } verdict = stopped;
  std::size_t end = 0;         // the byte after the final block's last bit
  std::uint64_t content = 0;   // how many bytes the stream decoded to
};

// The decoder's code tables, about 14 KB. Made where the decoder's
// caller allocates, so that a thread that only decodes allocates nothing.
class DecodeTables {
 public:
  DecodeTables();
  ~DecodeTables();
  DecodeTables(const DecodeTables&) = delete;
  DecodeTables& operator=(const DecodeTables&) = delete;
  struct Codes;
  Codes& codes() { return *codes_; }

 private:
  std::unique_ptr<Codes> codes_;
};

// Decodes the deflate stream that starts at data[start], where data holds
// `have` bytes so far, into out[0, most): a stream that decodes to more than
// `most` bytes is unsound, and nothing is written at or past out[most].
DecodeEnd decode_deflate(const unsigned char* data, std::size_t start, std::size_t have,
                         DecodeSource& source, unsigned char* out, std::size_t most,
                         DecodeTables& tables);
// The same, with tables of its own.
DecodeEnd decode_deflate(const unsigned char* data, std::size_t start, std::size_t have,
                         DecodeSource& source, unsigned char* out, std::size_t most);

// For the decoder's tests: the table it builds for the code whose symbol s
// has length[s] bits (s < n, each at most 15), as a dynamic block's code of
// literals and lengths or of distances; how many entries it fills (0 where
// the code is refused) and how many the table holds.
struct TableFill {
  std::size_t filled;
  std::size_t capacity;
};
TableFill deflate_table_fill(const std::uint8_t* length, unsigned n, bool distances);

}  // namespace quobrel

#endif
