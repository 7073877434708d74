// Test entry point into the plain C++ core, loaded into the test session
// beside the package: the dispersion kernel on its own.
#include <cstddef>

#include "dispersion.h"

#define R_NO_REMAP
#include <Rinternals.h>

// threads: how many the kernel may share the pass among.
extern "C" SEXP harness_dispersion(SEXP x, SEXP n_trans, SEXP n_boot, SEXP threads) {
  const std::size_t rows = static_cast<std::size_t>(Rf_asInteger(n_trans));
  SEXP values = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows)));
  // A value the kernel forgets to write shows.
  for (std::size_t i = 0; i < rows; ++i) REAL(values)[i] = 12345.0;
  quobrel::dispersion(REAL(x), rows, static_cast<std::size_t>(Rf_asInteger(n_boot)), REAL(values),
                      static_cast<std::size_t>(Rf_asInteger(threads)));
  UNPROTECT(1);
  return values;
}
