// CRC-32 as gzip trailers hold it and zlib's crc32() computes it: raw
// pointers and sizes, nothing of files or of R. On x86-64 it folds the data
// with carry-less multiplication, at the widest width the CPU runs, chosen
// at each call; elsewhere, and for what is too short to fold, zlib takes it.
#ifndef QUOBREL_CRC32_H
#define QUOBREL_CRC32_H

#include <cstddef>
#include <cstdint>

namespace quobrel {

// The ways of taking a CRC-32, slowest first. Each gives zlib's value.
enum class CrcKernel {
  zlib,            // zlib's crc32() alone
  pclmul,          // folding 128 bits at a time (PCLMULQDQ)
  vpclmul_avx512,  // folding 512 bits at a time (VPCLMULQDQ on AVX-512)
};

// Whether this CPU (and the system, for the wider registers) runs `kernel`.
bool crc_kernel_runs(CrcKernel kernel);

// The fastest kernel this CPU runs.
CrcKernel fastest_crc_kernel();

// The CRC-32 of p[0, n) continuing from `crc`, the CRC-32 of what came
// before it (0 for nothing), by `kernel`, which must run here. As zlib's
// crc32(crc, p, n): crc32(crc32(0, a), b) is the CRC-32 of a then b.
std::uint32_t crc32(std::uint32_t crc, const unsigned char* p, std::size_t n, CrcKernel kernel);

// The same by the fastest kernel this CPU runs.
inline std::uint32_t crc32(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  return crc32(crc, p, n, fastest_crc_kernel());
}

}  // namespace quobrel

#endif
