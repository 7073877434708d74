// Test entry point into the package's CRC-32, loaded into the test session
// beside the package: each kernel this CPU runs, on stretches of a buffer
// taken in two pieces, against zlib's crc32() on the stretch at once.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <zlib.h>

#include "crc32.h"

#define R_NO_REMAP
#include <Rinternals.h>

namespace {

using quobrel::CrcKernel;

struct Named {
  const char* name;
  CrcKernel kernel;
};
const Named kernels[] = {{"zlib", CrcKernel::zlib},
                         {"pclmul", CrcKernel::pclmul},
                         {"vpclmul_avx512", CrcKernel::vpclmul_avx512}};

}  // namespace

// The names of the kernels this CPU runs, the fastest first.
extern "C" SEXP harness_crc_kernels() {
  int n = 0;
  for (const Named& k : kernels) n += quobrel::crc_kernel_runs(k.kernel);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  int at = n;
  for (const Named& k : kernels) {
    if (quobrel::crc_kernel_runs(k.kernel)) SET_STRING_ELT(names, --at, Rf_mkChar(k.name));
  }
  for (const Named& k : kernels) {
    if (k.kernel == quobrel::fastest_crc_kernel() && std::strcmp(CHAR(STRING_ELT(names, 0)), k.name) != 0)
      Rf_error("the fastest kernel is not the widest this CPU runs");
  }
  UNPROTECT(1);
  return names;
}

// For each case i, the stretch data[offset[i], offset[i] + length[i]) from
// start[i]: zlib's CRC-32 of it at once, and the kernel's of its first
// split[i] bytes continued over the rest, as doubles. The caller keeps each
// stretch within data and each split within its stretch.
extern "C" SEXP harness_crc32(SEXP data, SEXP offset, SEXP length, SEXP start, SEXP split, SEXP kernel) {
  const char* name = CHAR(STRING_ELT(kernel, 0));
  const Named* chosen = nullptr;
  for (const Named& k : kernels) {
    if (std::strcmp(k.name, name) == 0) chosen = &k;
  }
  if (chosen == nullptr || !quobrel::crc_kernel_runs(chosen->kernel)) Rf_error("no such kernel runs here");
  const R_xlen_t n = XLENGTH(offset);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP zlib = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP ours = PROTECT(Rf_allocVector(REALSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const unsigned char* p = RAW(data) + static_cast<std::size_t>(REAL(offset)[i]);
    const std::size_t bytes = static_cast<std::size_t>(REAL(length)[i]);
    const std::size_t first = static_cast<std::size_t>(REAL(split)[i]);
    const std::uint32_t from = static_cast<std::uint32_t>(REAL(start)[i]);
    REAL(zlib)[i] = static_cast<double>(crc32(from, p, static_cast<uInt>(bytes)));
    const std::uint32_t head = quobrel::crc32(from, p, first, chosen->kernel);
    REAL(ours)[i] = static_cast<double>(quobrel::crc32(head, p + first, bytes - first, chosen->kernel));
  }
  SET_VECTOR_ELT(result, 0, zlib);
  SET_VECTOR_ELT(result, 1, ours);
  UNPROTECT(3);
  return result;
}
