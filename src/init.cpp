// Registration of the .Call routines.
#include <R_ext/Rdynload.h>

#include "rhost.h"

namespace {

const R_CallMethodDef call_routines[] = {
    {"calc_boot_row_vals", reinterpret_cast<DL_FUNC>(&calc_boot_row_vals), 4},
    {"parse_trans_names", reinterpret_cast<DL_FUNC>(&parse_trans_names), 1},
    {nullptr, nullptr, 0},
};

}  // namespace

// Loading quobrel.so under its own name does not run this (R looks for
// R_init_quobrel), so the routines are then found by their exported names.
extern "C" attribute_visible void R_init_mypackage(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
