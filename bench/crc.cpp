// Time of the package's CRC-32 (each kernel this CPU runs), libdeflate's
// and zlib's, one thread, best of the rounds: over 160 MB in memory at once,
// and over pieces of the sizes the decoders hand their running CRC (what
// was decoded since the last look, still in the cache), each piece taken
// again and again up to 160 MB.
//   $(R CMD config CXX) $(R CMD config CXXFLAGS) $(R CMD config CXXPICFLAGS) -std=c++17 \
//     bench/crc.cpp -lz -ldeflate -o crc
//   ./crc [ROUNDS]
// Prints one line per case and way: bytes of a piece (0 for the 160 MB at
// once), the way, the best seconds per 160 MB.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

// The package's CRC-32, built in whole.
#include "../src/crc32.cpp"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

constexpr std::size_t total = 160000000;

// The best of `rounds` times of crc'ing `total` bytes of `data` in pieces of
// `piece` bytes (the first piece again and again; all of data at once for 0),
// each continuing the last. `sink` keeps the result alive.
template <typename Crc>
double best(const std::vector<unsigned char>& data, std::size_t piece, int rounds, Crc crc,
            volatile std::uint32_t& sink) {
  double least = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = now();
    std::uint32_t c = 0;
    if (piece == 0) {
      c = crc(c, data.data(), data.size());
    } else {
      for (std::size_t done = 0; done < total; done += piece) c = crc(c, data.data(), piece);
    }
    const double t = now() - t0;
    sink ^= c;
    if (t < least) least = t;
  }
  return least;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  std::vector<unsigned char> data(total);
  std::uint64_t state = 42;
  for (unsigned char& b : data) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    b = static_cast<unsigned char>(state >> 56);
  }
  using quobrel::CrcKernel;
  struct Way {
    const char* name;
    CrcKernel kernel;  // for the package's
    bool ours;
  };
  std::vector<Way> ways;
  if (quobrel::crc_kernel_runs(CrcKernel::vpclmul_avx512)) ways.push_back({"own_avx512", CrcKernel::vpclmul_avx512, true});
  if (quobrel::crc_kernel_runs(CrcKernel::pclmul)) ways.push_back({"own_pclmul", CrcKernel::pclmul, true});
  ways.push_back({"libdeflate", CrcKernel::zlib, false});
  ways.push_back({"zlib", CrcKernel::zlib, true});
  volatile std::uint32_t sink = 0;
  for (const std::size_t piece : {std::size_t{0}, std::size_t{4096}, std::size_t{65536}, std::size_t{262144},
                                  std::size_t{1} << 20, std::size_t{4} << 20}) {
    for (const Way& way : ways) {
      const double t = way.ours ? best(data, piece, rounds,
                                       [&](std::uint32_t c, const unsigned char* p, std::size_t n) {
                                         return quobrel::crc32(c, p, n, way.kernel);
                                       },
                                       sink)
                                : best(data, piece, rounds,
                                       [](std::uint32_t c, const unsigned char* p, std::size_t n) {
                                         return static_cast<std::uint32_t>(libdeflate_crc32(c, p, n));
                                       },
                                       sink);
      std::printf("%zu %s %.6f\n", piece, way.name, t);
    }
  }
  return 0;
}
