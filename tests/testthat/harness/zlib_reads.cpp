// Test entry point into zlib's reading as the package reads (input.h), and
// into zlib's own gzread on the same file, request by request: what each
// request returned, the CRC-32 of the bytes it brought, and the error state
// after it. Both run the same requests, so that the R side can hold the
// package's reading to zlib's on any file.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <zlib.h>

#include "input.h"

#define R_NO_REMAP
#include <Rinternals.h>

namespace {

struct NoHooks final : quobrel::ReadHooks {
  void between_pieces() override {}
};

// One line a request, "count TAB crc TAB failed TAB message", into
// out[0, room): the requests in turn, the last one again until the reading
// has returned 0 or less three times. Returns the bytes written, or room + 1
// when they did not fit.
template <class Read>
std::size_t requests_of(Read read, const int* requests, std::size_t n_requests, char* out,
                        std::size_t room) {
  std::vector<unsigned char> buffer(static_cast<std::size_t>(*std::max_element(requests, requests + n_requests)));
  std::size_t used = 0;
  int ends = 0;
  for (std::size_t i = 0; ends < 3; ++i) {
    const std::size_t want = static_cast<std::size_t>(requests[std::min(i, n_requests - 1)]);
    bool failed = false;
    std::string message;
    long long got;
    try {
      got = read(buffer.data(), want, failed, message);
    } catch (const std::exception& e) {
      got = -2;
      failed = true;
      message = e.what();
      ends = 3;
    }
    const unsigned long crc = got > 0 ? crc32(0, buffer.data(), static_cast<unsigned>(got)) : 0;
    const int n = std::snprintf(out + used, room - used, "%lld\t%lu\t%d\t%s\n", got, crc, failed ? 1 : 0,
                                message.c_str());
    if (n < 0 || static_cast<std::size_t>(n) >= room - used) return room + 1;
    used += static_cast<std::size_t>(n);
    if (got <= 0) ++ends;
  }
  return used;
}

std::size_t by_gzread(const char* path, unsigned buffer_bytes, const int* requests, std::size_t n,
                      char* out, std::size_t room) {
  gzFile stream = gzopen(path, "rb");
  if (stream == nullptr) return 0;
  gzbuffer(stream, buffer_bytes);
  const std::size_t used = requests_of(
      [&](unsigned char* into, std::size_t want, bool& failed, std::string& message) {
        const int got = gzread(stream, into, static_cast<unsigned>(want));
        int code = Z_OK;
        const char* text = gzerror(stream, &code);
        failed = code != Z_OK && code != Z_STREAM_END;
        message = text != nullptr ? text : "";
        return static_cast<long long>(got);
      },
      requests, n, out, room);
  gzclose(stream);
  return used;
}

std::size_t by_reader(const char* path, unsigned buffer_bytes, const int* requests, std::size_t n,
                      char* out, std::size_t room) {
  quobrel::InputFile input(path);
  if (!input.is_open()) return 0;
  NoHooks hooks;
  quobrel::ZlibReader reader(input, buffer_bytes, hooks);
  return requests_of(
      [&](unsigned char* into, std::size_t want, bool& failed, std::string& message) {
        const long long got = reader.read(into, want);
        failed = reader.failed();
        message = reader.message();
        return got;
      },
      requests, n, out, room);
}

}  // namespace

// path: the file; buffer: the input buffer's size (gzbuffer's); requests: the
// sizes asked for, in turn; zlib: TRUE for gzread. Returns list(text, used):
// the lines are text[1:used]; used is room + 1 when they did not fit.
extern "C" SEXP harness_zlib_reads(SEXP path, SEXP buffer, SEXP requests, SEXP zlib) {
  const std::size_t room = std::size_t{1} << 24;
  // Every R object first: no R call runs while the reading's objects live.
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP text = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(room));
  SET_VECTOR_ELT(result, 0, text);
  SEXP used = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(result, 1, used);
  const char* file = R_CHAR(STRING_ELT(path, 0));
  const unsigned buffer_bytes = static_cast<unsigned>(Rf_asInteger(buffer));
  const int* sizes = INTEGER(requests);
  const std::size_t n = static_cast<std::size_t>(XLENGTH(requests));
  char* out = reinterpret_cast<char*>(RAW(text));
  const bool gz = Rf_asLogical(zlib) == TRUE;
  REAL(used)[0] = static_cast<double>(gz ? by_gzread(file, buffer_bytes, sizes, n, out, room)
                                         : by_reader(file, buffer_bytes, sizes, n, out, room));
  UNPROTECT(1);
  return result;
}
