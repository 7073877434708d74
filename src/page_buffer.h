// Large buffers of the readers' own (prefault.h faults them in ahead).
#ifndef QUOBREL_PAGE_BUFFER_H
#define QUOBREL_PAGE_BUFFER_H

#include <cstddef>

namespace quobrel {

// The huge page the buffers are aligned to.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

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

}  // namespace quobrel

#endif
