// Decoding speed of the candidate gzip decoders on one file, single thread,
// into one preallocated buffer: zlib's gzread (1 MiB requests, 128 KiB
// buffer), ISA-L's streaming isal_inflate, libdeflate on the whole member.
//   g++ -O2 -std=c++17 bench/decoders.cpp -lz -ldeflate -lisal -o decoders
//   ./decoders bench/data/boot_200k_100.bin.gz 160000000
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const size_t need = std::strtoull(argv[2], nullptr, 10);
  std::vector<unsigned char> out(need + 1), in;
  FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 1;
  std::fseek(f, 0, SEEK_END);
  in.resize(std::ftell(f));
  std::fseek(f, 0, SEEK_SET);
  if (std::fread(in.data(), 1, in.size(), f) != in.size()) return 1;
  std::fclose(f);
  for (int round = 0; round < 3; ++round) {
    double t = now();
    gzFile g = gzopen(argv[1], "rb");
    gzbuffer(g, 1 << 17);
    size_t done = 0;
    for (int r; done < need && (r = gzread(g, out.data() + done, std::min<size_t>(need - done, 1 << 20))) > 0;) done += r;
    gzclose(g);
    const double tz = now() - t;

    t = now();
    inflate_state st;
    isal_inflate_init(&st);
    st.crc_flag = ISAL_GZIP;
    st.next_in = in.data();
    st.avail_in = in.size();
    st.next_out = out.data();
    st.avail_out = need;
    const int ri = isal_inflate(&st);
    const double ti = now() - t;

    t = now();
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t got = 0;
    const int rd = libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), need, &got);
    libdeflate_free_decompressor(d);
    const double td = now() - t;
    std::printf("zlib %.0f MB/s (%zu)  isa-l %.0f MB/s (rc %d)  libdeflate %.0f MB/s (rc %d)\n",
                need / tz / 1e6, done, need / ti / 1e6, ri, need / td / 1e6, rd);
  }
}
