// The streaming gzip road: the calling thread reads the file in pieces and
// publishes how far it has come, and the package's own decoder follows it
// on a thread of its own.
#include "gzip_stream.h"

#include <algorithm>
#include <cstdint>

#include "deflate_decode.h"
#include "gzip_whole.h"

#if !defined(QUOBREL_ZLIB_ONLY)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#endif

namespace quobrel {

#if !defined(QUOBREL_ZLIB_ONLY)

namespace {

// ---- What has been read, and how far the decoder has come ------------------

// How far the read has come.
struct Progress {
  std::size_t arrived = 0;  // bytes in the buffer, from the start
  bool ended = false;       // the read is done, whole or cut
  bool cut = false;         // the file ended before its size
};

// How the decoder thread ended: still running; the member decoded and
// checked, to the matrix or less; something it is not sure of, left to the
// whole file; or stopped.
enum class Decoding { running, decoded, unsure, stopped };

// Between this thread, which reads, and the decoder thread: the count this
// thread publishes after each piece, how far the decoder has read and how
// it ended, and the word to stop it.
class Arrivals {
 public:
  void publish(Progress p) {
    change(changed_, [&] { progress_ = p; });
  }
  Progress now() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }
  // Waits until at least `bytes` have arrived, the read has ended or the
  // decoder is to stop.
  Progress wait_for(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return progress_.arrived >= bytes || progress_.ended || stopping_; });
    return progress_;
  }
  void stop() {
    change(changed_, [&] { stopping_ = true; });
  }
  bool stopping() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  // The decoder's side.
  void reached(std::size_t at) { reached_.store(at, std::memory_order_relaxed); }
  // The decoder thread runs, and the wait for it.
  void running() {
    change(finished_, [&] { running_ = true; });
  }
  void wait_running() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return running_; });
  }
  void finish(Decoding how, std::size_t content) {
    change(finished_, [&] {
      decoding_ = how;
      content_ = content;
    });
  }
  std::size_t reached() const { return reached_.load(std::memory_order_relaxed); }
  Decoding decoding() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return decoding_;
  }
  // What the member decoded to, once decoded.
  std::size_t content() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return content_;
  }
  // Waits until the decoder has ended.
  void wait_finished() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return decoding_ != Decoding::running; });
  }
  // Waits until the decoder has ended, or `patience` has passed.
  Decoding wait_finished(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait_for(lock, patience, [&] { return decoding_ != Decoding::running; });
    return decoding_;
  }

 private:
  // Changes the state under the lock, then wakes whoever waits on `cv`.
  template <class Change>
  void change(std::condition_variable& cv, Change set) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      set();
    }
    cv.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable finished_;
  Progress progress_;
  bool stopping_ = false;
  bool running_ = false;
  Decoding decoding_ = Decoding::running;
  std::size_t content_ = 0;
  std::atomic<std::size_t> reached_{0};
};

// ---- The member's header, read as zlib reads it ----------------------------

// How far the file must be read for trailer_holds(): the trailer, then two
// bytes more or the end of the file.
std::size_t trailer_read_to(std::size_t end, std::size_t size) { return std::min(size, end + 10); }

// Whether the member whose deflate stream ends at file[end], with file[0,
// arrived) in and read to trailer_read_to(), is exactly the matrix as zlib
// reads it: its trailer's CRC-32 and length hold, and what follows does not
// start another member (zlib drops whatever does not).
bool trailer_holds(const unsigned char* file, std::size_t arrived, std::size_t end, std::uint32_t crc,
                   std::size_t need) {
  if (arrived < end + 8) return false;
  const unsigned char* trailer = file + end;
  const bool another = arrived >= end + 10 && trailer[8] == 0x1f && trailer[9] == 0x8b;
  return little_endian_32(trailer) == crc && little_endian_32(trailer + 4) == static_cast<std::uint32_t>(need) &&
         !another;
}

// Whether a read that has ended whole, with the decoder `at` that far into
// the file, leaves the rest to the whole-file decoder: it ended before the
// stream used a fifth of the file (fast storage), where the whole-file road
// is the faster.
bool gives_way(std::size_t at, std::size_t size) { return at < size / 5; }

// ---- The decoder thread ------------------------------------------------------

// The decoder's source: it waits for this thread's pieces, tells how far it
// has read, and while it waits takes the CRC-32 of what it has written so
// far. It allocates nothing and calls nothing of R.
class Follower final : public DecodeSource {
 public:
  Follower(Arrivals& arrivals, const unsigned char* out) : arrivals_(arrivals), crc_(out) {}

  // The CRC-32 of out[0, made).
  std::uint32_t crc_of(std::size_t made) { return crc_.up_to(made); }

  std::size_t more(std::size_t have, bool& last, std::size_t made) override {
    Progress p = arrivals_.now();
    if (p.arrived <= have && !p.ended) {
      crc_.up_to(made);  // what is decoded so far, while the piece comes
      p = arrivals_.wait_for(have + 1);
    }
    if (arrivals_.stopping()) return have;
    last = p.ended;
    return p.arrived;
  }
  bool stopping(std::size_t at, std::size_t) override {
    arrivals_.reached(at);
    return arrivals_.stopping();
  }

 private:
  Arrivals& arrivals_;
  RunningCrc crc_;
};

// Decodes the member while the file arrives; once decoded, `content` is its
// length.
Decoding follow_read(Arrivals& arrivals, const unsigned char* file, std::size_t size,
                     unsigned char* out, std::size_t need, DecodeTables& tables, std::size_t& content) {
  Follower follower(arrivals, out);
  // The header, as soon as it is all there.
  std::size_t start = header_unknown;
  for (Progress p = arrivals.now();; p = arrivals.wait_for(p.arrived + 1)) {
    if (arrivals.stopping()) return Decoding::stopped;
    start = gzip_header_length(file, p.arrived);
    if (start != header_unknown || p.ended) break;
  }
  if (start == header_unknown) return Decoding::unsure;

  const DecodeEnd decoded = decode_deflate(file, start, arrivals.now().arrived, follower, out, need, tables);
  if (decoded.verdict == DecodeEnd::stopped) return Decoding::stopped;
  if (decoded.verdict != DecodeEnd::sound) return Decoding::unsure;
  content = static_cast<std::size_t>(decoded.content);
  const Progress p = arrivals.wait_for(trailer_read_to(decoded.end, size));
  if (arrivals.stopping()) return Decoding::stopped;
  return !p.cut && trailer_holds(file, p.arrived, decoded.end, follower.crc_of(content), content)
             ? Decoding::decoded
             : Decoding::unsure;
}

// The decoder thread's work. A type of this file's own, so that nothing of
// the thread it runs on is exported.
struct FollowRead {
  Arrivals* arrivals;
  const unsigned char* file;
  std::size_t size;
  unsigned char* out;
  std::size_t need;
  DecodeTables* tables;
  void operator()() const noexcept {
    arrivals->running();
    Decoding how = Decoding::unsure;
    std::size_t content = 0;
    try {
      how = follow_read(*arrivals, file, size, out, need, *tables, content);
    } catch (...) {
      // Whatever went wrong, the whole file decides.
      how = Decoding::unsure;
    }
    arrivals->finish(how, content);
  }
};

// ---- Reading on this thread ----------------------------------------------------

// How long this thread waits for the decoder between two chances for the
// caller to stop it.
constexpr std::chrono::milliseconds patience{50};

// The next piece, with `left` bytes still to read: a whole piece far from
// the end, then halves of what is left down to a sixteenth of a piece, so
// that the decoder has little of the last piece still to decode when the
// read ends.
std::size_t piece_at(std::size_t piece, std::size_t left) {
  if (left >= 2 * piece) return piece;
  return std::min(left, std::max(left / 2, std::max<std::size_t>(piece / 16, 1)));
}

// Reads the rest of the file in pieces, each published once it is in the
// buffer, until the end or until the decoder has the member; the caller may
// stop the read between pieces.
Progress read_on(const InputFile& input, unsigned char* file, std::size_t size, std::size_t piece,
                 Arrivals& arrivals, ReadHooks& hooks) {
  Progress p = arrivals.now();
  while (p.arrived < size && arrivals.decoding() != Decoding::decoded) {
    const std::size_t want = piece_at(piece, size - p.arrived);
    const std::size_t got = input.read_at(file + p.arrived, want, p.arrived);
    p.arrived += got;
    p.cut = got != want;
    if (p.cut) break;
    arrivals.publish(p);
    hooks.between_pieces();
  }
  p.ended = true;
  p.cut = p.cut || p.arrived < size;
  arrivals.publish(p);
  return p;
}

// Once the read has ended: how the decoder ends, or whether it gives way.
Arrival after_read(Progress read, std::size_t size, Arrivals& arrivals, ReadHooks& hooks) {
  Decoding how = arrivals.decoding();
  if (how == Decoding::decoded) return Arrival{Arrival::decoded, arrivals.content()};
  if (read.cut) return Arrival{Arrival::read_cut};
  if (how == Decoding::running && gives_way(arrivals.reached(), size)) return Arrival{Arrival::read_whole};
  while (how == Decoding::running) {
    hooks.between_pieces();
    how = arrivals.wait_finished(patience);
  }
  return how == Decoding::decoded ? Arrival{Arrival::decoded, arrivals.content()} : Arrival{Arrival::read_whole};
}

// ---- Reading and decoding on this thread alone ---------------------------------

// The read of the file on this thread, and the decoder's source. Whenever
// the decoder looks up, whatever the system holds already is taken at once,
// without waiting; whenever it has caught up, the next piece is read,
// waiting for it. So on fast storage the read runs ahead, and once the file
// is all in the decoder goes on over it as the whole-file decoder would,
// asking the system nothing more: it is the same decoder, and what it has
// decoded stands. The CRC-32 of what it has decoded is taken while that
// output is still in the cache.
class ReadHere final : public DecodeSource {
 public:
  // How much of the stream is decoded between two looks at what the system
  // holds.
  static constexpr std::size_t look_bytes = piece_bytes / 4;

  ReadHere(const InputFile& input, unsigned char* file, std::size_t from, const unsigned char* out,
           ReadHooks& hooks)
      : input_(input), file_(file), size_(static_cast<std::size_t>(input.size())), arrived_(from),
        hinted_(from), crc_(out), hooks_(hooks) {}

  std::size_t arrived() const { return arrived_; }
  bool cut() const { return cut_; }
  bool ended() const { return cut_ || arrived_ == size_; }

  // Reads to `at`, or to the end of the file.
  void to(std::size_t at) {
    while (!ended() && arrived_ < at) next();
  }

  // The CRC-32 of out[0, made).
  std::uint32_t crc_of(std::size_t made) { return crc_.up_to(made); }

  std::size_t more(std::size_t have, bool& last, std::size_t made) override {
    if (arrived_ <= have && !ended()) {
      crc_.up_to(made);
      next();
      take_cached();
    }
    last = ended();
    return arrived_;
  }
  bool stopping(std::size_t at, std::size_t made) override {
    // Blocks can be a few bytes long: the system is asked once a look's
    // worth of stream has been decoded since it was last asked.
    if (at < next_look_) return false;
    next_look_ = at + look_bytes;
    crc_.up_to(made);
    if (ended())
      hooks_.between_pieces();
    else
      take_cached();
    return false;
  }

 private:
  // Reads the next piece, waiting for it.
  void next() {
    const std::size_t want = std::min(piece_bytes, size_ - arrived_);
    const std::size_t got = input_.read_at(file_ + arrived_, want, arrived_);
    arrived_ += got;
    if (got != want) {
      cut_ = true;
      return;
    }
    ++waits_;
    hint();
    hooks_.between_pieces();
  }
  // Reads on, a piece at a time, as far as the system holds the file.
  void take_cached() {
    while (!ended()) {
      const std::size_t want = std::min(piece_bytes, size_ - arrived_);
      const std::size_t got = input_.read_cached_at(file_ + arrived_, want, arrived_);
      arrived_ += got;
      if (got == 0) return;
      hint();
      hooks_.between_pieces();
      if (got != want) return;
    }
  }
  // Once the read has waited for a piece past the first, the disk is slower
  // than the decoder: the system is kept reading ahead_hint_bytes ahead, so
  // that it never idles while the decoder works. On faster storage the
  // system's own readahead keeps ahead, and more requests only cost.
  void hint() {
    if (waits_ < 2) return;
    hinted_ = std::max(hinted_, arrived_);
    const std::size_t until = std::min(size_, arrived_ + ahead_hint_bytes);
    for (; hinted_ < until; hinted_ += hint_bytes) input_.will_need(hinted_, std::min(hint_bytes, until - hinted_));
  }
  const InputFile& input_;
  unsigned char* file_;
  std::size_t size_;
  std::size_t arrived_;
  std::size_t hinted_;
  bool cut_ = false;
  unsigned waits_ = 0;
  std::size_t next_look_ = 0;
  RunningCrc crc_;
  ReadHooks& hooks_;
};

// The road with one CPU: this thread reads the file from `from` on and
// decodes the member between its reads.
Arrival read_and_decode(const InputFile& input, unsigned char* file, std::size_t from, unsigned char* out,
                        std::size_t need, ReadHooks& hooks) {
  ReadHere read(input, file, from, out, hooks);
  auto whole = [&read] {
    read.to(SIZE_MAX);
    return Arrival{read.cut() ? Arrival::read_cut : Arrival::read_whole};
  };
  std::unique_ptr<DecodeTables> tables;
  try {
    tables.reset(new DecodeTables);
  } catch (const std::bad_alloc&) {
    return whole();  // the roads after this one, with less memory, decide
  }
  read.to(from + piece_bytes);
  // The first piece holds any header zlib takes whole.
  const std::size_t start = gzip_header_length(file, read.arrived());
  if (start == header_unknown) return whole();
  const DecodeEnd decoded = decode_deflate(file, start, read.arrived(), read, out, need, *tables);
  if (decoded.verdict != DecodeEnd::sound) return whole();
  const std::size_t content = static_cast<std::size_t>(decoded.content);
  read.to(trailer_read_to(decoded.end, static_cast<std::size_t>(input.size())));
  if (read.cut() || !trailer_holds(file, read.arrived(), decoded.end, read.crc_of(content), content))
    return whole();
  return Arrival{Arrival::decoded, content};
}

}  // namespace

struct ReadThreads::Decoder {
  Arrivals arrivals;
  DecodeTables tables;
};

Arrival ReadThreads::stream(const InputFile& input, unsigned char* file, unsigned char* out,
                            std::size_t need, std::size_t cpus, ReadHooks& hooks) {
  const std::size_t size = static_cast<std::size_t>(input.size());
  // What the system holds in memory already is there at once; a file that
  // is all there goes to the whole-file decoder, with no thread.
  const std::size_t cached = input.read_cached(file, hooks);
  if (cached == size) {
    fault_in();
    return Arrival{Arrival::read_whole};
  }
  // With one CPU, a thread of the call would only take turns with this one.
  if (cpus < 2) return read_and_decode(input, file, cached, out, need, hooks);
  try {
    decoder_.reset(new Decoder);
    decoder_->arrivals.publish(Progress{cached, false, false});
    thread_ = std::thread(FollowRead{&decoder_->arrivals, file, size, out, need, &decoder_->tables});
  } catch (...) {
    // No memory or no thread to spare: the file is read on this thread alone.
    fault_in();
    return Arrival{input.read_whole(file, hooks) ? Arrival::read_whole : Arrival::read_cut};
  }
  Arrivals& arrivals = decoder_->arrivals;
  // The thread has run, and touched its stack, before the helper starts.
  arrivals.wait_running();
  fault_in();
  // Whatever the end, the decoder has stopped writing when this returns or
  // throws.
  struct Halt {
    Arrivals& arrivals;
    ~Halt() {
      arrivals.stop();
      arrivals.wait_finished();
    }
  } halt{arrivals};
  const Progress read = read_on(input, file, size, stream_piece_bytes, arrivals, hooks);
  return after_read(read, size, arrivals, hooks);
}

#else

struct ReadThreads::Decoder {};

#endif

ReadThreads::ReadThreads(Span file, Span matrix) : runs_{file, matrix} {}

void ReadThreads::fault_in() { prefault_.start(runs_[0], runs_[1]); }

ReadThreads::~ReadThreads() {
  prefault_.stop();
#if !defined(QUOBREL_ZLIB_ONLY)
  if (!thread_.joinable()) return;
  decoder_->arrivals.stop();
  thread_.join();
#endif
}

}  // namespace quobrel
