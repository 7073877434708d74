// libFuzzer target for the transcript name reader. Checks that the names
// found join back into the trimmed content and fill the count exactly, and,
// where libdeflate is built in, that the fast road ends as the zlib road does.
#include <cstring>
#include <string>

#include "../src/core.h"
#include "input_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const TempFile file(shape_input(data[0], data + 1, size - 1));
  quobrel::NameContent content;
  quobrel::NameContent zlib;
  std::string failure;
  std::string zlib_failure;
  try {
    content = quobrel::load_trans_names(file.path());
  } catch (const quobrel::Failure& e) {
    failure = e.what();
  }
  // The zlib road is the reference: the fast road must end the same way.
  try {
    zlib = quobrel::load_trans_names(file.path(), false);
  } catch (const quobrel::Failure& e) {
    zlib_failure = e.what();
  }
  if (failure != zlib_failure) std::abort();
  if (!failure.empty()) return 0;
  if (content.size != zlib.size || content.count != zlib.count ||
      std::memcmp(content.bytes.get(), zlib.bytes.get(), content.size) != 0)
    std::abort();
  const char* bytes = content.bytes.get();
  if (std::memchr(bytes, '\0', content.size) != nullptr) std::abort();
  if (content.size > 0 && std::strchr("\t\n\r", bytes[content.size - 1]) != nullptr) std::abort();
  std::string joined;
  std::size_t found = 0;
  quobrel::split_names(bytes, content.size, [&](std::size_t j, const char* name, std::size_t length) {
    if (j != found) std::abort();
    if (j > 0) joined += '\t';
    joined.append(name, length);
    ++found;
  });
  if (found != content.count || joined != std::string(bytes, content.size)) std::abort();
  return 0;
}
