// The .Call glue of parse_trans_names: the reader's content cut into R
// strings in blocks, with a chance to stop between them.
#include <algorithm>
#include <climits>
#include <vector>

#include "core.h"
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
