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

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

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

// The matrix, held outside R's heap so that asking for it never sets off a
// garbage collection, and handed back to the system as soon as the values
// are made. On Linux it is mapped aligned to 2 MiB with huge pages asked
// for, and a second thread has the kernel fault it in while the reader fills
// it, so that the reader does not stop to have each page zeroed. Faulting a
// page in never changes one that is there, so the two never race on data.
class ScratchMatrix {
 public:
  explicit ScratchMatrix(std::size_t count) : bytes_(count * sizeof(double)) {
    // Dimensions that pass matrix_elements can still ask for more bytes than
    // an address space holds.
    if (count > (SIZE_MAX - (std::size_t{16} << 20)) / sizeof(double))
      fail_to_allocate(static_cast<double>(count) * sizeof(double));
#if defined(__linux__)
    const std::size_t huge = std::size_t{2} << 20;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    mapped_ = (bytes_ + page - 1) / page * page;
    const std::size_t span = mapped_ + huge;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fail_to_allocate(static_cast<double>(bytes_));
    // Keep the 2 MiB-aligned run of whole pages, hand back the rest.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + huge - 1) & ~(huge - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    const std::size_t tail = span - (aligned - start) - mapped_;
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + mapped_), tail);
    data_ = reinterpret_cast<double*>(aligned);
    if (bytes_ >= 4 * huge) {
#if defined(MADV_HUGEPAGE)
      ::madvise(data_, bytes_, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
      try {
        populate_ = std::thread(Populate{data_, bytes_});
      } catch (const std::system_error&) {
        // The reader faults the pages in itself.
      }
#endif
    }
#else
    data_ = static_cast<double*>(std::malloc(bytes_));
    if (data_ == nullptr) fail_to_allocate(static_cast<double>(bytes_));
#endif
  }
  ~ScratchMatrix() {
#if defined(__linux__)
    if (populate_.joinable()) populate_.join();
    ::munmap(data_, mapped_);
#else
    std::free(data_);
#endif
  }
  ScratchMatrix(const ScratchMatrix&) = delete;
  ScratchMatrix& operator=(const ScratchMatrix&) = delete;
  double* data() const { return data_; }

 private:
#if defined(__linux__)
  // A type of this file's own, so that nothing of its thread is exported.
  struct Populate {
    void* data;
    std::size_t bytes;
    void operator()() const {
#if defined(MADV_POPULATE_WRITE)
      ::madvise(data, bytes, MADV_POPULATE_WRITE);  // older kernels refuse it: no harm
#endif
    }
  };
  std::thread populate_;
  std::size_t mapped_ = 0;  // bytes_ rounded up to whole pages
#endif
  std::size_t bytes_;
  double* data_ = nullptr;
};

// The fast road for the common case: a regular file of nothing but complete
// gzip members whose content is exactly `need` bytes, decoded straight into
// the matrix. Anything else (plain content, a cut, damaged or longer member)
// returns false, and the caller reads the file through zlib from its start.
bool read_whole_members(const InputFile& input, unsigned char* out, std::size_t need,
                        ReadHooks& hooks) {
  // Stored blocks and member headers add little to the content; a longer
  // file holds something else as well, and zlib reads it without a copy.
  const FileImage image =
      map_whole_members(input, need + need / 64 + (std::uint64_t{1} << 20), hooks);
  if (!image) return false;
  std::size_t produced = 0;
  return inflate_whole_members(image, out, need, produced, hooks) == Inflated::done &&
         produced == need;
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

// The second thread's rows. A type of this file's own, so that nothing of
// the thread it runs on is exported from the shared object.
struct SecondHalf {
  const double* x;
  std::size_t n_trans;
  std::size_t n_boot;
  double* values;
  std::size_t row_begin;
  void operator()() const { dispersion_rows(x, n_trans, n_boot, values, row_begin, n_trans); }
};

}  // namespace

void dispersion(const double* x, std::size_t n_trans, std::size_t n_boot, double* values,
                std::size_t split_elements) {
  // The halves meet at a block boundary; each transcript is still summed by
  // one thread in replicate order, so the bits do not depend on the split.
  const std::size_t half = (n_trans / 2 + block_rows - 1) / block_rows * block_rows;
  if (n_trans * n_boot >= split_elements && half < n_trans &&
      std::thread::hardware_concurrency() > 1) {
    try {
      std::thread second(SecondHalf{x, n_trans, n_boot, values, half});
      dispersion_rows(x, n_trans, n_boot, values, 0, half);
      second.join();
      return;
    } catch (const std::system_error&) {
      // No thread to spare: one does it all.
    }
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

bool boot_row_vals(const char* path, int n_trans_arg, int n_boot_arg, MatrixHost& host,
                   Road road) {
  const std::size_t count = matrix_elements(n_trans_arg, n_boot_arg);
  const std::size_t n_trans = static_cast<std::size_t>(n_trans_arg);
  const std::size_t n_boot = static_cast<std::size_t>(n_boot_arg);
  const std::size_t need = count * sizeof(double);

  double* values = host.result(n_trans);
  InputFile input(path);
  if (!input.is_open()) fail_to_open(path);

  const ScratchMatrix matrix(count);
  bool surplus = false;
  if (road != Road::fast ||
      !read_whole_members(input, reinterpret_cast<unsigned char*>(matrix.data()), need, host))
    surplus = read_through_zlib(input, reinterpret_cast<char*>(matrix.data()), need, host);

  dispersion(matrix.data(), n_trans, n_boot, values);
  return surplus;
}

}  // namespace quobrel

// ---- R glue -----------------------------------------------------------------
#ifndef QUOBREL_CORE_ONLY
#include "rhost.h"

namespace {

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

extern "C" SEXP calc_boot_row_vals(SEXP path, SEXP n_trans_arg, SEXP n_boot_arg, SEXP /* unused */) {
  return quobrel::run_call([&](quobrel::RCall& call) {
    const char* file = quobrel::path_arg(call, path);
    const int n_trans = quobrel::int_arg(n_trans_arg, bad_n_trans);
    const int n_boot = quobrel::int_arg(n_boot_arg, bad_n_boot);
    RMatrixHost host(call);
    const bool surplus = quobrel::boot_row_vals(file, n_trans, n_boot, host);
    return quobrel::Finished{host.value(), surplus ? surplus_warning : nullptr};
  });
}
#endif
