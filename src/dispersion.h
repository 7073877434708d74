// The statistic on a matrix in memory: raw pointers and sizes, nothing of
// files or of R, so that it can be tested on its own over many shapes.
#ifndef QUOBREL_DISPERSION_H
#define QUOBREL_DISPERSION_H

#include <cstddef>

namespace quobrel {

// The dispersion of each transcript of the n_trans x n_boot matrix x, stored
// replicate after replicate: values[i] is the sum of squared deviations of
// x[b * n_trans + i] from their mean, over the mean (0 where the mean's
// magnitude is below 2^-52). Sums run in replicate order, every operation
// rounded on its own. The transcripts are shared among up to `threads`
// threads, this one included, in runs of whole blocks; the bits are the same
// however many. A thread that cannot be started leaves its share to this one.
void dispersion(const double* x, std::size_t n_trans, std::size_t n_boot, double* values,
                std::size_t threads);

// How many threads the pass over an n_trans x n_boot matrix is worth when
// `cpus` may run: one below 4 million values, otherwise up to four.
std::size_t dispersion_threads(std::size_t n_trans, std::size_t n_boot, std::size_t cpus);

}  // namespace quobrel

#endif
