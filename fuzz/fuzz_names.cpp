// libFuzzer target for the transcript name reader. Checks that the names
// found join back into the trimmed content and fill the count exactly.
#include <cstring>
#include <string>

#include "../src/core.h"
#include "input_forms.h"

namespace {
struct NoHooks final : quobrel::ReadHooks {
  void between_pieces() override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const TempFile file(shape_input(data[0], data + 1, size - 1));
  quobrel::NameContent content;
  NoHooks hooks;
  try {
    content = quobrel::load_trans_names(file.path(), hooks);
  } catch (const quobrel::Failure&) {
    return 0;
  }
  const char* bytes = content.bytes.get();
  if (std::memchr(bytes, '\0', content.size) != nullptr) std::abort();
  if (content.size > 0 && std::strchr("\t\n\r", bytes[content.size - 1]) != nullptr) std::abort();
  std::string joined;
  std::size_t found = 0;
  std::size_t at = 0;
  quobrel::NameSpan spans[3];
  while (const std::size_t n = quobrel::next_names(bytes, content.size, at, spans, 3)) {
    for (std::size_t k = 0; k < n; ++k) {
      if (found > 0) joined += '\t';
      joined.append(spans[k].first, spans[k].length);
      ++found;
    }
  }
  if (found != content.count || joined != std::string(bytes, content.size)) std::abort();
  return 0;
}
