// Transcript names: reads a file of TAB-separated names (plain or gzip) into
// a character vector, in file order.
#include <algorithm>
#include <climits>
#include <cstring>

#include "core.h"

namespace quobrel {

namespace {

constexpr std::size_t first_capacity = std::size_t{5} << 20;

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

// The zlib road: reads the whole content into a buffer that starts at 5 MiB
// and doubles when full. The first read fills that buffer unless the content
// is shorter, and must bring a TAB.
void load_through_zlib(gzFile stream, HeapBytes& buffer, std::size_t& used, std::size_t& tabs) {
  std::size_t capacity = first_capacity;
  buffer.reset(static_cast<char*>(std::malloc(capacity)));
  if (!buffer) fail("Memory allocation failed");

  // zlib refuses a request above INT_MAX itself, which bounds the content.
  for (;;) {
    const std::size_t room = std::min<std::size_t>(capacity - used, UINT_MAX);
    const int got = gzread(stream, buffer.get() + used, static_cast<unsigned>(room));
    if (got <= 0) break;
    tabs += count_tabs(buffer.get() + used, static_cast<std::size_t>(got));
    if (tabs == 0) fail("No tabs found in the file");
    used += static_cast<std::size_t>(got);
    if (used < capacity) continue;
    if (capacity >= (std::size_t{1} << 63)) fail("File too large, would cause buffer size overflow");
    char* grown = static_cast<char*>(std::realloc(buffer.get(), capacity * 2));
    if (grown == nullptr) fail("Memory reallocation failed");
    buffer.release();
    buffer.reset(grown);
    capacity *= 2;
  }

  // A stream cut short or damaged leaves its error code behind.
  int code = Z_OK;
  const char* why = gzerror(stream, &code);
  if (code != Z_OK && code != Z_STREAM_END) fail("Gzip error: %s", why);
}

#if defined(QUOBREL_HAVE_LIBDEFLATE)
// The zlib road fails on a content this long: its next request would not fit
// an int.
constexpr std::size_t zlib_content_limit = std::size_t{2684354560};

// The fast road for a clean gzip file: whole members decoded by libdeflate.
// Returns false when it is not sure, and the zlib road decides.
bool load_through_libdeflate(const char* path, HeapBytes& buffer, std::size_t& used,
                             std::size_t& tabs) {
  const auto no_poll = [] {};
  const GzipImage image = load_gzip_image(path, no_poll);
  if (image.size == 0) return false;
  // The last member's length, from its trailer: exact for a single member.
  const unsigned char* t = image.bytes.get() + image.size - 4;
  const std::size_t last_length = std::size_t{t[0]} | std::size_t{t[1]} << 8 |
                                  std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
  // Deflate expands at most 1032 to 1, which bounds what a damaged trailer
  // can make us allocate.
  const std::size_t most = std::min(zlib_content_limit, image.size * 1032 + 64);
  for (std::size_t capacity = std::max(first_capacity, last_length + 1); capacity / 2 < most;
       capacity *= 2) {
    capacity = std::min(capacity, most);
    HeapBytes out(static_cast<char*>(std::malloc(capacity)));
    if (!out) return false;
    std::size_t produced = 0;
    const Inflated r = inflate_members(image, reinterpret_cast<unsigned char*>(out.get()), capacity,
                                       produced, no_poll);
    if (r == Inflated::no_room) continue;
    if (r != Inflated::done || produced >= zlib_content_limit) return false;
    // As on the zlib road, the first 5 MiB must hold a TAB.
    if (produced > 0 && !std::memchr(out.get(), '\t', std::min(produced, first_capacity)))
      fail("No tabs found in the file");
    buffer = std::move(out);
    used = produced;
    tabs = count_tabs(buffer.get(), used);
    return true;
  }
  return false;
}
#endif

}  // namespace

NameContent load_trans_names(const char* path, bool fast_gzip) {
  GzStream stream(gzopen(path, "rb"));
  if (!stream) fail("Failed to open file: %s", path);

  HeapBytes buffer;
  std::size_t used = 0;
  std::size_t tabs = 0;
  bool loaded = false;
#if defined(QUOBREL_HAVE_LIBDEFLATE)
  if (fast_gzip) loaded = load_through_libdeflate(path, buffer, used, tabs);
#else
  (void)fast_gzip;
#endif
  if (!loaded) load_through_zlib(stream.get(), buffer, used, tabs);
  stream.reset();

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
#include "rhost.h"

extern "C" SEXP parse_trans_names(SEXP path) {
  const char* file = quobrel::path_arg(path);
  if (file == nullptr) Rf_error("Filename must be a single character string");
  return quobrel::run_call([&](quobrel::RCall& call) {
    const quobrel::NameContent content = quobrel::load_trans_names(file);
    SEXP names = quobrel::new_vector(call, STRSXP, static_cast<R_xlen_t>(content.count));
    quobrel::guard(call, [&] {
      quobrel::split_names(content.bytes.get(), content.size,
                           [&](std::size_t j, const char* name, std::size_t length) {
                             if (length > INT_MAX) Rf_error("Failed to create R character element");
                             SET_STRING_ELT(names, static_cast<R_xlen_t>(j),
                                            Rf_mkCharLenCE(name, static_cast<int>(length), CE_NATIVE));
                           });
      return R_NilValue;
    });
    return quobrel::Finished{names, nullptr};
  });
}
#endif
