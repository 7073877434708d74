// The few rules every .Call routine follows with R.
//
// R raises errors by longjmp, which skips C++ destructors. So a routine does
// its work in C++ with owners for every stream and buffer, makes each R call
// that can jump through guard(), which turns the jump into an RJump
// exception, and lets run_call() raise the error or resume the jump once
// every C++ frame has unwound.
#ifndef QUOBREL_RHOST_H
#define QUOBREL_RHOST_H

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>

#include "core.h"

#define R_NO_REMAP
#include <R_ext/Visibility.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

namespace quobrel {

// An R call under guard() jumped; run_call() resumes the jump.
struct RJump {};

// What one .Call holds of R: its continuation token and how many
// protections it has taken.
struct RCall {
  SEXP token;
  int protected_count;
};

namespace detail {
template <class Fn>
SEXP invoke(void* fn) {
  return (*static_cast<Fn*>(fn))();
}
inline void on_jump(void* jump_buffer, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jump_buffer), 1);
}
}  // namespace detail

// Runs fn, which calls into R, so that a jump out of it becomes an RJump.
// fn must not own objects with destructors and must not throw.
template <class Fn>
SEXP guard(RCall& call, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  F* body = &fn;
  std::jmp_buf jump_buffer;
  if (setjmp(jump_buffer)) throw RJump{};
  return R_UnwindProtect(&detail::invoke<F>, const_cast<void*>(static_cast<const void*>(body)),
                         &detail::on_jump, &jump_buffer, call.token);
}

// A new protected vector; the protection is counted in `call`.
inline SEXP new_vector(RCall& call, SEXPTYPE type, R_xlen_t length) {
  SEXP x = guard(call, [&] { return Rf_protect(Rf_allocVector(type, length)); });
  ++call.protected_count;
  return x;
}

inline void check_interrupt(RCall& call) {
  guard(call, [] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

// The path in a routine's first argument, in the native encoding, with a
// leading ~ expanded as R expands it; fails unless it is one string that is
// not NA. Any other path is passed on as it stands, however long, so that
// the system says what it makes of it.
inline const char* path_arg(RCall& call, SEXP x) {
  if (!Rf_isString(x) || Rf_xlength(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
    fail("Filename must be a single character string");
  const char* path = nullptr;
  guard(call, [&] {
    path = Rf_translateChar(STRING_ELT(x, 0));
    if (path[0] == '~') {
      // R's expansion lives in a buffer of its own, which later R calls reuse.
      const char* home = R_ExpandFileName(path);
      char* copy = R_alloc(std::strlen(home) + 1, 1);
      std::strcpy(copy, home);
      path = copy;
    }
    return R_NilValue;
  });
  return path;
}

// The value of a one-element integer vector; fails with `message` otherwise.
inline int int_arg(SEXP x, const char* message) {
  if (TYPEOF(x) != INTSXP || Rf_xlength(x) != 1) fail("%s", message);
  return INTEGER(x)[0];
}

// A routine's value, and the warning (if any) to raise once all is released.
struct Finished {
  SEXP value;
  const char* warning;
};

// The .Call boundary: runs body(RCall&) -> Finished, then raises its failure,
// resumes R's jump, or raises its warning, with no C++ object left alive.
template <class Body>
SEXP run_call(Body&& body) {
  RCall call{Rf_protect(R_MakeUnwindCont()), 1};
  char message[8192];
  bool failed = false;
  bool jumped = false;
  Finished out{R_NilValue, nullptr};
  try {
    out = body(call);
  } catch (const RJump&) {
    jumped = true;
  } catch (const std::bad_alloc&) {
    failed = true;
    std::snprintf(message, sizeof message, "%s", "Memory allocation failed");
  } catch (const std::exception& e) {
    failed = true;
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (...) {
    failed = true;
    std::snprintf(message, sizeof message, "%s", "Unexpected internal error");
  }
  // R restores its protection stack as it unwinds.
  if (jumped) R_ContinueUnwind(call.token);
  if (failed) {
    Rf_unprotect(call.protected_count);
    Rf_error("%s", message);
  }
  if (out.warning != nullptr) Rf_warning("%s", out.warning);
  Rf_unprotect(call.protected_count);
  return out.value;
}

}  // namespace quobrel

#endif
