// Bootstrap dispersion: reads a bootstrap matrix file (raw little-endian
// doubles, one replicate after another, plain or gzip) and gives each
// transcript the sum of squared deviations from its mean, divided by the mean.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core.h"
#include "cpus.h"
#include "dispersion.h"
#include "gzip_stream.h"
#include "gzip_whole.h"
#include "input.h"
#include "page_buffer.h"
#include "prefault.h"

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

// zlib's input buffer: 128 KiB measured about 5% faster than the 8 KiB
// default on gzip input; 256 KiB and 1 MiB gained nothing more.
constexpr unsigned gz_buffer_bytes = 1u << 17;

// The last trailer's length is only a claim: bytes after the last member,
// which zlib drops, read as one too, and a count found from them asks for a
// matrix the content does not fill. The helper that faults the matrix in
// ahead of the decoder runs faster than it, so it is held to what deflate
// makes of the file at this ratio, and a false claim costs little memory.
// Count-like matrices deflate to about a sixth (the benchmark's), doubles to
// nine tenths; content more compressible than that has the rest of its pages
// faulted in as it is written.
constexpr std::uint64_t faulted_ratio = 6;

// How much of the matrix the file's content can fill, as far as can be told
// before reading it: a plain file's size; for a gzip file, the length its
// last trailer gives, within what deflate is taken to make of the file's
// size; nothing for a pipe. Only the pages faulted in ahead follow it.
std::size_t content_bound(const InputFile& input, std::size_t need) {
  if (!input.is_regular()) return 0;
  const std::uint64_t size = input.size();
  if (!input.starts_like_gzip()) return static_cast<std::size_t>(std::min<std::uint64_t>(need, size));
  unsigned char tail[4];
  if (size < 4 || input.read_at(tail, 4, size - 4) != 4) return 0;
  const std::uint64_t length = little_endian_32(tail);
  return static_cast<std::size_t>(std::min({std::uint64_t{need}, length, size * faulted_ratio}));
}

// The zlib road: reads `need` bytes in pieces, then looks one byte past
// them. Returns true if that byte exists.
bool read_through_zlib(InputFile& input, unsigned char* bytes, std::size_t need, ReadHooks& hooks) {
  ZlibReader reader(input, gz_buffer_bytes, hooks);
  const long long got = zlib_read(reader, reinterpret_cast<char*>(bytes), need, hooks,
                                  [](const char*, std::size_t) {});
  if (got < 0) fail_to_read(reader.message());
  if (static_cast<std::size_t>(got) < need) fail_short(need, static_cast<std::size_t>(got));
  // One byte more tells whether the file holds more than the matrix. Damage
  // zlib finds only now (a bad check value at the end, a member cut short
  // after the matrix) still spoils the file, and so does a member that holds
  // the matrix's last bytes and more but ends before its check value: no
  // value is given out that its member's CRC-32 and length have not held.
  unsigned char scratch;
  const long long extra = reader.read(&scratch, 1);
  if (extra < 0 || reader.failed() || (extra > 0 && !reader.finish_member()))
    fail_to_read(reader.message());
  return extra > 0;
}

}  // namespace

std::size_t matrix_elements(int n_trans, int n_boot) {
  if (n_trans <= 1) fail("Invalid number of transcripts: n_trans=%d", n_trans);
  if (n_boot <= 1) fail("Invalid number of bootstraps:  n_boot=%d", n_boot);
  // 8 bytes a value must still fit a 64-bit byte count.
  const double product = static_cast<double>(n_trans) * static_cast<double>(n_boot);
  if (product > 2305843009213693952.0) fail("Memory size overflow");
  return static_cast<std::size_t>(n_trans) * static_cast<std::size_t>(n_boot);
}

bool boot_row_vals(const char* path, int n_trans_arg, int n_boot_arg, double* values,
                   ReadHooks& hooks, std::size_t thread_limit) {
  const std::size_t count = matrix_elements(n_trans_arg, n_boot_arg);
  const std::size_t n_trans = static_cast<std::size_t>(n_trans_arg);
  const std::size_t n_boot = static_cast<std::size_t>(n_boot_arg);
  const std::size_t need = count * sizeof(double);
  // Every thread below is counted against the CPUs this read may have.
  const std::size_t cpus = thread_limit > 0 ? std::min(usable_cpus(), thread_limit) : usable_cpus();

  InputFile input(path);
  if (!input.is_open()) fail_to_open(path);

  // The matrix is held outside R's heap, so that asking for it never sets
  // off a garbage collection, and handed back to the system as soon as the
  // values are made. It is reserved whole, but only the pages the content
  // fills are ever touched; one byte more lets a decoder tell a longer
  // content.
  const PageBuffer matrix(need + 1);
  if (!matrix) fail_to_allocate(static_cast<double>(need));
  // Stored blocks and member headers add little to the content; a longer
  // file holds something else as well, and zlib reads it without a copy.
  const PageBuffer file = reserve_whole_file(input, need + need / 64 + (std::uint64_t{1} << 20));

  // A file of more than one piece is decoded as it is read: by a thread of
  // the call when there is a CPU for that thread, else between the reads.
  const bool streaming = stream_road_built && file && input.size() > stream_piece_bytes;
  // With a CPU to spare beside that thread, if any, a helper faults in the
  // file's buffer and then as much of the matrix as the content can fill,
  // ahead of the reads.
  const bool ahead = cpus > (streaming ? 2u : 1u);
  bool surplus = false;
  {
    ReadThreads threads(Span{file.data(), ahead && file ? static_cast<std::size_t>(input.size()) : 0},
                        Span{matrix.data(), ahead ? content_bound(input, need) : 0});
    // The content's length where a fast road is sure of it.
    std::size_t content = content_unsure;
    if constexpr (stream_road_built) {
      if (streaming) {
        const Arrival arrival = threads.stream(input, file.data(), matrix.data(), need, cpus, hooks);
        if (arrival.how == Arrival::decoded) content = arrival.content;
        if (arrival.how == Arrival::read_whole)
          content = inflate_members(file.data(), static_cast<std::size_t>(input.size()), matrix.data(), need, hooks);
      }
    }
    if (!streaming) {
      threads.fault_in();
      content = inflate_whole_file(input, file.data(), matrix.data(), need, hooks);
    }
    // Content that ends short of the matrix, every check holding, is what
    // zlib would count before it found the end.
    if (content < need) fail_short(need, content);
    if (content != need) surplus = read_through_zlib(input, matrix.data(), need, hooks);
  }
  dispersion(reinterpret_cast<const double*>(matrix.data()), n_trans, n_boot, values,
             dispersion_threads(n_trans, n_boot, cpus));
  return surplus;
}

}  // namespace quobrel
