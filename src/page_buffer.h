// Large buffers of the readers' own, and a helper thread that has the
// kernel fault them in ahead of the code that fills them.
#ifndef QUOBREL_PAGE_BUFFER_H
#define QUOBREL_PAGE_BUFFER_H

#include <atomic>
#include <cstddef>
#include <thread>

namespace quobrel {

// Uninitialised memory, returned to the system when the buffer goes. On
// Linux it is anonymous memory aligned to 2 MiB with huge pages asked for;
// reserving it touches none of it, so a buffer larger than what ends up in
// it costs only the pages written. Empty when the memory cannot be had.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t bytes);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  unsigned char* data() const { return data_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t reserved_ = 0;  // bytes held from the system
};

// One run of memory to fault in.
struct Span {
  unsigned char* data;
  std::size_t bytes;
};

// A thread that faults in the given runs, in order and in 2 MiB steps, so
// that the owner does not stop to have each page zeroed, until it is done or
// stopped. Faulting a page in never changes one that is there, so it never
// races the owner on data. It is started only after the owner has mapped
// every buffer, since the kernel holds the process's map lock during each
// step (a thread's start maps its stack). Without the system's support, or
// for runs too small to pay, it starts no thread.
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
