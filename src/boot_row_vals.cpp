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
#include "input.h"
#include "whole_members.h"

namespace quobrel {

namespace {

// ---- What the reader reports --------------------------------------------

[[noreturn]] void fail_to_open(const char* path) {
  fail("Failed to open file '%s': %s", path, std::strerror(errno));
}
[[noreturn]] void fail_to_read(const std::string& why) {
  fail("Error reading from file: %s", why.c_str());
}
[[noreturn]] void fail_short(std::size_t need, std::size_t got) {
  fail("Incomplete read: expected %zu bytes, got %zu", need, got);
}
[[noreturn]] void fail_to_allocate(double bytes) {
  if (bytes >= 1073741824.0) fail("cannot allocate a bootstrap matrix of %.1f Gb", bytes / 1073741824.0);
  fail("cannot allocate a bootstrap matrix of %.1f Mb", bytes / 1048576.0);
}

// ---- Reading ----------------------------------------------------------------

// Largest single request to zlib.
constexpr std::size_t piece_bytes = std::size_t{1} << 20;

// zlib's input buffer: 128 KiB measured about 5% faster than the 8 KiB
// default on gzip input; 256 KiB and 1 MiB gained nothing more.
constexpr unsigned gz_buffer_bytes = 1u << 17;

// The matrix is held outside R's heap, so that asking for it never sets off
// a garbage collection, and handed back to the system as soon as the values
// are made.
PageBuffer new_matrix(std::size_t count) {
  PageBuffer matrix(count * sizeof(double));
  if (!matrix) fail_to_allocate(static_cast<double>(count) * sizeof(double));
  return matrix;
}

// The fast road for the common case: a regular file of nothing but complete
// gzip members whose content is exactly `need` bytes, decoded straight into
// the matrix. Anything else (plain content, a cut, damaged or longer member)
// returns false, and the caller reads the file through zlib from its start.
bool read_whole_members(const InputFile& input, unsigned char* out, std::size_t need,
                        ReadHooks& hooks) {
  if (!whole_members_built_in) return false;
  // Stored blocks and member headers add little to the content; a longer
  // file holds something else as well, and zlib reads it without a copy.
  const FileBytes file =
      read_gzip_file(input, need + need / 64 + (std::uint64_t{1} << 20), hooks);
  if (!file) return false;
  std::size_t produced = 0;
  return inflate_whole_members(file, out, need, produced, hooks) && produced == need;
}

// The zlib road: reads `need` bytes in pieces, then looks one byte past
// them. Returns true if that byte exists.
bool read_through_zlib(InputFile& input, char* bytes, std::size_t need, ReadHooks& hooks) {
  const GzStream stream = input.to_zlib();
  if (!stream) fail_to_open(input.path());
  gzbuffer(stream.get(), gz_buffer_bytes);
  std::size_t done = 0;
  while (done < need) {
    const unsigned want = static_cast<unsigned>(std::min(need - done, piece_bytes));
    const int got = gzread(stream.get(), bytes + done, want);
    if (got < 0) fail_to_read(input.zlib_message(stream.get()));
    if (got == 0) fail_short(need, done);
    done += static_cast<std::size_t>(got);
    if (done < need) hooks.between_pieces();
  }
  // One byte more tells whether the file holds more than the matrix. Damage
  // zlib finds only now (a bad check value at the end) still spoils the data.
  char scratch;
  const int extra = gzread(stream.get(), &scratch, 1);
  if (extra < 0) fail_to_read(input.zlib_message(stream.get()));
  return extra > 0;
}

// ---- The statistic --------------------------------------------------------

// Transcripts per block: their means and accumulators stay in L1 while
// every replicate goes by, and a block of 100 replicates stays in L2 between
// its sums and its deviations.
constexpr std::size_t block_rows = 512;

// Rows [row_begin, row_end) of the statistic, block by block: each block's
// sums are taken first, then its deviations while the block is still in
// cache.
void dispersion_rows(const double* x, std::size_t n_trans, std::size_t n_boot, double* values,
                     std::size_t row_begin, std::size_t row_end) {
  const double replicates = static_cast<double>(n_boot);
  const double tiny = std::numeric_limits<double>::epsilon();
  double q[block_rows];
  for (std::size_t first = row_begin; first < row_end; first += block_rows) {
    const std::size_t rows = std::min(block_rows, row_end - first);
    double* mean = values + first;
    for (std::size_t i = 0; i < rows; ++i) mean[i] = 0.0;
    for (std::size_t b = 0; b < n_boot; ++b) {
      const double* col = x + b * n_trans + first;
      for (std::size_t i = 0; i < rows; ++i) mean[i] = mean[i] + col[i];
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

// Rows [row_begin, row_end) on a thread of their own. A type of this file's
// own, so that nothing of the thread it runs on is exported from the shared
// object.
struct RowPart {
  const double* x;
  std::size_t n_trans;
  std::size_t n_boot;
  double* values;
  std::size_t row_begin;
  std::size_t row_end;
  void operator()() const { dispersion_rows(x, n_trans, n_boot, values, row_begin, row_end); }
};

// At most this many threads share the pass over a large matrix: the pass
// reads memory once, and more threads than this gained nothing on it.
constexpr std::size_t most_parts = 4;

// Below this many values a thread costs more than it saves.
constexpr std::size_t shared_elements = std::size_t{1} << 22;

}  // namespace

std::size_t dispersion_threads(std::size_t n_trans, std::size_t n_boot) {
  if (n_trans * n_boot < shared_elements) return 1;
  return std::max<std::size_t>(1, std::min<std::size_t>(most_parts, std::thread::hardware_concurrency()));
}

void dispersion(const double* x, std::size_t n_trans, std::size_t n_boot, double* values,
                std::size_t threads) {
  // The parts meet at block boundaries; each transcript is still summed by
  // one thread in replicate order, so the bits do not depend on the split.
  const std::size_t blocks = (n_trans + block_rows - 1) / block_rows;
  const std::size_t parts = std::min<std::size_t>({most_parts, blocks, threads});
  if (parts > 1) {
    const std::size_t per_part = (blocks + parts - 1) / parts * block_rows;
    std::thread others[most_parts - 1];
    std::size_t started = 0;
    try {
      for (std::size_t k = 1; k < parts && k * per_part < n_trans; ++k, ++started)
        others[k - 1] = std::thread(RowPart{x, n_trans, n_boot, values, k * per_part,
                                            std::min(n_trans, (k + 1) * per_part)});
    } catch (const std::system_error&) {
      // No thread to spare: this one takes the parts not started.
    }
    dispersion_rows(x, n_trans, n_boot, values, 0, per_part);
    for (std::size_t k = 0; k < started; ++k) others[k].join();
    const std::size_t done = (started + 1) * per_part;
    if (done < n_trans) dispersion_rows(x, n_trans, n_boot, values, done, n_trans);
    return;
  }
  dispersion_rows(x, n_trans, n_boot, values, 0, n_trans);
}

std::size_t matrix_elements(int n_trans, int n_boot) {
  if (n_trans <= 1) fail("Invalid number of transcripts: n_trans=%d", n_trans);
  if (n_boot <= 1) fail("Invalid number of bootstraps:  n_boot=%d", n_boot);
  // 8 bytes a value must still fit a 64-bit byte count.
  const double product = static_cast<double>(n_trans) * static_cast<double>(n_boot);
  if (product > 2305843009213693952.0) fail("Memory size overflow");
  return static_cast<std::size_t>(n_trans) * static_cast<std::size_t>(n_boot);
}

bool boot_row_vals(const char* path, int n_trans_arg, int n_boot_arg, MatrixHost& host) {
  const std::size_t count = matrix_elements(n_trans_arg, n_boot_arg);
  const std::size_t n_trans = static_cast<std::size_t>(n_trans_arg);
  const std::size_t n_boot = static_cast<std::size_t>(n_boot_arg);
  const std::size_t need = count * sizeof(double);

  double* values = host.result(n_trans);
  InputFile input(path);
  if (!input.is_open()) fail_to_open(path);

  const PageBuffer matrix = new_matrix(count);
  bool surplus = false;
  if (!read_whole_members(input, matrix.data(), need, host))
    surplus = read_through_zlib(input, reinterpret_cast<char*>(matrix.data()), need, host);

  dispersion(reinterpret_cast<const double*>(matrix.data()), n_trans, n_boot, values,
             dispersion_threads(n_trans, n_boot));
  return surplus;
}

}  // namespace quobrel

