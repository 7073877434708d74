// Decoding time of the gzip decoders the package uses and libdeflate's, on
// one file, one thread, into one buffer that is already touched: zlib's
// gzread (1 MiB requests, 128 KiB buffer; the zlib-only build and the
// fallback), the package's own decoder (with the package's CRC-32 after it,
// as the package takes it), libdeflate on the whole member with its input in
// memory, and libdeflate on a fresh read-only map of the file, beside it for
// what reading into memory costs.
//   g++ -O2 -std=c++17 bench/decoders.cpp -lz -ldeflate -o decoders
// (bench_decoder.R builds it with the compiler and flags R builds the
// package with.)
//   ./decoders FILE.gz CONTENT_BYTES [ROUNDS] [DECODER]
// Prints one line per decoder: the best time in seconds over the rounds.
// With DECODER (zlib, own, libdeflate_memory or libdeflate_map), only
// that one runs, so that a whole process can be timed against another.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>
#include <zlib.h>

// The package's decoder and CRC-32, built in whole.
#include "../src/crc32.cpp"
#include "../src/deflate_decode.cpp"

namespace {
// All of the stream is there at once.
struct AllThere final : quobrel::DecodeSource {
  std::size_t more(std::size_t have, bool& last, std::size_t) override {
    last = true;
    return have;
  }
  bool stopping(std::size_t, std::size_t) override { return false; }
};
}  // namespace

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* path = argv[1];
  const size_t need = std::strtoull(argv[2], nullptr, 10);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const char* only = argc > 4 ? argv[4] : nullptr;
  auto runs = [&](const char* name) { return !only || std::strcmp(only, name) == 0; };
  std::vector<unsigned char> out(need + 1, 1), in;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 1;
  std::fseek(f, 0, SEEK_END);
  in.resize(std::ftell(f));
  std::fseek(f, 0, SEEK_SET);
  if (std::fread(in.data(), 1, in.size(), f) != in.size()) return 1;
  std::fclose(f);
  double best_zlib = 1e9, best_own = 1e9, best_memory = 1e9, best_map = 1e9;
  // The deflate stream after the header's fixed part and its file name, if
  // any (what gzip and R's gzfile write).
  size_t start = 10;
  if (in.size() > 10 && (in[3] & 8)) {
    while (start < in.size() && in[start] != 0) ++start;
    ++start;
  }
  for (int round = 0; round < rounds; ++round) {
    double t = now();
    if (runs("zlib")) {
    gzFile g = gzopen(path, "rb");
    gzbuffer(g, 1 << 17);
    size_t done = 0;
    for (int r; done < need && (r = gzread(g, out.data() + done, std::min<size_t>(need - done, 1 << 20))) > 0;) done += r;
    gzclose(g);
    best_zlib = std::min(best_zlib, now() - t);
    if (done != need) return 3;
    }

    if (runs("own")) {
    t = now();
    AllThere all;
    const quobrel::DecodeEnd own = quobrel::decode_deflate(in.data(), start, in.size(), all, out.data(), need);
    const uint32_t own_crc = quobrel::crc32(0, out.data(), need);
    best_own = std::min(best_own, now() - t);
    if (own.verdict != quobrel::DecodeEnd::sound || own.content != need || own.end + 8 > in.size()) return 8;
    if (std::memcmp(&own_crc, in.data() + own.end, 4) != 0) return 9;
    }

    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t got = 0;
    if (runs("libdeflate_memory")) {
    t = now();
    if (libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), need, &got) != 0 || got != need) return 5;
    best_memory = std::min(best_memory, now() - t);
    }

    if (runs("libdeflate_map")) {
    t = now();
    const int fd = open(path, O_RDONLY);
    void* map = mmap(nullptr, in.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return 6;
    posix_madvise(map, in.size(), POSIX_MADV_SEQUENTIAL);
    const int rc = libdeflate_gzip_decompress(d, map, in.size(), out.data(), need, &got);
    munmap(map, in.size());
    close(fd);
    best_map = std::min(best_map, now() - t);
    if (rc != 0) return 7;
    }
    libdeflate_free_decompressor(d);
  }
  std::printf("zlib %.4f\nown %.4f\nlibdeflate_memory %.4f\nlibdeflate_map %.4f\n", best_zlib, best_own,
              best_memory, best_map);
}
