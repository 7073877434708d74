// CRC-32 by folding, after Intel's "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction" (Gopal et al., 2009): the data
// is taken in blocks of 128 bits (or 512, four blocks in one register), and
// each block is carried forward over the data after it by multiplying it,
// without carries, by x^d mod P for the distance d it travels, then added
// to the block there. What is left of the last block is reduced to the
// 32-bit remainder with one more fold and Barrett's reduction.
#include "crc32.h"

#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUOBREL_CRC_FOLDS 1
#include <immintrin.h>
// GCC for 64-bit Windows spills vector registers wider than 16 bytes to
// stack slots it does not align for them (its bug 54412): there the 128-bit
// kernel is the widest.
#if !defined(_WIN32)
#define QUOBREL_CRC_FOLDS_512 1
#endif
#endif

namespace quobrel {

namespace {

// zlib's crc32() on any length (its length argument is 32 bits wide).
std::uint32_t zlib_crc32(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  uLong c = crc;
  while (n > 0) {
    const uInt step = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    c = ::crc32(c, p, step);
    p += step;
    n -= step;
  }
  return static_cast<std::uint32_t>(c);
}

#if defined(QUOBREL_CRC_FOLDS)

// ---- The constants -------------------------------------------------------------
//
// gzip's CRC is reflected: bit 0 of each byte, and of the 32-bit register,
// is the highest power of x. A polynomial of degree below 33 is held here
// in 33 bits, bit 32 the coefficient of x^0 and bit 0 that of x^32: so a
// carry-less product of two such 64-bit halves comes out reflected in 128
// bits, aligned as the folds take it.

// P, gzip's polynomial x^32 + x^26 + ... + 1 (0x104c11db7), reflected as above.
constexpr std::uint32_t reflected_poly = 0xedb88320u;

// x^n mod P, in 33 bits as above: x^0 is bit 31 of the 32-bit reflected
// register, each power of x a shift down with P taken away when x^32 comes
// out, and the remainder of degree below 32 moved up one bit into 33.
constexpr std::uint64_t x_to_the(unsigned n) {
  std::uint32_t r = 0x80000000u;
  for (unsigned i = 0; i < n; ++i) r = (r >> 1) ^ ((r & 1u) ? reflected_poly : 0u);
  return std::uint64_t{r} << 1;
}

// Reflects the low `bits` bits of v.
constexpr std::uint64_t reflect(std::uint64_t v, unsigned bits) {
  std::uint64_t r = 0;
  for (unsigned i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
  return r;
}

// Barrett's constant: the quotient floor(x^64 / P), of degree 32, reflected
// in 33 bits. Long division with x^i at bit i; x^64 goes at the first step,
// so the rest fits in 64 bits.
constexpr std::uint64_t barrett_quotient() {
  constexpr std::uint64_t p = 0x104c11db7u;
  std::uint64_t q = std::uint64_t{1} << 32;
  std::uint64_t rest = (p & 0xffffffffu) << 32;  // x^64 - P x^32
  for (int i = 31; i >= 0; --i) {
    if ((rest >> (i + 32)) & 1u) {
      q |= std::uint64_t{1} << i;
      rest ^= p << i;
    }
  }
  return reflect(q, 33);
}

// The pair that carries a 128-bit block d bits forward: its low half (its
// first 8 bytes, the higher powers of x) times x^(d + 32) mod P, its high
// half times x^(d - 32) mod P; the halves are 64 apart, and each product
// is 32 bits longer than what it stands for until the last reduction (for
// d = 4 * 128, the paper's k1 and k2).
struct FoldBy {
  std::uint64_t low, high;
};
constexpr FoldBy fold_by(unsigned d) { return {x_to_the(d + 32), x_to_the(d - 32)}; }

// The distances the kernels fold over: four 128-bit blocks at once, one
// block, four 512-bit registers at once, and one register (four blocks).
constexpr FoldBy fold_4x128 = fold_by(4 * 128);
constexpr FoldBy fold_128 = fold_by(128);
#if defined(QUOBREL_CRC_FOLDS_512)
constexpr FoldBy fold_4x512 = fold_by(4 * 512);
constexpr FoldBy fold_512 = fold_by(512);
#endif
// The last 64 bits of a block carried 32 bits on, to the 32-bit register's
// place.
constexpr std::uint64_t fold_64 = x_to_the(64);
// Barrett's reduction of the 64 bits left to the 32-bit remainder.
constexpr std::uint64_t barrett_mu = barrett_quotient();
constexpr std::uint64_t barrett_p = reflect(0x104c11db7u, 33);

// The values the method's paper gives (k1 to k5, mu and P'), as a check
// that the constants above are taken as it takes them.
static_assert(fold_4x128.low == 0x154442bd4u && fold_4x128.high == 0x1c6e41596u, "k1, k2");
static_assert(fold_128.low == 0x1751997d0u && fold_128.high == 0x0ccaa009eu, "k3, k4");
static_assert(fold_64 == 0x163cd6124u, "k5");
static_assert(barrett_mu == 0x1f7011641u && barrett_p == 0x1db710641u, "mu, P'");

// The shortest stretches each kernel folds; shorter ones go to the next
// narrower kernel, and below folds_from to zlib. The 512-bit kernel starts
// four registers at once.
constexpr std::size_t folds_from = 64;
constexpr std::size_t folds_512_from = 256;

// ---- The kernels -----------------------------------------------------------------

#define QUOBREL_PCLMUL __attribute__((target("pclmul")))
#define QUOBREL_VPCLMUL_AVX512 __attribute__((target("pclmul,avx512f,avx512vl,vpclmulqdq")))

QUOBREL_PCLMUL inline __m128i pair(FoldBy f) {
  return _mm_set_epi64x(static_cast<long long>(f.high), static_cast<long long>(f.low));
}

QUOBREL_PCLMUL inline __m128i load_128(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x carried forward by k's distance.
QUOBREL_PCLMUL inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Folds x, the sum of all that came before p, over the whole 16-byte blocks
// of p[0, n), moving p and n past them, and reduces what is left to the
// 32-bit register (not inverted).
QUOBREL_PCLMUL std::uint32_t fold_and_reduce(__m128i x, const unsigned char*& p, std::size_t& n) {
  const __m128i by_128 = pair(fold_128);
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, by_128), load_128(p));
  const __m128i low_32 = _mm_set_epi32(0, 0, 0, -1);
  // 128 bits to 96: the first 64 carried 64 bits on (x^(128 - 32)).
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, by_128, 0x10), _mm_srli_si128(x, 8));
  // 96 bits to 64: the first 32 carried 32 bits on.
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low_32), _mm_set_epi64x(0, fold_64), 0x00),
                    _mm_srli_si128(x, 4));
  // 64 bits to the 32-bit remainder: the quotient by mu, times P, taken away.
  const __m128i mu_p = _mm_set_epi64x(static_cast<long long>(barrett_mu), static_cast<long long>(barrett_p));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low_32), mu_p, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low_32), mu_p, 0x00);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(x, t), 4)));
}

// n >= folds_from. The register goes into the first four bytes; four
// blocks run side by side, each folded over the other three.
QUOBREL_PCLMUL std::uint32_t crc32_pclmul(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  __m128i x0 = _mm_xor_si128(load_128(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load_128(p + 16);
  __m128i x2 = load_128(p + 32);
  __m128i x3 = load_128(p + 48);
  p += 64;
  n -= 64;
  const __m128i by_4x128 = pair(fold_4x128);
  for (; n >= 64; p += 64, n -= 64) {
    x0 = _mm_xor_si128(fold(x0, by_4x128), load_128(p));
    x1 = _mm_xor_si128(fold(x1, by_4x128), load_128(p + 16));
    x2 = _mm_xor_si128(fold(x2, by_4x128), load_128(p + 32));
    x3 = _mm_xor_si128(fold(x3, by_4x128), load_128(p + 48));
  }
  const __m128i by_128 = pair(fold_128);
  __m128i x = _mm_xor_si128(fold(x0, by_128), x1);
  x = _mm_xor_si128(fold(x, by_128), x2);
  x = _mm_xor_si128(fold(x, by_128), x3);
  const std::uint32_t reg = fold_and_reduce(x, p, n);
  return zlib_crc32(~reg, p, n);
}

#if defined(QUOBREL_CRC_FOLDS_512)

QUOBREL_VPCLMUL_AVX512 inline __m512i load_512(const unsigned char* p) { return _mm512_loadu_si512(p); }

// The pair in each 128-bit lane.
QUOBREL_VPCLMUL_AVX512 inline __m512i pair_512(FoldBy f) {
  const long long low = static_cast<long long>(f.low), high = static_cast<long long>(f.high);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// x carried forward by k's distance, plus `then`.
QUOBREL_VPCLMUL_AVX512 inline __m512i fold_512_onto(__m512i x, __m512i k, __m512i then) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11),
                                   then, 0x96);
}

// n >= folds_512_from. As crc32_pclmul(), each register four blocks wide.
QUOBREL_VPCLMUL_AVX512 std::uint32_t crc32_vpclmul_avx512(std::uint32_t crc, const unsigned char* p,
                                                          std::size_t n) {
  __m512i z0 = _mm512_xor_si512(load_512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m512i z1 = load_512(p + 64);
  __m512i z2 = load_512(p + 128);
  __m512i z3 = load_512(p + 192);
  p += 256;
  n -= 256;
  const __m512i by_4x512 = pair_512(fold_4x512);
  for (; n >= 256; p += 256, n -= 256) {
    z0 = fold_512_onto(z0, by_4x512, load_512(p));
    z1 = fold_512_onto(z1, by_4x512, load_512(p + 64));
    z2 = fold_512_onto(z2, by_4x512, load_512(p + 128));
    z3 = fold_512_onto(z3, by_4x512, load_512(p + 192));
  }
  const __m512i by_512 = pair_512(fold_512);
  __m512i z = fold_512_onto(z0, by_512, z1);
  z = fold_512_onto(z, by_512, z2);
  z = fold_512_onto(z, by_512, z3);
  for (; n >= 64; p += 64, n -= 64) z = fold_512_onto(z, by_512, load_512(p));
  const __m128i by_128 = pair(fold_128);
  // The register's four blocks, through memory (GCC 12's lane extractions
  // warn of uninitialized values that are not).
  unsigned char lanes[64];
  _mm512_storeu_si512(lanes, z);
  __m128i x = _mm_xor_si128(fold(load_128(lanes), by_128), load_128(lanes + 16));
  x = _mm_xor_si128(fold(x, by_128), load_128(lanes + 32));
  x = _mm_xor_si128(fold(x, by_128), load_128(lanes + 48));
  // The upper halves of the vector registers are cleared before the SSE
  // code after this (zlib's, the rest of the process), which runs slowly
  // while they are in use. The empty asm has x made first, so that nothing
  // of 512 bits is alive across the clearing (the compiler would keep it in
  // zmm16-31, which vzeroupper leaves as they are).
  __asm__ volatile("" : "+x"(x));
  _mm256_zeroupper();
  const std::uint32_t reg = fold_and_reduce(x, p, n);
  return zlib_crc32(~reg, p, n);
}

#endif

#endif

}  // namespace

bool crc_kernel_runs(CrcKernel kernel) {
  switch (kernel) {
    case CrcKernel::zlib:
      return true;
#if defined(QUOBREL_CRC_FOLDS)
    case CrcKernel::pclmul:
      return __builtin_cpu_supports("pclmul");
    case CrcKernel::vpclmul_avx512:
#if defined(QUOBREL_CRC_FOLDS_512)
      // The library's check of AVX-512 also asks whether the system saves
      // the registers.
      return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
#else
      return false;
#endif
#else
    case CrcKernel::pclmul:
    case CrcKernel::vpclmul_avx512:
      return false;
#endif
  }
  return false;
}

CrcKernel fastest_crc_kernel() {
  if (crc_kernel_runs(CrcKernel::vpclmul_avx512)) return CrcKernel::vpclmul_avx512;
  if (crc_kernel_runs(CrcKernel::pclmul)) return CrcKernel::pclmul;
  return CrcKernel::zlib;
}

std::uint32_t crc32(std::uint32_t crc, const unsigned char* p, std::size_t n, CrcKernel kernel) {
#if defined(QUOBREL_CRC_FOLDS)
#if defined(QUOBREL_CRC_FOLDS_512)
  if (kernel == CrcKernel::vpclmul_avx512 && n >= folds_512_from) return crc32_vpclmul_avx512(crc, p, n);
#endif
  if (kernel != CrcKernel::zlib && n >= folds_from) return crc32_pclmul(crc, p, n);
#else
  (void)kernel;
#endif
  return zlib_crc32(crc, p, n);
}

}  // namespace quobrel
