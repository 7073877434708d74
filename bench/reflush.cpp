// Writes a file's bytes again as one gzip member whose deflate stream is
// flushed every so many bytes of content, as writers that flush often make
// them: a sync flush (each block ends, then an empty stored block), or a
// partial flush (an empty fixed block), at a level of zlib's.
//   g++ -O2 -std=c++17 bench/reflush.cpp -lz -o reflush
//   ./reflush IN OUT.gz EVERY_BYTES sync|partial [LEVEL] [MOST_BYTES]
// MOST_BYTES: only the first so many bytes of IN (all of it by default).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::size_t every = std::strtoull(argv[3], nullptr, 10);
  const int flush = std::strcmp(argv[4], "partial") == 0 ? Z_PARTIAL_FLUSH : Z_SYNC_FLUSH;
  const int level = argc > 5 ? std::atoi(argv[5]) : 6;
  const std::size_t most = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : SIZE_MAX;
  FILE* in = std::fopen(argv[1], "rb");
  FILE* out = std::fopen(argv[2], "wb");
  if (!in || !out || every == 0) return 1;
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  std::vector<unsigned char> piece(every), made(2 * every + 1024);
  std::size_t done = 0;
  for (;;) {
    const std::size_t want = most - done < every ? most - done : every;
    const std::size_t got = want ? std::fread(piece.data(), 1, want, in) : 0;
    done += got;
    const bool last = got < every;
    z.next_in = piece.data();
    z.avail_in = static_cast<uInt>(got);
    int status;
    do {
      z.next_out = made.data();
      z.avail_out = static_cast<uInt>(made.size());
      status = deflate(&z, last ? Z_FINISH : flush);
      std::fwrite(made.data(), 1, made.size() - z.avail_out, out);
    } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
    if (last) break;
  }
  deflateEnd(&z);
  return std::fclose(out) == 0 && std::fclose(in) == 0 ? 0 : 1;
}
