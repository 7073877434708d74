// Test entry points into the plain C++ core, loaded into the test session
// beside the package: the dispersion kernel on its own, and both readers
// with a file that is cut short right after it has been mapped.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "core.h"

#define R_NO_REMAP
#include <Rinternals.h>

namespace {

// Cuts the file to `keep` bytes once the reader has mapped it.
struct Cutter {
  const char* path;
  double keep;
  bool mapped = false;
  void cut() {
    mapped = true;
    if (::truncate(path, static_cast<off_t>(keep)) != 0) std::abort();
  }
};

class CuttingMatrixHost final : public quobrel::MatrixHost {
 public:
  explicit CuttingMatrixHost(Cutter& cutter) : cutter_(cutter) {}
  double* result(std::size_t n_trans) override {
    values.assign(n_trans, 0.0);
    return values.data();
  }
  void between_pieces() override {}
  void after_mapping() override { cutter_.cut(); }
  std::vector<double> values;

 private:
  Cutter& cutter_;
};

class CuttingHooks final : public quobrel::ReadHooks {
 public:
  explicit CuttingHooks(Cutter& cutter) : cutter_(cutter) {}
  void between_pieces() override {}
  void after_mapping() override { cutter_.cut(); }

 private:
  Cutter& cutter_;
};

// What the process had for bus errors, segmentation faults and its
// alternate signal stack.
struct SignalState {
  struct sigaction bus;
  struct sigaction segv;
  stack_t stack;
  SignalState() {
    sigaction(SIGBUS, nullptr, &bus);
    sigaction(SIGSEGV, nullptr, &segv);
    sigaltstack(nullptr, &stack);
  }
  bool same_as(const SignalState& o) const {
    return bus.sa_sigaction == o.bus.sa_sigaction && bus.sa_flags == o.bus.sa_flags &&
           segv.sa_sigaction == o.segv.sa_sigaction && segv.sa_flags == o.segv.sa_flags &&
           stack.ss_sp == o.stack.ss_sp && stack.ss_size == o.stack.ss_size &&
           (stack.ss_flags & SS_DISABLE) == (o.stack.ss_flags & SS_DISABLE);
  }
};

// list(value, error, mapped, signals_restored)
SEXP outcome(SEXP value, const std::string& error, bool mapped, bool restored) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, error.empty() ? R_NilValue : Rf_mkString(error.c_str()));
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(mapped));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(restored));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* labels[] = {"value", "error", "mapped", "signals_restored"};
  for (int i = 0; i < 4; ++i) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

}  // namespace

// split_elements: the kernel's threshold for its second thread (0: always).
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

namespace {

// How one read of a file cut right after mapping ended.
struct CutRead {
  std::string error;
  bool mapped = false;
  bool restored = false;
};

// Runs read(cutter) and records its failure, whether the file was mapped,
// and whether the signal state came back as it was.
template <class Read>
CutRead read_cut(const char* path, double keep, Read&& read) {
  CutRead out;
  Cutter cutter{path, keep};
  const SignalState before;
  try {
    read(cutter);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.restored = SignalState().same_as(before);
  out.mapped = cutter.mapped;
  return out;
}

}  // namespace

extern "C" SEXP harness_boot_cut_after_mapping(SEXP path, SEXP n_trans, SEXP n_boot, SEXP keep) {
  std::vector<double> values;
  const CutRead r = read_cut(R_CHAR(STRING_ELT(path, 0)), Rf_asReal(keep), [&](Cutter& cutter) {
    CuttingMatrixHost host(cutter);
    quobrel::boot_row_vals(cutter.path, Rf_asInteger(n_trans), Rf_asInteger(n_boot), host);
    values = host.values;
  });
  SEXP value = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size())));
  if (!values.empty()) std::memcpy(REAL(value), values.data(), values.size() * sizeof(double));
  SEXP out = outcome(value, r.error, r.mapped, r.restored);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP harness_names_cut_after_mapping(SEXP path, SEXP keep) {
  std::size_t count = 0;
  const CutRead r = read_cut(R_CHAR(STRING_ELT(path, 0)), Rf_asReal(keep), [&](Cutter& cutter) {
    CuttingHooks hooks(cutter);
    count = quobrel::load_trans_names(cutter.path, hooks).count;
  });
  return outcome(Rf_ScalarReal(static_cast<double>(count)), r.error, r.mapped, r.restored);
}
