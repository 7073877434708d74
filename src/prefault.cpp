// The fault-in helper: MADV_POPULATE_WRITE, a huge page at a time.
#include "prefault.h"

#include "page_buffer.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quobrel {

namespace {

// Runs shorter than this are faulted in by their owner.
constexpr std::size_t prefault_bytes = 4 * huge_page_bytes;

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
// A type of this file's own, so that nothing of its thread is exported.
struct Populate {
  const Span* spans;
  const std::atomic<bool>* stopping;
  void operator()() const {
    for (int k = 0; k < 2; ++k) {
      for (std::size_t at = 0; at < spans[k].bytes; at += huge_page_bytes) {
        if (stopping->load(std::memory_order_relaxed)) return;
        const std::size_t left = spans[k].bytes - at;
        const std::size_t step = left < huge_page_bytes ? left : huge_page_bytes;
        // Older kernels refuse it: the owner then faults the pages in itself.
        if (::madvise(spans[k].data + at, step, MADV_POPULATE_WRITE) != 0) return;
      }
    }
  }
};
#endif

}  // namespace

void Prefault::start(Span first, Span second) {
  if (thread_.joinable()) return;
  spans_[0] = first;
  spans_[1] = second;
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  for (Span& s : spans_)
    if (s.data == nullptr || s.bytes < prefault_bytes) s.bytes = 0;
  if (spans_[0].bytes == 0 && spans_[1].bytes == 0) return;
  try {
    thread_ = std::thread(Populate{spans_, &stopping_});
  } catch (...) {
    // No thread to spare: the owner faults the pages in itself.
  }
#endif
}

void Prefault::stop() noexcept {
  stopping_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace quobrel
