// How much each reader asks the system or zlib for at a time. Between two
// pieces of a long read the caller may stop it, so none is larger than it
// has to be; each size is what was measured to pay for what that read does.
#ifndef QUOBREL_PIECES_H
#define QUOBREL_PIECES_H

#include <cstddef>

namespace quobrel {

// A request to zlib, and the step of a read on a descriptor.
constexpr std::size_t piece_bytes = std::size_t{1} << 20;

// A piece of the streaming road's read: the decoder thread wakes once a
// piece, and smaller pieces cost it more wake-ups than they save at the end.
constexpr std::size_t stream_piece_bytes = 4 * piece_bytes;

// A piece of a whole-file read, where nothing waits for each piece: fewer
// calls, and still a chance to stop every few milliseconds.
constexpr std::size_t whole_piece_bytes = 8 * piece_bytes;

// The road on one CPU reads a zlib request's worth at a time into the
// decoder, and keeps the system reading ahead_hint_bytes ahead of it, asked
// for hint_bytes at a time: one request for the whole run is cut down to
// the device's own readahead.
constexpr std::size_t ahead_hint_bytes = 32 * piece_bytes;
constexpr std::size_t hint_bytes = piece_bytes / 8;

}  // namespace quobrel

#endif
