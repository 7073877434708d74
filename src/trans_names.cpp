// Transcript names: reads a file of TAB-separated names (plain or gzip) into
// a character vector, in file order.
#include <algorithm>
#include <climits>
#include <cstring>

#include "core.h"
#include "input.h"

namespace quobrel {

namespace {

// ---- What the reader reports --------------------------------------------

[[noreturn]] void fail_to_open(const char* path) { fail("Failed to open file: %s", path); }
[[noreturn]] void fail_without_tabs() { fail("No tabs found in the file"); }

// ---- Reading ----------------------------------------------------------------

constexpr std::size_t first_capacity = std::size_t{5} << 20;

// Largest single request to zlib: between pieces the caller may stop the read.
constexpr std::size_t piece_bytes = std::size_t{1} << 20;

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

// Reads up to `room` bytes as one request for all of them would, in pieces
// with a chance to stop between them. gzread returns less than it was asked
// for only at the end of the content, so a short piece ends the request; on
// an error it returns -1 and drops what the request had read, so an error in
// any piece fails the whole request.
int read_request(gzFile stream, char* out, std::size_t room, ReadHooks& hooks) {
  // zlib refuses a request above INT_MAX with its own message; let it.
  if (room > static_cast<std::size_t>(INT_MAX)) return gzread(stream, out, static_cast<unsigned>(room));
  std::size_t done = 0;
  while (done < room) {
    const unsigned want = static_cast<unsigned>(std::min(room - done, piece_bytes));
    const int got = gzread(stream, out + done, want);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
    if (static_cast<unsigned>(got) < want) break;
    if (done < room) hooks.between_pieces();
  }
  return static_cast<int>(done);
}

// Reads the whole content through zlib into a buffer that starts at 5 MiB
// and doubles when full. (A name file is a few megabytes: decoding it with
// libdeflate would save under a tenth of the call, since making the R
// strings costs most of it.) The first read fills that buffer unless the content
// is shorter, and must bring a TAB.
void read_through_zlib(InputFile& input, HeapBytes& buffer, std::size_t& used, std::size_t& tabs,
                       ReadHooks& hooks) {
  const GzStream stream = input.to_zlib();
  if (!stream) fail_to_open(input.path());
  std::size_t capacity = first_capacity;
  buffer.reset(static_cast<char*>(std::malloc(capacity)));
  if (!buffer) fail("Memory allocation failed");

  for (;;) {
    const std::size_t room = std::min<std::size_t>(capacity - used, UINT_MAX);
    const int got = read_request(stream.get(), buffer.get() + used, room, hooks);
    if (got <= 0) break;
    tabs += count_tabs(buffer.get() + used, static_cast<std::size_t>(got));
    if (tabs == 0) fail_without_tabs();
    used += static_cast<std::size_t>(got);
    if (used < capacity) continue;
    if (capacity >= (std::size_t{1} << 63)) fail("File too large, would cause buffer size overflow");
    char* grown = static_cast<char*>(std::realloc(buffer.get(), capacity * 2));
    if (grown == nullptr) fail("Memory reallocation failed");
    buffer.release();
    buffer.reset(grown);
    capacity *= 2;
    hooks.between_pieces();
  }

  // A stream cut short or damaged leaves its error code behind.
  int code = Z_OK;
  gzerror(stream.get(), &code);
  if (code != Z_OK && code != Z_STREAM_END) fail("Gzip error: %s", input.zlib_message(stream.get()).c_str());
}

}  // namespace

NameContent load_trans_names(const char* path, ReadHooks& hooks) {
  InputFile input(path);
  if (!input.is_open()) fail_to_open(path);

  HeapBytes buffer;
  std::size_t used = 0;
  std::size_t tabs = 0;
  read_through_zlib(input, buffer, used, tabs, hooks);

  if (used == 0) fail("Empty file");
  // An R string cannot hold a NUL, and every name after it would be lost.
  if (const void* nul = std::memchr(buffer.get(), '\0', used))
    fail("Embedded NUL byte in the file at offset %zu",
         static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.get()));

  std::size_t size = used;
  while (size > 0 && is_trailing_blank(buffer.get()[size - 1])) {
    if (buffer.get()[size - 1] == '\t') --tabs;
    --size;
  }

  NameContent content;
  content.count = size == 0 ? 0 : tabs + 1;
  content.size = size;
  content.bytes = std::move(buffer);
  return content;
}

}  // namespace quobrel

