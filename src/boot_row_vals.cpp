// Bootstrap dispersion: reads a bootstrap matrix file (raw little-endian
// doubles, one replicate after another, plain or gzip) and gives each
// transcript the sum of squared deviations from its mean, divided by the mean.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "core.h"

namespace quobrel {

namespace {

// Largest single request to zlib.
constexpr std::size_t piece_bytes = std::size_t{1} << 20;

// zlib's input buffer: 128 KiB measured about 5% faster than the 8 KiB
// default on gzip input; 256 KiB and 1 MiB gained nothing more.
constexpr unsigned gz_buffer_bytes = 1u << 17;

// Transcripts per block of the deviation pass: their means and accumulators
// stay in L1 while every replicate goes by, and a block of 100 replicates
// stays in L2 between its sum and its deviations.
constexpr std::size_t block_rows = 512;

// Adds elements [from, to) of the replicate-major matrix x into the running
// per-transcript sums. `row` is the transcript of element `from`; elements
// arrive in order, so each sum still grows in replicate order.
void add_to_sums(const double* x, std::size_t from, std::size_t to, std::size_t n_trans,
                 std::size_t& row, double* sums) {
  while (from < to) {
    const std::size_t len = std::min(to - from, n_trans - row);
    const double* src = x + from;
    double* dst = sums + row;
    for (std::size_t j = 0; j < len; ++j) dst[j] += src[j];
    from += len;
    row += len;
    if (row == n_trans) row = 0;
  }
}

// Turns per-transcript sums into dispersion values, in place. With
// `have_sums` false, `values` holds zeros and each block's sums are taken
// first, while the block is still in cache. Each transcript's values are
// added in replicate order either way.
void dispersion_rows(const double* x, std::size_t n_trans, std::size_t n_boot, double* values,
                     bool have_sums, std::size_t row_begin, std::size_t row_end) {
  const double replicates = static_cast<double>(n_boot);
  const double tiny = std::numeric_limits<double>::epsilon();
  double q[block_rows];
  for (std::size_t first = row_begin; first < row_end; first += block_rows) {
    const std::size_t rows = std::min(block_rows, row_end - first);
    double* mean = values + first;
    if (!have_sums) {
      for (std::size_t b = 0; b < n_boot; ++b) {
        const double* col = x + b * n_trans + first;
        for (std::size_t i = 0; i < rows; ++i) mean[i] = mean[i] + col[i];
      }
    }
    for (std::size_t i = 0; i < rows; ++i) {
      mean[i] = mean[i] / replicates;
      q[i] = 0.0;
    }
    for (std::size_t b = 0; b < n_boot; ++b) {
      const double* col = x + b * n_trans + first;
      for (std::size_t i = 0; i < rows; ++i) {
        const double d = col[i] - mean[i];
        q[i] = q[i] + d * d;
      }
    }
    for (std::size_t i = 0; i < rows; ++i)
      mean[i] = std::fabs(mean[i]) < tiny ? 0.0 : q[i] / mean[i];
  }
}

// Large matrices are split in two halves of transcripts, the second on its
// own thread. Each transcript is still summed by one thread in replicate
// order, so the bits do not depend on the split.
void dispersion(const double* x, std::size_t n_trans, std::size_t n_boot, double* values,
                bool have_sums) {
  const std::size_t half = (n_trans / 2 + block_rows - 1) / block_rows * block_rows;
  if (n_trans * n_boot >= (std::size_t{1} << 22) && half < n_trans &&
      std::thread::hardware_concurrency() > 1) {
    try {
      std::thread second(dispersion_rows, x, n_trans, n_boot, values, have_sums, half, n_trans);
      dispersion_rows(x, n_trans, n_boot, values, have_sums, 0, half);
      second.join();
      return;
    } catch (const std::system_error&) {
      // No thread to spare: one does it all.
    }
  }
  dispersion_rows(x, n_trans, n_boot, values, have_sums, 0, n_trans);
}

// The zlib road: reads `need` bytes in pieces, summing each piece as it
// arrives, then looks one byte past them. Returns true if that byte exists.
bool read_through_zlib(gzFile stream, double* x, std::size_t need, std::size_t n_trans,
                       double* sums, MatrixHost& host) {
  gzbuffer(stream, gz_buffer_bytes);
  char* bytes = reinterpret_cast<char*>(x);
  std::size_t done = 0;
  std::size_t summed = 0;
  std::size_t row = 0;
  int code = Z_OK;
  while (done < need) {
    const unsigned want = static_cast<unsigned>(std::min(need - done, piece_bytes));
    const int got = gzread(stream, bytes + done, want);
    if (got < 0) fail("Error reading from file: %s", gzerror(stream, &code));
    if (got == 0) fail("Incomplete read: expected %zu bytes, got %zu", need, done);
    done += static_cast<std::size_t>(got);
    // Sum what has arrived while it is still in cache.
    const std::size_t ready = done / sizeof(double);
    add_to_sums(x, summed, ready, n_trans, row, sums);
    summed = ready;
    if (done < need) host.between_pieces();
  }

  // One byte more tells whether the file holds more than the matrix. Damage
  // zlib finds only now (a bad check value at the end) still spoils the data.
  char scratch;
  const int extra = gzread(stream, &scratch, 1);
  if (extra < 0) fail("Error reading from file: %s", gzerror(stream, &code));
  return extra > 0;
}

#if defined(QUOBREL_HAVE_LIBDEFLATE)
// The fast road for the common case: the file is nothing but complete gzip
// members whose content is exactly `need` bytes, decoded straight into the
// matrix. Anything else (plain content, a cut, damaged or longer member,
// bytes after the last one) returns false, and the caller reads the file
// again through zlib.
bool decode_whole_members(const char* path, unsigned char* out, std::size_t need,
                          MatrixHost& host) {
  const auto poll = [&host] { host.between_pieces(); };
  const GzipImage image = load_gzip_image(path, poll);
  if (image.size == 0) return false;
  std::size_t produced = 0;
  return inflate_members(image, out, need, produced, poll) == Inflated::done && produced == need;
}
#endif

}  // namespace

std::size_t matrix_elements(int n_trans, int n_boot) {
  if (n_trans <= 1) fail("Invalid number of transcripts: n_trans=%d", n_trans);
  if (n_boot <= 1) fail("Invalid number of bootstraps:  n_boot=%d", n_boot);
  // 8 bytes a value must still fit a 64-bit byte count.
  const double product = static_cast<double>(n_trans) * static_cast<double>(n_boot);
  if (product > 2305843009213693952.0) fail("Memory size overflow");
  return static_cast<std::size_t>(n_trans) * static_cast<std::size_t>(n_boot);
}

bool boot_row_vals(const char* path, int n_trans_arg, int n_boot_arg, MatrixHost& host,
                   bool fast_gzip) {
  const std::size_t count = matrix_elements(n_trans_arg, n_boot_arg);
  const std::size_t n_trans = static_cast<std::size_t>(n_trans_arg);
  const std::size_t n_boot = static_cast<std::size_t>(n_boot_arg);
  const std::size_t need = count * sizeof(double);

  double* values = host.result(n_trans);
  std::fill_n(values, n_trans, 0.0);

  errno = 0;
  GzStream stream(gzopen(path, "rb"));
  if (!stream) fail("Failed to open file '%s': %s", path, std::strerror(errno));

  double* x = host.matrix(count);
  advise_huge_pages(x, need);
  bool surplus = false;
  bool decoded = false;
#if defined(QUOBREL_HAVE_LIBDEFLATE)
  if (fast_gzip) decoded = decode_whole_members(path, reinterpret_cast<unsigned char*>(x), need, host);
#else
  (void)fast_gzip;
#endif
  if (!decoded) surplus = read_through_zlib(stream.get(), x, need, n_trans, values, host);
  stream.reset();

  dispersion(x, n_trans, n_boot, values, !decoded);
  return surplus;
}

}  // namespace quobrel

// ---- R glue -----------------------------------------------------------------
#ifndef QUOBREL_CORE_ONLY
#include "rhost.h"

namespace {

class RMatrixHost final : public quobrel::MatrixHost {
 public:
  explicit RMatrixHost(quobrel::RCall& call) : call_(call) {}
  double* result(std::size_t n_trans) override {
    value_ = quobrel::new_vector(call_, REALSXP, static_cast<R_xlen_t>(n_trans));
    return REAL(value_);
  }
  double* matrix(std::size_t count) override {
    return REAL(quobrel::new_vector(call_, REALSXP, static_cast<R_xlen_t>(count)));
  }
  void between_pieces() override { quobrel::check_interrupt(call_); }
  SEXP value() const { return value_; }

 private:
  quobrel::RCall& call_;
  SEXP value_ = R_NilValue;
};

}  // namespace

extern "C" SEXP calc_boot_row_vals(SEXP path, SEXP n_trans, SEXP n_boot, SEXP /* unused */) {
  const char* file = quobrel::path_arg(path);
  if (file == nullptr) Rf_error("Filename must be a single character string");
  if (!quobrel::is_single_int(n_trans)) Rf_error("n_trans must be a single integer");
  if (!quobrel::is_single_int(n_boot)) Rf_error("n_boot must be a single integer");
  const int rows = INTEGER(n_trans)[0];
  const int replicates = INTEGER(n_boot)[0];
  return quobrel::run_call([&](quobrel::RCall& call) {
    RMatrixHost host(call);
    const bool surplus = quobrel::boot_row_vals(file, rows, replicates, host);
    return quobrel::Finished{
        host.value(), surplus ? "Additional data exists in file after expected matrix data" : nullptr};
  });
}
#endif
