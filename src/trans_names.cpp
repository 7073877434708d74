// Transcript names: reads a file of TAB-separated names (plain or gzip) into
// a character vector, in file order.
#include <climits>
#include <cstring>

#include "core.h"
#include "input.h"

namespace quobrel {

namespace {

// ---- What the reader reports --------------------------------------------

[[noreturn]] void fail_to_open(const char* path) { fail("Failed to open file: %s", path); }
[[noreturn]] void fail_without_tabs() { fail("No tabs found in the file"); }
[[noreturn]] void fail_at_nul(std::size_t offset) {
  fail("Embedded NUL byte in the file at offset %zu", offset);
}

// ---- Reading ----------------------------------------------------------------

constexpr std::size_t first_capacity = std::size_t{5} << 20;

// zlib's input buffer for names, its default size (gzbuffer's).
constexpr unsigned zlib_buffer_bytes = 8192;

std::size_t count_tabs(const char* p, std::size_t n) {
  std::size_t tabs = 0;
  const char* end = p + n;
  while ((p = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p))))) {
    ++tabs;
    ++p;
  }
  return tabs;
}

bool is_trailing_blank(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// What the reads have found so far.
struct Loaded {
  HeapBytes buffer;
  std::size_t used = 0;
  std::size_t tabs = 0;
  std::size_t first_nul = SIZE_MAX;
};

// Reads the whole content through zlib into a buffer that starts at 5 MiB
// and doubles when full, each request asking for all the free space. (A
// name file is a few megabytes: decoding it with the package's own decoder
// would save under a tenth of the call, since making the R strings costs
// most of it.)
// The first request fills that buffer unless the content is shorter, and
// must bring a TAB; past it, a NUL byte ends the read at the piece that
// brings it, since an R string cannot hold one.
void read_through_zlib(InputFile& input, Loaded& in, ReadHooks& hooks) {
  ZlibReader reader(input, zlib_buffer_bytes, hooks);
  std::size_t capacity = first_capacity;
  in.buffer.reset(static_cast<char*>(std::malloc(capacity)));
  if (!in.buffer) fail("Memory allocation failed");

  const auto on_piece = [&in](const char* piece, std::size_t n) {
    in.tabs += count_tabs(piece, n);
    if (in.first_nul == SIZE_MAX)
      if (const void* nul = std::memchr(piece, '\0', n))
        in.first_nul = static_cast<std::size_t>(static_cast<const char*>(nul) - in.buffer.get());
    if (in.tabs > 0 && in.first_nul != SIZE_MAX) fail_at_nul(in.first_nul);
  };
  for (;;) {
    const std::size_t room = capacity - in.used;
    // zlib refuses a request above INT_MAX with its own message; let it.
    const long long got =
        room > static_cast<std::size_t>(INT_MAX)
            ? reader.read(reinterpret_cast<unsigned char*>(in.buffer.get() + in.used), room)
            : zlib_read(reader, in.buffer.get() + in.used, room, hooks, on_piece);
    if (got <= 0) break;
    if (in.tabs == 0) fail_without_tabs();
    in.used += static_cast<std::size_t>(got);
    if (in.used < capacity) continue;
    if (capacity >= (std::size_t{1} << 63)) fail("File too large, would cause buffer size overflow");
    char* grown = static_cast<char*>(std::realloc(in.buffer.get(), capacity * 2));
    if (grown == nullptr) fail("Memory reallocation failed");
    in.buffer.release();
    in.buffer.reset(grown);
    capacity *= 2;
    hooks.between_pieces();
  }

  // A stream cut short or damaged leaves its error code behind.
  if (reader.failed()) fail("Gzip error: %s", reader.message().c_str());
}

}  // namespace

NameContent load_trans_names(const char* path, ReadHooks& hooks) {
  InputFile input(path);
  if (!input.is_open()) fail_to_open(path);

  Loaded in;
  read_through_zlib(input, in, hooks);
  if (in.used == 0) fail("Empty file");
  if (in.first_nul != SIZE_MAX) fail_at_nul(in.first_nul);

  std::size_t size = in.used;
  const char* bytes = in.buffer.get();
  while (size > 0 && is_trailing_blank(bytes[size - 1])) {
    if (bytes[size - 1] == '\t') --in.tabs;
    --size;
  }

  NameContent content;
  content.count = size == 0 ? 0 : in.tabs + 1;
  content.size = size;
  content.bytes = std::move(in.buffer);
  return content;
}

}  // namespace quobrel
