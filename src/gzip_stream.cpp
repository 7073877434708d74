// The streaming gzip road: a reader thread, a progress count it publishes,
// and ISA-L following it on the calling thread.
#include "gzip_stream.h"

#include <algorithm>
#include <cstdint>

#include "deflate_walk.h"
#include "gzip_whole.h"

#if defined(QUOBREL_HAVE_ISAL) && defined(QUOBREL_HAVE_LIBDEFLATE)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <isa-l/igzip_lib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define QUOBREL_X86_AVX_CLEANUP 1
#endif
#endif

namespace quobrel {

#if defined(QUOBREL_HAVE_ISAL) && defined(QUOBREL_HAVE_LIBDEFLATE)

namespace {

// ---- The vector registers after ISA-L -------------------------------------

// ISA-L's decoder returns with the upper halves of the vector registers in
// use, and on x86-64 every SSE instruction after that pays for it until the
// next vzeroupper: the statistic's pass took almost twice its time. This
// thread clears them after each call into the decoder, where the CPU has AVX.
#if defined(QUOBREL_X86_AVX_CLEANUP)
__attribute__((target("avx"))) void zero_upper_halves() { _mm256_zeroupper(); }

bool has_avx() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool osxsave = (c & (1u << 27)) != 0;
  const bool avx = (c & (1u << 28)) != 0;
  if (!osxsave || !avx) return false;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6u) == 0x6u;  // the system saves the upper halves
}
#endif

class VectorCleanup {
 public:
#if defined(QUOBREL_X86_AVX_CLEANUP)
  VectorCleanup() : avx_(has_avx()) {}
  void after_decoder() const {
    if (avx_) zero_upper_halves();
  }

 private:
  bool avx_;
#else
  void after_decoder() const {}
#endif
};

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
  // Wakes whoever waits, to look again at why it waits.
  void wake() { changed_.notify_all(); }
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
  void operator()() const {
    Progress p = arrivals->now();  // what is in the buffer already
    while (p.arrived < size && !arrivals->stopping()) {
      const std::size_t want = std::min(size - p.arrived, piece);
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

// The decoder asks ISA-L for at most this much input at a time, so that it
// sees the read's progress often.
constexpr std::size_t slice_bytes = std::size_t{1} << 20;

// How long the decoder waits for a piece before it lets the caller stop it.
constexpr std::chrono::milliseconds patience{50};

class Follower {
 public:
  Follower(Arrivals& arrivals, std::size_t size, std::size_t piece, ReadHooks& hooks)
      : arrivals_(arrivals), size_(size), piece_(piece), hooks_(hooks) {}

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
  // The caller's chance to stop the read, at most once a piece decoded and
  // once each wait.
  void pause() { hooks_.between_pieces(); }
  void passed(std::size_t consumed) {
    if (consumed >= next_pause_) {
      next_pause_ = consumed + piece_;
      pause();
    }
  }

 private:
  Arrivals& arrivals_;
  std::size_t size_;
  std::size_t piece_;
  ReadHooks& hooks_;
  std::size_t next_pause_ = 0;
};

// ---- The walk beside the decoder ----------------------------------------------

// ISA-L decodes some streams that zlib refuses (Huffman codes that are
// incomplete, more codes than deflate has), where it meets no code the block
// lacks. A thread of the call walks the same stream behind the reader as
// zlib would take it (deflate_walk.h), and the decoder's bytes stand only
// where the walk finds the stream sound and ends where the decoder ended.
class WalkBeside final : public WalkSource {
 public:
  WalkBeside(Arrivals& arrivals, const unsigned char* file, std::size_t start, std::size_t have,
             std::size_t need)
      : arrivals_(arrivals), thread_(Walk{this, file, start, have, need}) {}
  ~WalkBeside() override {
    stop_.store(true, std::memory_order_relaxed);
    arrivals_.wake();
    if (thread_.joinable()) thread_.join();
  }
  WalkBeside(const WalkBeside&) = delete;
  WalkBeside& operator=(const WalkBeside&) = delete;

  // The walk's end, once it has come.
  WalkEnd end() {
    if (thread_.joinable()) thread_.join();
    return end_;
  }

  std::size_t more(std::size_t have, bool& last) override {
    for (;;) {
      if (stopping()) return have;
      const Progress p = arrivals_.wait_beyond(have, patience);
      if (p.ended) {
        last = true;
        return p.arrived;
      }
      if (p.arrived > have) return p.arrived;
    }
  }
  bool stopping() const override {
    return stop_.load(std::memory_order_relaxed) || arrivals_.stopping();
  }

 private:
  struct Walk {
    WalkBeside* walk;
    const unsigned char* file;
    std::size_t start;
    std::size_t have;
    std::size_t need;
    void operator()() const { walk->end_ = walk_deflate(file, start, have, *walk, need); }
  };
  Arrivals& arrivals_;
  std::atomic<bool> stop_{false};
  WalkEnd end_;
  std::thread thread_;
};

struct InflateStateFree {
  void operator()(inflate_state* s) const noexcept { delete s; }
};

// Decodes while the file arrives; the reader is running.
Arrival follow_read(Arrivals& arrivals, const unsigned char* file, std::size_t size,
                    unsigned char* out, std::size_t need, ReadHooks& hooks, const StreamPlan& plan) {
  Follower follower(arrivals, size, plan.piece, hooks);
  // The header, as soon as it is all there.
  std::size_t consumed = header_unknown;
  for (Progress p = arrivals.now();; p = follower.wait_for_bytes(p.arrived + 1)) {
    consumed = header_length(file, p.arrived);
    if (consumed != header_unknown || p.ended) break;
  }
  if (consumed == header_unknown) return follower.leave_to_whole_file();

  // Without a thread for the walk, nothing the decoder gives can be trusted.
  std::unique_ptr<WalkBeside> walk;
  try {
    walk.reset(new WalkBeside(arrivals, file, consumed, arrivals.now().arrived, need));
  } catch (...) {
    return follower.leave_to_whole_file();
  }
  const std::unique_ptr<inflate_state, InflateStateFree> state(new inflate_state);
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP_NO_HDR;  // the CRC-32 of the output, checked here
  const VectorCleanup vectors;
  // One byte of room past the matrix tells a longer content.
  const std::size_t room = need + 1;
  std::size_t produced = 0;
  for (;;) {
    Progress p = arrivals.now();
    if (plan.give_way && p.ended && !p.cut && consumed < size / 5) return Arrival::read_whole;
    if (consumed == p.arrived) {
      if (p.ended) return follower.leave_to_whole_file();  // the member is cut short
      p = follower.wait_for_bytes(consumed + 1);
      continue;
    }
    state->next_in = const_cast<unsigned char*>(file + consumed);
    state->avail_in = static_cast<std::uint32_t>(std::min(p.arrived - consumed, slice_bytes));
    state->next_out = out + produced;
    state->avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(room - produced, 1u << 30));
    const int status = isal_inflate(state.get());
    vectors.after_decoder();
    consumed = static_cast<std::size_t>(state->next_in - file);
    produced = static_cast<std::size_t>(state->next_out - out);
    if (status != ISAL_DECOMP_OK || produced > need) return follower.leave_to_whole_file();
    if (state->block_state == ISAL_BLOCK_FINISH) break;
    follower.passed(consumed);
  }
  // ISA-L may hold whole bytes past the stream in its bit buffer.
  consumed -= static_cast<std::size_t>(state->read_in_length / 8);
  // The trailer, then two bytes more or the end of the file: zlib drops
  // whatever does not start another member.
  const Progress p = follower.wait_for_bytes(std::min(size, consumed + 10));
  if (p.cut || p.arrived < consumed + 8) return follower.leave_to_whole_file();
  const unsigned char* trailer = file + consumed;
  const bool another = p.arrived >= consumed + 10 && trailer[8] == 0x1f && trailer[9] == 0x8b;
  const WalkEnd walked = walk->end();
  if (walked.verdict != WalkEnd::sound || walked.end != consumed || walked.content != need)
    return follower.leave_to_whole_file();
  if (produced != need || little_endian_32(trailer) != state->crc ||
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
