// The gzip road for slow storage: the calling thread reads a regular file
// into memory in pieces while a thread of the call decodes its member as
// the pieces arrive (deflate_decode.h), so that the disk's time and the
// decoder's overlap. On fast storage the read ends long before the decoder
// has gone far, and the road gives way to the whole-file decoder
// (gzip_whole.h); a file the system holds in memory already goes there at
// once. It answers "decoded" only for a file of one member that holds
// exactly the matrix and that zlib would read the same way; anything else
// is left, once the file is in memory, to the whole-file road and then to
// zlib. Built without libdeflate, it is never taken.
#ifndef QUOBREL_GZIP_STREAM_H
#define QUOBREL_GZIP_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "core.h"
#include "input.h"

namespace quobrel {

// What is read at a time, but for the last pieces of a file, which are
// smaller.
constexpr std::size_t stream_piece_bytes = std::size_t{4} << 20;

// Whether this build has the road.
bool stream_road_built();

// How the road ended: the matrix decoded; the file read whole into memory
// but not decoded (the whole-file road is next); or the file ending before
// the size it had when it was opened.
enum class Arrival { decoded, read_whole, read_cut };

struct StreamPlan {
  std::size_t piece = stream_piece_bytes;
  // Give way to the whole-file decoder when the read ends before the stream
  // has used a fifth of the file.
  bool give_way = true;
  // Of what the system holds in memory already, at most this much is taken
  // at once, before the decoder thread starts.
  std::size_t cached_most = SIZE_MAX;
};

// What the caller does once the road's thread runs, or once it is known
// that there will be none: a helper that maps nothing more (page_buffer.h)
// may start then without holding that thread's start up.
class RoadStarted {
 public:
  virtual void started() = 0;

 protected:
  ~RoadStarted() = default;
};

// The road: its decoder thread, and what that thread shares with the
// caller's.
class StreamRoad {
 public:
  StreamRoad();
  // Stops the decoder thread, if it is still there, and waits for it. A
  // thread's end, like its start, waits for the process's map lock, which a
  // helper that faults memory in holds in each step: the caller destroys the
  // road only once that helper is done.
  ~StreamRoad();
  StreamRoad(const StreamRoad&) = delete;
  StreamRoad& operator=(const StreamRoad&) = delete;

  // Reads the whole of the regular gzip file `input` into `file` (from
  // reserve_whole_file), while the road's thread decodes its member into
  // `out`, which has room for need + 1 bytes. hooks.between_pieces() runs on
  // this thread only, between pieces and while it waits for the decoder;
  // the decoder has stopped writing when this returns or throws. on.started()
  // runs once, on this thread, before the read. Without the road, or run a
  // second time, it reads the file with no other thread.
  Arrival run(const InputFile& input, unsigned char* file, unsigned char* out, std::size_t need,
              ReadHooks& hooks, RoadStarted& on, StreamPlan plan = StreamPlan());

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace quobrel

#endif
