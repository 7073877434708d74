// Test entry point into the plain C++ core, loaded into the test session
// beside the package: the dispersion kernel on its own.
#include <cstddef>

#include "core.h"

#define R_NO_REMAP
#include <Rinternals.h>

// split_elements: the size from which the kernel shares the pass among
// threads (0: always).
extern "C" SEXP harness_dispersion(SEXP x, SEXP n_trans, SEXP n_boot, SEXP split_elements) {
  const std::size_t rows = static_cast<std::size_t>(Rf_asInteger(n_trans));
  SEXP values = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows)));
  // A value the kernel forgets to write shows.
  for (std::size_t i = 0; i < rows; ++i) REAL(values)[i] = 12345.0;
  quobrel::dispersion(REAL(x), rows, static_cast<std::size_t>(Rf_asInteger(n_boot)), REAL(values),
                      static_cast<std::size_t>(Rf_asReal(split_elements)));
  UNPROTECT(1);
  return values;
}
