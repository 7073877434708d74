// Anonymous memory for the matrix and a gzip file read whole.
#include "page_buffer.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quobrel {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Runs shorter than this are faulted in by their owner.
constexpr std::size_t prefault_bytes = 4 * huge_page;

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
// A type of this file's own, so that nothing of its thread is exported.
struct Populate {
  const Span* spans;
  const std::atomic<bool>* stopping;
  void operator()() const {
    for (int k = 0; k < 2; ++k) {
      for (std::size_t at = 0; at < spans[k].bytes; at += huge_page) {
        if (stopping->load(std::memory_order_relaxed)) return;
        const std::size_t step = spans[k].bytes - at < huge_page ? spans[k].bytes - at : huge_page;
        // Older kernels refuse it: the owner then faults the pages in itself.
        if (::madvise(spans[k].data + at, step, MADV_POPULATE_WRITE) != 0) return;
      }
    }
  }
};
#endif

}  // namespace

PageBuffer::PageBuffer(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * (std::size_t{16} << 20)) return;
#if defined(__linux__)
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t whole = (bytes + page - 1) / page * page;
  const std::size_t span = whole + huge_page;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  // Keep the 2 MiB-aligned run of whole pages, hand back the rest.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  const std::size_t tail = span - (aligned - start) - whole;
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + whole), tail);
  data_ = reinterpret_cast<unsigned char*>(aligned);
  reserved_ = whole;
#if defined(MADV_HUGEPAGE)
  if (bytes >= prefault_bytes) ::madvise(data_, whole, MADV_HUGEPAGE);
#endif
#else
  data_ = static_cast<unsigned char*>(std::malloc(bytes));
  reserved_ = bytes;
#endif
}

PageBuffer::~PageBuffer() {
  if (data_ == nullptr) return;
#if defined(__linux__)
  ::munmap(data_, reserved_);
#else
  std::free(data_);
#endif
}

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
