// Transcript names: reads a file of TAB-separated names (plain or gzip) into
// a character vector, in file order.
#include <algorithm>
#include <climits>
#include <cstring>

#include "core.h"
#include "input.h"
#include "whole_members.h"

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

// The zlib road: reads the whole content into a buffer that starts at 5 MiB
// and doubles when full. The first read fills that buffer unless the content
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

// The zlib road fails on a content this long: its next request would not fit
// an int.
constexpr std::size_t zlib_content_limit = std::size_t{2684354560};

// Name files are a few megabytes; where files are copied rather than
// mapped, a larger one is left to zlib.
constexpr std::uint64_t largest_copy = std::uint64_t{256} << 20;

// The last member's length from its trailer, read under the fault guard.
struct TrailerLength {
  const unsigned char* trailer;
  std::size_t length;
};
void read_trailer_length(void* arg) {
  TrailerLength& t = *static_cast<TrailerLength*>(arg);
  t.length = std::size_t{t.trailer[0]} | std::size_t{t.trailer[1]} << 8 |
             std::size_t{t.trailer[2]} << 16 | std::size_t{t.trailer[3]} << 24;
}

// The fast road for a clean gzip file: whole members decoded by libdeflate.
// Returns false when it is not sure, and the zlib road decides.
bool read_whole_members(const InputFile& input, HeapBytes& buffer, std::size_t& used,
                        std::size_t& tabs, ReadHooks& hooks) {
  const FileImage image = map_whole_members(input, largest_copy, hooks);
  if (!image) return false;
  // Exact for a single member, which is the common file.
  TrailerLength last{image.data() + image.size() - 4, 0};
  if (!run_guarded(image, &read_trailer_length, &last)) return false;
  // Deflate expands at most 1032 to 1, which bounds what a damaged trailer
  // can make us ask for.
  const std::size_t most = image.size() >= zlib_content_limit / 1032
                               ? zlib_content_limit
                               : std::min(zlib_content_limit, image.size() * 1032 + 64);
  for (std::size_t capacity = std::max(first_capacity, last.length + 1);; capacity *= 2) {
    capacity = std::min(capacity, most);
    HeapBytes out(static_cast<char*>(std::malloc(capacity)));
    if (!out) return false;
    std::size_t produced = 0;
    const Inflated r = inflate_whole_members(image, reinterpret_cast<unsigned char*>(out.get()),
                                             capacity, produced, hooks);
    if (r == Inflated::no_room) {
      if (capacity >= most) return false;
      continue;
    }
    if (r != Inflated::done || produced >= zlib_content_limit) return false;
    // As on the zlib road, the first 5 MiB must hold a TAB.
    if (produced > 0 && !std::memchr(out.get(), '\t', std::min(produced, first_capacity)))
      fail_without_tabs();
    buffer = std::move(out);
    used = produced;
    tabs = count_tabs(buffer.get(), used);
    return true;
  }
}

}  // namespace

NameContent load_trans_names(const char* path, ReadHooks& hooks, Road road) {
  InputFile input(path);
  if (!input.is_open()) fail_to_open(path);

  HeapBytes buffer;
  std::size_t used = 0;
  std::size_t tabs = 0;
  if (road != Road::fast || !read_whole_members(input, buffer, used, tabs, hooks))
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

// ---- R glue -----------------------------------------------------------------
#ifndef QUOBREL_CORE_ONLY
#include <vector>

#include "rhost.h"

namespace {

constexpr const char* bad_element = "Failed to create R character element";

// Names are made in blocks, with a chance to stop between them.
constexpr std::size_t names_per_block = 16384;

class RReadHooks final : public quobrel::ReadHooks {
 public:
  explicit RReadHooks(quobrel::RCall& call) : call_(call) {}
  void between_pieces() override { quobrel::check_interrupt(call_); }

 private:
  quobrel::RCall& call_;
};

}  // namespace

extern "C" SEXP parse_trans_names(SEXP path) {
  return quobrel::run_call([&](quobrel::RCall& call) {
    const char* file = quobrel::path_arg(call, path);
    RReadHooks hooks(call);
    const quobrel::NameContent content = quobrel::load_trans_names(file, hooks);
    SEXP names = quobrel::new_vector(call, STRSXP, static_cast<R_xlen_t>(content.count));
    std::vector<quobrel::NameSpan> block(names_per_block);
    std::size_t at = 0;
    std::size_t made = 0;
    for (;;) {
      std::size_t n = quobrel::next_names(content.bytes.get(), content.size, at, block.data(),
                                          block.size());
      n = std::min(n, content.count - made);
      if (n == 0) break;
      for (std::size_t k = 0; k < n; ++k)
        if (block[k].length > INT_MAX) quobrel::fail("%s", bad_element);
      quobrel::guard(call, [&] {
        for (std::size_t k = 0; k < n; ++k)
          SET_STRING_ELT(names, static_cast<R_xlen_t>(made + k),
                         Rf_mkCharLenCE(block[k].first, static_cast<int>(block[k].length), CE_NATIVE));
        R_CheckUserInterrupt();
        return R_NilValue;
      });
      made += n;
    }
    return quobrel::Finished{names, nullptr};
  });
}
#endif
