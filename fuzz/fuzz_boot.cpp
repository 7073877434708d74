// libFuzzer target for the bootstrap matrix reader. Checks each successful
// result against the dispersion computed the plain way, bit for bit (any
// NaN matches any NaN).
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "../src/core.h"
#include "input_forms.h"

namespace {

class VectorHost final : public quobrel::MatrixHost {
 public:
  double* result(std::size_t n_trans) override {
    values.assign(n_trans, 1.0);  // the reader must zero it
    return values.data();
  }
  double* matrix(std::size_t count) override {
    matrix_.assign(count, -1.0);
    return matrix_.data();
  }
  void between_pieces() override {}
  std::vector<double> values;
  std::vector<double> matrix_;
};

double plain_dispersion(const std::vector<double>& x, std::size_t i, std::size_t n_trans,
                        std::size_t n_boot) {
  double s = 0.0;
  for (std::size_t b = 0; b < n_boot; ++b) s = s + x[b * n_trans + i];
  const double m = s / static_cast<double>(n_boot);
  if (std::fabs(m) < std::numeric_limits<double>::epsilon()) return 0.0;
  double q = 0.0;
  for (std::size_t b = 0; b < n_boot; ++b) {
    const double d = x[b * n_trans + i] - m;
    q = q + d * d;
  }
  return q / m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int n_trans = static_cast<int>(data[0] % 64) - 2;
  const int n_boot = static_cast<int>(data[1] % 16) - 2;
  const TempFile file(shape_input(data[2], data + 3, size - 3));
  VectorHost host;
  try {
    quobrel::boot_row_vals(file.path(), n_trans, n_boot, host);
  } catch (const quobrel::Failure&) {
    return 0;
  }
  const std::size_t rows = static_cast<std::size_t>(n_trans);
  for (std::size_t i = 0; i < rows; ++i) {
    const double want = plain_dispersion(host.matrix_, i, rows, static_cast<std::size_t>(n_boot));
    const double got = host.values[i];
    // Which NaN payload survives depends on operand order, as in R itself.
    if (std::isnan(want) && std::isnan(got)) continue;
    if (std::memcmp(&want, &got, sizeof want) != 0) std::abort();
  }
  return 0;
}
