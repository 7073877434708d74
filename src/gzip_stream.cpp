// The streaming gzip road: a reader thread, a progress count it publishes,
// and the package's own decoder following it on the calling thread.
#include "gzip_stream.h"

#include <algorithm>
#include <cstdint>

#include "deflate_decode.h"
#include "gzip_whole.h"

#if defined(QUOBREL_HAVE_LIBDEFLATE)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <libdeflate.h>
#endif

namespace quobrel {

#if defined(QUOBREL_HAVE_LIBDEFLATE)

namespace {

// ---- The reader thread and what it has read -------------------------------

// How far the read has come.
struct Progress {
  std::size_t arrived = 0;  // bytes in the buffer, from the start
  bool ended = false;       // the reader is done, whole or cut
  bool cut = false;         // the file ended before its size
};

// The count the reader thread publishes after each piece, and the way the
// decoder waits on it without spinning.
class Arrivals {
 public:
  void publish(Progress p) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      progress_ = p;
    }
    changed_.notify_all();
  }
  Progress now() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }
  // Waits until more than `have` bytes have arrived or the read has ended,
  // or `patience` has passed.
  Progress wait_beyond(std::size_t have, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return progress_.arrived > have || progress_.ended; });
    return progress_;
  }
  void stop() { stopping_.store(true, std::memory_order_relaxed); }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Progress progress_;
  std::atomic<bool> stopping_{false};
};

// The reader thread's work: the file in pieces, each published once it is in
// the buffer. A type of this file's own, so that nothing of the thread it
// runs on is exported.
struct ReadPieces {
  const InputFile* input;
  unsigned char* file;
  std::size_t size;
  std::size_t piece;
  Arrivals* arrivals;
  // The next piece, with `left` bytes still to read: a whole piece far from
  // the end, then halves of what is left down to a sixteenth of a piece, so
  // that the decoder has little of the last piece still to decode when the
  // read ends.
  std::size_t piece_at(std::size_t left) const {
    if (left >= 2 * piece) return piece;
    return std::min(left, std::max(left / 2, std::max<std::size_t>(piece / 16, 1)));
  }
  void operator()() const {
    Progress p = arrivals->now();  // what is in the buffer already
    while (p.arrived < size && !arrivals->stopping()) {
      const std::size_t want = piece_at(size - p.arrived);
      const std::size_t got = input->read_at(file + p.arrived, want, p.arrived);
      p.arrived += got;
      p.cut = got != want;
      p.ended = p.cut || p.arrived == size;
      arrivals->publish(p);
      if (p.cut) return;
    }
    p.ended = true;
    p.cut = p.arrived < size;
    arrivals->publish(p);
  }
};

// ---- The member's header, read as zlib reads it ----------------------------

constexpr std::size_t header_unknown = 0;

// The length of the gzip header at p[0, avail), or header_unknown when it
// is not all there or when zlib might read it otherwise than as a header
// (another method, flags zlib refuses, a header CRC that does not hold).
std::size_t header_length(const unsigned char* p, std::size_t avail) {
  if (avail < 10 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || (p[3] & 0xe0) != 0)
    return header_unknown;
  const std::size_t at = gzip_fields_end(p, avail);
  if (at == 0 || !header_crc_holds(p, avail)) return header_unknown;
  return (p[3] & 0x02) ? at + 2 : at;
}

std::uint32_t little_endian_32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// ---- Following the read -----------------------------------------------------

// How long the decoder waits for a piece before it lets the caller stop it.
constexpr std::chrono::milliseconds patience{50};

// The decoder's source on this thread: it waits for the reader's pieces,
// gives the caller its chance to stop the read, and while it waits takes
// the CRC-32 of what the decoder has written so far.
class Follower final : public DecodeSource {
 public:
  Follower(Arrivals& arrivals, std::size_t size, const unsigned char* out, ReadHooks& hooks,
           const StreamPlan& plan)
      : arrivals_(arrivals), size_(size), out_(out), hooks_(hooks), plan_(plan) {}

  // Waits until at least `bytes` have arrived or the read has ended.
  Progress wait_for_bytes(std::size_t bytes) {
    Progress p = arrivals_.now();
    while (p.arrived < bytes && !p.ended) {
      p = arrivals_.wait_beyond(p.arrived, patience);
      pause();
    }
    return p;
  }
  // Waits for the end of the read: what is not sure goes to the whole file.
  Arrival leave_to_whole_file() {
    const Progress p = wait_for_bytes(size_);
    return p.cut ? Arrival::read_cut : Arrival::read_whole;
  }
  // Whether the decoder was stopped to give way to the whole-file decoder.
  bool gave_way() const { return gave_way_; }
  // The CRC-32 of out[0, made).
  std::uint32_t crc_of(std::size_t made) {
    check_up_to(made);
    return crc_;
  }

  std::size_t more(std::size_t have, bool& last, std::size_t made) override {
    Progress p = arrivals_.now();
    if (p.arrived <= have && !p.ended) {
      check_up_to(made);  // what is decoded so far, while the piece comes
      p = wait_for_bytes(have + 1);
    }
    last = p.ended;
    return p.arrived;
  }
  bool stopping(std::size_t at) override {
    if (at >= next_pause_) {
      next_pause_ = at + plan_.piece;
      pause();
    }
    // The read ended before the stream used a fifth of the file: the
    // whole-file decoder is faster on what is all there.
    const Progress p = arrivals_.now();
    gave_way_ = plan_.give_way && p.ended && !p.cut && at < size_ / 5;
    return gave_way_;
  }

 private:
  // The caller's chance to stop the read, at most once a piece decoded and
  // once each wait.
  void pause() { hooks_.between_pieces(); }
  void check_up_to(std::size_t made) {
    if (made <= checked_) return;
    crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, out_ + checked_, made - checked_));
    checked_ = made;
  }

  Arrivals& arrivals_;
  std::size_t size_;
  const unsigned char* out_;
  ReadHooks& hooks_;
  const StreamPlan& plan_;
  std::size_t next_pause_ = 0;
  std::size_t checked_ = 0;
  std::uint32_t crc_ = 0;
  bool gave_way_ = false;
};

// Decodes while the file arrives; the reader is running.
Arrival follow_read(Arrivals& arrivals, const unsigned char* file, std::size_t size,
                    unsigned char* out, std::size_t need, ReadHooks& hooks, const StreamPlan& plan) {
  Follower follower(arrivals, size, out, hooks, plan);
  // The header, as soon as it is all there.
  std::size_t start = header_unknown;
  for (Progress p = arrivals.now();; p = follower.wait_for_bytes(p.arrived + 1)) {
    start = header_length(file, p.arrived);
    if (start != header_unknown || p.ended) break;
  }
  if (start == header_unknown) return follower.leave_to_whole_file();

  const DecodeEnd decoded = decode_deflate(file, start, arrivals.now().arrived, follower, out, need);
  if (decoded.verdict == DecodeEnd::stopped && follower.gave_way()) return Arrival::read_whole;
  if (decoded.verdict != DecodeEnd::sound || decoded.content != need) return follower.leave_to_whole_file();
  // The trailer, then two bytes more or the end of the file: zlib drops
  // whatever does not start another member.
  const std::size_t end = decoded.end;
  const Progress p = follower.wait_for_bytes(std::min(size, end + 10));
  if (p.cut || p.arrived < end + 8) return follower.leave_to_whole_file();
  const unsigned char* trailer = file + end;
  const bool another = p.arrived >= end + 10 && trailer[8] == 0x1f && trailer[9] == 0x8b;
  if (little_endian_32(trailer) != follower.crc_of(need) ||
      little_endian_32(trailer + 4) != static_cast<std::uint32_t>(need) || another)
    return follower.leave_to_whole_file();
  return Arrival::decoded;
}

}  // namespace

bool stream_road_built() { return true; }

Arrival inflate_arriving(const InputFile& input, unsigned char* file, unsigned char* out,
                         std::size_t need, ReadHooks& hooks, StreamPlan plan) {
  const std::size_t size = static_cast<std::size_t>(input.size());
  // What the system holds in memory already is there at once; a file that
  // is all there goes to the whole-file decoder, with no thread.
  const std::size_t cached = read_cached_file(input, file, hooks, plan.cached_most);
  if (cached == size) return Arrival::read_whole;
  Arrivals arrivals;
  arrivals.publish(Progress{cached, false, false});
  std::thread reader;
  try {
    reader = std::thread(ReadPieces{&input, file, size, std::max<std::size_t>(plan.piece, 1), &arrivals});
  } catch (...) {
    // No thread to spare: the file is read on this one.
    return read_whole_file(input, file, hooks) ? Arrival::read_whole : Arrival::read_cut;
  }
  // Whatever the end, the reader stops after its piece and is gone before
  // this returns.
  struct Join {
    Arrivals& arrivals;
    std::thread& thread;
    ~Join() {
      arrivals.stop();
      thread.join();
    }
  } join{arrivals, reader};
  return follow_read(arrivals, file, size, out, need, hooks, plan);
}

#else

bool stream_road_built() { return false; }

Arrival inflate_arriving(const InputFile& input, unsigned char* file, unsigned char*, std::size_t,
                         ReadHooks& hooks, StreamPlan) {
  return read_whole_file(input, file, hooks) ? Arrival::read_whole : Arrival::read_cut;
}

#endif

}  // namespace quobrel
