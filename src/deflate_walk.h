// A deflate stream walked block by block, as zlib's inflate would take it,
// without writing what it decodes to: every block header checked by zlib's
// rules (block types, stored lengths, the numbers of codes, Huffman codes
// neither over-subscribed nor incomplete, except the one-code cases zlib
// takes), every code looked up, every distance held against what came
// before it. A streaming decoder that is less strict can then be trusted
// with a stream the walk calls sound: on such a stream every correct
// decoder gives the same bytes. The walk is stricter than zlib where that
// is simpler (it calls unsound some streams zlib reads), never looser.
#ifndef QUOBREL_DEFLATE_WALK_H
#define QUOBREL_DEFLATE_WALK_H

#include <cstddef>
#include <cstdint>

namespace quobrel {

// Where the walk's bytes come from: a buffer filled from its start.
class WalkSource {
 public:
  virtual ~WalkSource() = default;
  // Waits until more than `have` bytes are in the buffer or no more will
  // come (then sets `last`), and returns how many are in. Returns `have`
  // with `last` unset when the walk is to stop.
  virtual std::size_t more(std::size_t have, bool& last) = 0;
  // Whether the walk is to stop, asked between blocks and every so many
  // codes when the bytes are all in.
  virtual bool stopping() const = 0;
};

struct WalkEnd {
  enum Verdict { sound, unsound, stopped } verdict = stopped;
  std::size_t end = 0;         // the byte after the final block's last bit
  std::uint64_t content = 0;   // what the stream decodes to, in bytes
};

// Walks the deflate stream that starts at data[start], where data holds
// `have` bytes so far; a stream that would decode to more than `most` bytes
// is unsound.
WalkEnd walk_deflate(const unsigned char* data, std::size_t start, std::size_t have,
                     WalkSource& source, std::uint64_t most);

}  // namespace quobrel

#endif
