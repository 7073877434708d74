// A helper thread that has the kernel fault a reader's memory in ahead of
// the code that fills it.
#ifndef QUOBREL_PREFAULT_H
#define QUOBREL_PREFAULT_H

#include <atomic>
#include <cstddef>
#include <thread>

namespace quobrel {

// One run of memory to fault in.
struct Span {
  unsigned char* data;
  std::size_t bytes;
};

// A thread that faults in the given runs, in order and in 2 MiB steps, so
// that the owner does not stop to have each page zeroed, until it is done or
// stopped. Faulting a page in never changes one that is there, so it never
// races the owner on data. The kernel holds the process's map lock during
// each step, which a thread's start or end (the map of its stack) waits
// for: it is started only after every buffer and every other thread of the
// read are there, and stopped before any of them go. Without the system's
// support, or for runs too small to pay, it starts no thread.
class Prefault {
 public:
  // Idle until start().
  Prefault() = default;
  ~Prefault() { stop(); }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

  // Starts faulting the runs in; once only.
  void start(Span first, Span second);
  // Stops after the current step and waits for the thread.
  void stop() noexcept;

 private:
  Span spans_[2] = {{nullptr, 0}, {nullptr, 0}};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quobrel

#endif
