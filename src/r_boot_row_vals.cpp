// The .Call glue of calc_boot_row_vals: R's arguments in, the reader's
// values out, its failure or warning raised once everything is released.
#include "core.h"
#include "rhost.h"

namespace {

// Runs the matrix reader for R inside run_call. The arguments are converted first, then the reader
// calls back into a host object that allocates the result as an R vector and checks for a user
// interrupt between pieces. The vector and an optional warning go back together.
constexpr const char* bad_n_trans = "n_trans must be a single integer";
constexpr const char* bad_n_boot = "n_boot must be a single integer";
constexpr const char* surplus_warning = "Additional data exists in file after expected matrix data";

class RMatrixHost final : public quobrel::MatrixHost {
 public:
  explicit RMatrixHost(quobrel::RCall& call) : call_(call) {}
  double* result(std::size_t n_trans) override {
    value_ = quobrel::new_vector(call_, REALSXP, static_cast<R_xlen_t>(n_trans));
    return REAL(value_);
  }
  void between_pieces() override { quobrel::check_interrupt(call_); }
  SEXP value() const { return value_; }

 private:
  quobrel::RCall& call_;
  SEXP value_ = R_NilValue;
};

}  // namespace

// The fourth argument is ignored but has to stay, as init.cpp registers the routine with four.
extern "C" SEXP calc_boot_row_vals(SEXP path, SEXP n_trans_arg, SEXP n_boot_arg, SEXP /* unused */) {
  return quobrel::run_call([&](quobrel::RCall& call) {
    const char* file = quobrel::path_arg(call, path);
    const int n_trans = quobrel::int_arg(n_trans_arg, bad_n_trans);
    const int n_boot = quobrel::int_arg(n_boot_arg, bad_n_boot);
    RMatrixHost host(call);
    const bool surplus = quobrel::boot_row_vals(file, n_trans, n_boot, host);
    // The value is still R_NilValue if the reader never asked for a result.
    return quobrel::Finished{host.value(), surplus ? surplus_warning : nullptr};
  });
}
