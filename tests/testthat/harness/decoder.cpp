// Test entry point into the package's deflate decoder, loaded into the test
// session beside the package: one stream decoded by the decoder with its
// bytes arriving whole and in pieces of each given size, and by zlib's
// inflate() with the same room for its output.
#include <cstddef>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "deflate_decode.h"

#define R_NO_REMAP
#include <Rinternals.h>

namespace {

// Hands out the stream `step` bytes at a time (all of it at once for 0).
struct Pieces final : quobrel::DecodeSource {
  Pieces(std::size_t size_, std::size_t step_) : size(size_), step(step_ == 0 ? size_ : step_) {}
  std::size_t size;
  std::size_t step;
  std::size_t first() const { return size < step ? size : step; }
  std::size_t more(std::size_t have, bool& last, std::size_t) override {
    const std::size_t now = have + step < size ? have + step : size;
    last = now == size;
    return now;
  }
  bool stopping(std::size_t, std::size_t) override { return false; }
};

SEXP raw_of(const unsigned char* bytes, std::size_t n) {
  SEXP r = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n));
  if (n > 0) std::memcpy(RAW(r), bytes, n);
  return r;
}

SEXP named_list(const char** names, int n) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int k = 0; k < n; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
  Rf_setAttrib(list, R_NamesSymbol, nm);
  UNPROTECT(2);
  return list;
}

}  // namespace

// zlib: list(ok, message, out, used); ours: for each step, list(verdict,
// out, end). `room` bytes of output for each; a byte written past the
// decoder's room shows as a changed guard.
extern "C" SEXP harness_decode(SEXP stream, SEXP room_, SEXP steps) {
  const unsigned char* data = RAW(stream);
  const std::size_t n = static_cast<std::size_t>(XLENGTH(stream));
  const std::size_t room = static_cast<std::size_t>(Rf_asReal(room_));
  static const char* outer[] = {"zlib", "ours"};
  SEXP result = PROTECT(named_list(outer, 2));

  std::vector<unsigned char> out(room + 1);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) Rf_error("inflateInit2 failed");
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(room);
  const int status = inflate(&z, Z_FINISH);
  static const char* zlib_names[] = {"ok", "message", "out", "used"};
  SEXP zr = PROTECT(named_list(zlib_names, 4));
  SET_VECTOR_ELT(zr, 0, Rf_ScalarLogical(status == Z_STREAM_END));
  SET_VECTOR_ELT(zr, 1, z.msg ? Rf_mkString(z.msg) : Rf_ScalarString(NA_STRING));
  SET_VECTOR_ELT(zr, 2, raw_of(out.data(), room - z.avail_out));
  SET_VECTOR_ELT(zr, 3, Rf_ScalarReal(static_cast<double>(n - z.avail_in)));
  inflateEnd(&z);
  SET_VECTOR_ELT(result, 0, zr);
  UNPROTECT(1);

  const R_xlen_t n_steps = XLENGTH(steps);
  SEXP ours = PROTECT(Rf_allocVector(VECSXP, n_steps));
  static const char* our_names[] = {"verdict", "out", "end"};
  static const char* verdicts[] = {"sound", "unsound", "stopped"};
  for (R_xlen_t k = 0; k < n_steps; ++k) {
    // The stream in a buffer of its own size and the output in one of
    // exactly `room` bytes and a guard, for the sanitizer build to see any
    // read or write past them.
    std::vector<unsigned char> in(data, data + n);
    std::vector<unsigned char> got(room + 1, 0xa5);
    Pieces pieces(n, static_cast<std::size_t>(INTEGER(steps)[k]));
    const quobrel::DecodeEnd end = quobrel::decode_deflate(in.data(), 0, pieces.first(), pieces, got.data(), room);
    SEXP one = PROTECT(named_list(our_names, 3));
    const char* verdict = got[room] != 0xa5 ? "wrote past its room" : verdicts[end.verdict];
    SET_VECTOR_ELT(one, 0, Rf_mkString(verdict));
    SET_VECTOR_ELT(one, 1, end.verdict == quobrel::DecodeEnd::sound
                               ? raw_of(got.data(), static_cast<std::size_t>(end.content))
                               : raw_of(nullptr, 0));
    SET_VECTOR_ELT(one, 2, Rf_ScalarReal(static_cast<double>(end.end)));
    SET_VECTOR_ELT(ours, k, one);
    UNPROTECT(1);
  }
  SET_VECTOR_ELT(result, 1, ours);
  UNPROTECT(2);
  return result;
}

// The decoder's table for a code of `lengths` as a literal/length code or,
// with `distances` true, a distance code: c(entries filled, entries held).
extern "C" SEXP harness_table_fill(SEXP lengths, SEXP distances) {
  const R_xlen_t n = XLENGTH(lengths);
  std::vector<std::uint8_t> length(static_cast<std::size_t>(n));
  for (R_xlen_t k = 0; k < n; ++k) length[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(INTEGER(lengths)[k]);
  const quobrel::TableFill fill = quobrel::deflate_table_fill(length.data(), static_cast<unsigned>(n), Rf_asLogical(distances) == TRUE);
  SEXP r = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(r)[0] = static_cast<double>(fill.filled);
  REAL(r)[1] = static_cast<double>(fill.capacity);
  UNPROTECT(1);
  return r;
}
