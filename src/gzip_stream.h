// The gzip road for slow storage: the calling thread reads a regular file
// into memory in pieces while a thread of the call decodes its member as
// the pieces arrive (deflate_decode.h), so that the disk's time and the
// decoder's overlap; with one CPU, the calling thread decodes between its
// reads while the system reads ahead. On fast storage the read ends long
// before the decoder has gone far, and the road gives way to the whole-file
// decoder (gzip_whole.h); a file the system holds in memory already goes
// there at once. It answers "decoded" only for a file of one member that
// holds the matrix or less and that zlib would read the same way; anything
// else is left, once the file is in memory, to the whole-file road and then
// to zlib. The zlib-only build (QUOBREL_ZLIB_ONLY) does not have it.
#ifndef QUOBREL_GZIP_STREAM_H
#define QUOBREL_GZIP_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "core.h"
#include "input.h"
#include "pieces.h"
#include "prefault.h"

namespace quobrel {

// Whether this build has the road.
#if !defined(QUOBREL_ZLIB_ONLY)
constexpr bool stream_road_built = true;
#else
constexpr bool stream_road_built = false;
#endif

// How the road ended: the member decoded to `content` bytes, the matrix or
// less, every check zlib makes holding and nothing after it starting
// another member, so that zlib would read that much and then find the end;
// the file read whole into memory but not decoded (the whole-file road is
// next); or the file ending before the size it had when it was opened.
struct Arrival {
  enum How { decoded, read_whole, read_cut } how;
  std::size_t content = 0;
};

// The threads of one read of the matrix: the road's decoder thread, when the
// road is taken, and the helper that faults memory in ahead of the read
// (prefault.h). A thread's start or end waits for the process's map lock,
// which the helper holds in each step, so the one safe order is this
// object's: the decoder thread runs before the helper starts, and the
// helper has stopped before the decoder thread is joined.
class ReadThreads {
 public:
  // What the helper faults in once it starts: the file's buffer, then the
  // matrix. Empty runs are left alone.
  ReadThreads(Span file, Span matrix);
  // Stops the helper, then the decoder thread, and waits for each.
  ~ReadThreads();
  ReadThreads(const ReadThreads&) = delete;
  ReadThreads& operator=(const ReadThreads&) = delete;

  // Starts the helper, for a read with no decoder thread; once only.
  void fault_in();

  // The road, once: reads the whole of the regular gzip file `input` into
  // `file` (from reserve_whole_file), while its member is decoded into
  // `out`, which has room for need + 1 bytes. With `cpus` of 2 or more, the
  // decoder thread decodes, and the helper starts once that thread runs;
  // with one, this thread decodes between its reads, and the helper is not
  // started. hooks.between_pieces() runs on this thread only, between pieces
  // and while it waits for the decoder; the decoder has stopped writing when
  // this returns or throws. Defined only where the road is built: callers
  // reach it through `if constexpr (stream_road_built)`.
  Arrival stream(const InputFile& input, unsigned char* file, unsigned char* out, std::size_t need,
                 std::size_t cpus, ReadHooks& hooks);

 private:
  struct Decoder;  // what the decoder thread shares with this one
  Span runs_[2];
  Prefault prefault_;
  std::unique_ptr<Decoder> decoder_;
  std::thread thread_;
};

}  // namespace quobrel

#endif
