// The R side of both routines and their registration: R's arguments in, the
// readers' values out, each failure or warning raised once everything is
// released. The only file that calls R, through the rules of rhost.h.
#include <climits>
#include <vector>

#include <R_ext/Rdynload.h>

#include "core.h"
#include "rhost.h"

extern "C" {
attribute_visible SEXP calc_boot_row_vals(SEXP path, SEXP n_trans, SEXP n_boot, SEXP unused);
attribute_visible SEXP parse_trans_names(SEXP path);
attribute_visible void R_init_mypackage(DllInfo* dll);
}

namespace {

constexpr const char* bad_n_trans = "n_trans must be a single integer";
constexpr const char* bad_n_boot = "n_boot must be a single integer";
constexpr const char* surplus_warning = "Additional data exists in file after expected matrix data";
constexpr const char* bad_element = "Failed to create R character element";

// Names are made in blocks, with a chance to stop between them.
constexpr std::size_t names_per_block = 16384;

// The most threads a read may run on: options(quobrel.threads), when it is
// one whole number of at least 1 (the R functions bind it, for each read,
// to their share of the CPUs under the plan); anything else sets no limit
// but the CPUs the process may use.
std::size_t thread_limit_option(quobrel::RCall& call) {
  std::size_t limit = 0;
  quobrel::guard(call, [&] {
    const SEXP x = Rf_GetOption1(Rf_install("quobrel.threads"));
    double n = 0;
    if (Rf_xlength(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) n = INTEGER(x)[0];
    else if (Rf_xlength(x) == 1 && TYPEOF(x) == REALSXP) n = REAL(x)[0];
    if (n >= 1 && n <= 1048576 && n == static_cast<double>(static_cast<long>(n))) limit = static_cast<std::size_t>(n);
    return R_NilValue;
  });
  return limit;
}

class RReadHooks final : public quobrel::ReadHooks {
 public:
  explicit RReadHooks(quobrel::RCall& call) : call_(call) {}
  void between_pieces() override { quobrel::check_interrupt(call_); }

 private:
  quobrel::RCall& call_;
};

const R_CallMethodDef call_routines[] = {
    {"calc_boot_row_vals", reinterpret_cast<DL_FUNC>(&calc_boot_row_vals), 4},
    {"parse_trans_names", reinterpret_cast<DL_FUNC>(&parse_trans_names), 1},
    {nullptr, nullptr, 0},
};

}  // namespace

// The fourth argument may be any object and changes nothing.
extern "C" SEXP calc_boot_row_vals(SEXP path, SEXP n_trans_arg, SEXP n_boot_arg, SEXP /* unused */) {
  return quobrel::run_call([&](quobrel::RCall& call) {
    const char* file = quobrel::path_arg(call, path);
    const int n_trans = quobrel::int_arg(n_trans_arg, bad_n_trans);
    const int n_boot = quobrel::int_arg(n_boot_arg, bad_n_boot);
    const std::size_t threads = thread_limit_option(call);
    quobrel::matrix_elements(n_trans, n_boot);  // the dimensions, before anything is allocated
    SEXP values = quobrel::new_vector(call, REALSXP, static_cast<R_xlen_t>(n_trans));
    RReadHooks hooks(call);
    const bool surplus = quobrel::boot_row_vals(file, n_trans, n_boot, REAL(values), hooks, threads);
    return quobrel::Finished{values, surplus ? surplus_warning : nullptr};
  });
}

extern "C" SEXP parse_trans_names(SEXP path) {
  return quobrel::run_call([&](quobrel::RCall& call) {
    const char* file = quobrel::path_arg(call, path);
    RReadHooks hooks(call);
    const quobrel::NameContent content = quobrel::load_trans_names(file, hooks);
    SEXP names = quobrel::new_vector(call, STRSXP, static_cast<R_xlen_t>(content.count));
    std::vector<quobrel::NameSpan> block(names_per_block);
    std::size_t at = 0;
    std::size_t made = 0;
    while (const std::size_t n = quobrel::next_names(content.bytes.get(), content.size, at,
                                                     block.data(), block.size())) {
      if (n > content.count - made) quobrel::fail("%s", bad_element);
      for (std::size_t k = 0; k < n; ++k)
        if (block[k].length > INT_MAX) quobrel::fail("%s", bad_element);
      quobrel::guard(call, [&] {
        for (std::size_t k = 0; k < n; ++k)
          SET_STRING_ELT(names, static_cast<R_xlen_t>(made + k),
                         Rf_mkCharLenCE(block[k].first, static_cast<int>(block[k].length), CE_NATIVE));
        R_CheckUserInterrupt();
        return R_NilValue;
      });
      made += n;
    }
    if (made != content.count) quobrel::fail("%s", bad_element);
    return quobrel::Finished{names, nullptr};
  });
}

// Loading quobrel.so under its own name does not run this (R looks for
// R_init_quobrel), so the routines are then found by their exported names.
extern "C" void R_init_mypackage(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
