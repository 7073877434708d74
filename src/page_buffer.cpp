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

// Buffers smaller than this are left to the system's small pages.
constexpr std::size_t huge_bytes_least = 4 * huge_page_bytes;

}  // namespace

PageBuffer::PageBuffer(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * (std::size_t{16} << 20)) return;
#if defined(__linux__)
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t whole = (bytes + page - 1) / page * page;
  const std::size_t span = whole + huge_page_bytes;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  // Keep the 2 MiB-aligned run of whole pages, hand back the rest.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  const std::size_t tail = span - (aligned - start) - whole;
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + whole), tail);
  data_ = reinterpret_cast<unsigned char*>(aligned);
  reserved_ = whole;
#if defined(MADV_HUGEPAGE)
  if (bytes >= huge_bytes_least) ::madvise(data_, whole, MADV_HUGEPAGE);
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

}  // namespace quobrel
