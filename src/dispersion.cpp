// The dispersion pass: block by block over the transcripts, shared among a
// few threads.
#include "dispersion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace quobrel {

namespace {

// Transcripts per block: their means and accumulators stay in L1 while
// every replicate goes by, and a block of 100 replicates stays in L2 between
// its sums and its deviations.
constexpr std::size_t block_rows = 512;

// At most this many threads share the pass over a large matrix: the pass
// reads memory once, and more threads than this gained nothing on it.
constexpr std::size_t most_parts = 4;

// Below this many values a thread costs more than it saves.
constexpr std::size_t shared_elements = std::size_t{1} << 22;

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

}  // namespace

std::size_t dispersion_threads(std::size_t n_trans, std::size_t n_boot, std::size_t cpus) {
  if (n_trans * n_boot < shared_elements) return 1;
  return std::max<std::size_t>(1, std::min(most_parts, cpus));
}

void dispersion(const double* x, std::size_t n_trans, std::size_t n_boot, double* values,
                std::size_t threads) {
  // The parts meet at block boundaries; each transcript is still summed by
  // one thread in replicate order, so the bits do not depend on the split.
  const std::size_t blocks = (n_trans + block_rows - 1) / block_rows;
  const std::size_t parts = std::min({most_parts, blocks, threads});
  if (parts <= 1) {
    dispersion_rows(x, n_trans, n_boot, values, 0, n_trans);
    return;
  }
  const std::size_t per_part = (blocks + parts - 1) / parts * block_rows;
  std::thread others[most_parts - 1];
  std::size_t started = 0;
  try {
    for (std::size_t k = 1; k < parts && k * per_part < n_trans; ++k, ++started)
      others[k - 1] = std::thread(RowPart{x, n_trans, n_boot, values, k * per_part,
                                          std::min(n_trans, (k + 1) * per_part)});
  } catch (...) {
    // No thread to spare: this one takes the parts not started.
  }
  dispersion_rows(x, n_trans, n_boot, values, 0, std::min(n_trans, per_part));
  for (std::size_t k = 0; k < started; ++k) others[k].join();
  const std::size_t done = (started + 1) * per_part;
  if (done < n_trans) dispersion_rows(x, n_trans, n_boot, values, done, n_trans);
}

}  // namespace quobrel
