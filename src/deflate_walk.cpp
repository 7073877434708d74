// The walk: a bit reader that waits for its bytes, canonical Huffman codes
// built and checked as zlib's inflate_table() checks them, and the blocks.
#include "deflate_walk.h"

#include <array>
#include <cstring>

namespace quobrel {

namespace {

constexpr int max_bits = 15;
constexpr int fast_bits = 11;
constexpr unsigned fast_mask = (1u << fast_bits) - 1;

// Bytes read past the end of the data as zeros before the walk gives up:
// a stream whose last code ends inside the data never needs them.
constexpr std::size_t most_padding = 16;

// How many bytes of the stream the walk takes between two looks at whether
// to stop.
constexpr std::size_t look_every = std::size_t{1} << 18;

// ---- Bits, least significant first, waited for as they arrive --------------

class Bits {
 public:
  // Where the reading is: the buffer, its count of bits, the next byte and
  // how many bytes have come.
  struct Window {
    std::uint64_t buffer;
    unsigned count;
    std::size_t at;
    std::size_t have;
  };

  Bits(const unsigned char* data, std::size_t at, std::size_t have, WalkSource& source)
      : data_(data), start_(at), w_{0, 0, at, have}, source_(source) {}

  Window& window() { return w_; }
  const unsigned char* data() const { return data_; }
  // Eight bytes, the first the lowest.
  static std::uint64_t load(const unsigned char* p) {
    std::uint64_t word = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(&word, p, sizeof word);
#else
    for (int k = 7; k >= 0; --k) word = word << 8 | p[k];
#endif
    return word;
  }

  // Tops the buffer up to at least 56 bits from the 8 bytes at w.at, which
  // must be in the data, without a branch on how many it holds.
  static void top_up(Window& w, const unsigned char* data) {
    w.buffer |= load(data + w.at) << w.count;
    w.at += (63 - w.count) >> 3;
    w.count |= 56;
  }

  // At least n bits (n <= 56) in the buffer; false when the walk is to stop
  // or has run past the end of the data.
  bool fill(unsigned n) { return w_.count >= n || refill(n); }
  bool refill(unsigned n) {
    while (w_.count < n) {
      if (w_.have - w_.at >= 8) {
        top_up(w_, data_);
      } else if (w_.at < w_.have) {
        w_.buffer |= std::uint64_t{data_[w_.at++]} << w_.count;
        w_.count += 8;
      } else if (last_) {
        if (++padding_ > most_padding) return false;
        w_.count += 8;
      } else if (!arrive()) {
        return false;
      }
    }
    return true;
  }
  std::uint64_t peek() const { return w_.buffer; }
  unsigned count() const { return w_.count; }
  void drop(unsigned n) {
    w_.buffer >>= n;
    w_.count -= n;
  }
  // n bits (n <= 16) already in the buffer.
  unsigned take(unsigned n) {
    const unsigned v = static_cast<unsigned>(w_.buffer & ((std::uint64_t{1} << n) - 1));
    drop(n);
    return v;
  }
  // Skips to the next byte boundary, then n whole bytes.
  bool skip_bytes(std::size_t n) {
    drop(w_.count & 7u);
    while (n > 0 && w_.count >= 8) {
      drop(8);
      --n;
    }
    if (n == 0) return true;
    // The buffer is empty, but for the first bits of the next byte that a
    // load of eight bytes left above its count: what is left is in the
    // data, or still to come.
    w_.buffer = 0;
    while (w_.have - w_.at < n) {
      if (last_ || !arrive()) return false;
    }
    w_.at += n;
    return true;
  }
  bool stopped() const { return stopped_; }
  // Bits taken since the start, and whether they reach past the data.
  std::uint64_t taken() const { return (w_.at + padding_ - start_) * 8 - w_.count; }
  bool past_the_data() const { return (w_.at + padding_) * 8 - w_.count > w_.have * 8; }
  std::size_t start() const { return start_; }

 private:
  // Waits for more bytes, or to learn that none will come; false when the
  // walk is to stop.
  bool arrive() {
    bool last = false;
    const std::size_t now = source_.more(w_.have, last);
    if (now == w_.have && !last) {
      stopped_ = true;
      return false;
    }
    w_.have = now;
    last_ = last;
    return true;
  }

  const unsigned char* data_;
  std::size_t start_;
  Window w_;
  WalkSource& source_;
  bool last_ = false;
  bool stopped_ = false;
  std::size_t padding_ = 0;
};

// ---- Huffman codes ---------------------------------------------------------

enum class Kind { code_lengths, literals, distances };

// What a code stands for, packed with its length for the walk's loop:
// bits 0-3 the code's length (0: not in the fast table) and 4-5 clear, so
// that a shift by the entry takes a literal's code; 6-10 the bits it takes
// with its extra bits; 11-13 flags; 16-31 the symbol (code lengths), or the
// length's or distance's base.
constexpr std::uint32_t is_literal = 1u << 11;
constexpr std::uint32_t is_end = 1u << 12;
constexpr std::uint32_t is_invalid = 1u << 13;

constexpr std::array<std::uint16_t, 29> length_base{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                                    15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> distance_base{
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> distance_extra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Symbol s of a code of `kind`, of length `len`, as an entry.
std::uint32_t entry_of(Kind kind, unsigned s, unsigned len) {
  std::uint32_t flags = 0, value = s, extra = 0;
  if (kind == Kind::literals) {
    if (s < 256) {
      flags = is_literal;
    } else if (s == 256) {
      flags = is_end;
    } else if (s - 257 < length_base.size()) {
      value = length_base[s - 257];
      extra = length_extra[s - 257];
    } else {
      flags = is_invalid;
    }
  } else if (kind == Kind::distances) {
    if (s < distance_base.size()) {
      value = distance_base[s];
      extra = distance_extra[s];
    } else {
      flags = is_invalid;
    }
  }
  return value << 16 | flags | (len + extra) << 6 | len;
}

// A canonical code: the entries of its codes of up to fast_bits bits in a
// table read fast_bits at a time (0 for longer codes or none), and the
// counts and symbols by code for the longer ones.
struct Code {
  Kind kind;
  std::array<std::uint32_t, 1u << fast_bits> fast;
  std::array<std::uint16_t, max_bits + 1> count;
  std::array<std::uint16_t, 288> symbol;
};

unsigned reversed(unsigned code, int length) {
  unsigned r = 0;
  for (int k = 0; k < length; ++k, code >>= 1) r = r << 1 | (code & 1u);
  return r;
}

// Builds the code of n lengths; false where zlib refuses it: over-subscribed,
// or incomplete except for one code of one bit among literals or distances.
// A distance code with no codes at all zlib takes, and fails on first use;
// so does the walk. A code-length code with none zlib takes as well, and the
// block then fails for its missing end-of-block code; the walk refuses it.
bool build(Code& code, const std::uint8_t* length, int n, Kind kind) {
  code.kind = kind;
  code.count.fill(0);
  for (int s = 0; s < n; ++s) ++code.count[length[s]];
  code.count[0] = 0;
  int max = max_bits;
  while (max > 0 && code.count[static_cast<std::size_t>(max)] == 0) --max;
  code.fast.fill(0);
  if (max == 0) return kind == Kind::distances;
  int left = 1;
  for (int len = 1; len <= max_bits; ++len) {
    left <<= 1;
    left -= code.count[static_cast<std::size_t>(len)];
    if (left < 0) return false;
  }
  if (left > 0 && (kind == Kind::code_lengths || max != 1)) return false;

  std::array<unsigned, max_bits + 2> offset{};
  std::array<unsigned, max_bits + 2> next{};
  unsigned c = 0;
  for (int len = 1; len <= max_bits; ++len) {
    const std::size_t l = static_cast<std::size_t>(len);
    offset[l + 1] = offset[l] + code.count[l];
    c = (c + code.count[l - 1]) << 1;
    next[l] = c;
  }
  for (int s = 0; s < n; ++s) {
    const int len = length[s];
    if (len == 0) continue;
    const std::size_t l = static_cast<std::size_t>(len);
    code.symbol[offset[l]++] = static_cast<std::uint16_t>(s);
    const unsigned this_code = next[l]++;
    if (len > fast_bits) continue;
    const std::uint32_t entry = entry_of(kind, static_cast<unsigned>(s), static_cast<unsigned>(len));
    for (unsigned r = reversed(this_code, len); r < (1u << fast_bits); r += 1u << len) code.fast[r] = entry;
  }
  return true;
}

// The entry of a code longer than fast_bits at the start of `bits`, or 0
// for a code the code does not have.
std::uint32_t long_entry(const Code& code, std::uint64_t bits) {
  unsigned c = 0, first = 0, index = 0;
  for (int len = 1; len <= max_bits; ++len) {
    c |= static_cast<unsigned>(bits >> (len - 1)) & 1u;
    const unsigned count = code.count[static_cast<std::size_t>(len)];
    if (c < first + count) {
      return entry_of(code.kind, code.symbol[index + (c - first)], static_cast<unsigned>(len));
    }
    index += count;
    first = (first + count) << 1;
    c <<= 1;
  }
  return 0;
}

// The entry of the next code, with at least max_bits bits in `bits`.
inline std::uint32_t entry_at(const Code& code, std::uint64_t bits) {
  const std::uint32_t entry = code.fast[bits & fast_mask];
  return (entry & 15u) != 0 ? entry : long_entry(code, bits);
}

// ---- Blocks ----------------------------------------------------------------

enum class Step { on, unsound, stopped };

Step stop_or_unsound(const Bits& in) { return in.stopped() ? Step::stopped : Step::unsound; }

// A dynamic block's header: its two codes, as zlib reads them.
Step read_codes(Bits& in, Code& literals, Code& distances) {
  static constexpr std::array<std::uint8_t, 19> order{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
  if (!in.fill(14)) return stop_or_unsound(in);
  const unsigned n_literals = in.take(5) + 257;
  const unsigned n_distances = in.take(5) + 1;
  const unsigned n_lengths = in.take(4) + 4;
  if (n_literals > 286 || n_distances > 30) return Step::unsound;
  std::array<std::uint8_t, 19> code_length{};
  for (unsigned k = 0; k < n_lengths; ++k) {
    if (!in.fill(3)) return stop_or_unsound(in);
    code_length[order[k]] = static_cast<std::uint8_t>(in.take(3));
  }
  Code lengths;
  if (!build(lengths, code_length.data(), 19, Kind::code_lengths)) return Step::unsound;
  std::array<std::uint8_t, 286 + 30> length{};
  const unsigned total = n_literals + n_distances;
  unsigned have = 0;
  while (have < total) {
    if (!in.fill(max_bits + 7)) return stop_or_unsound(in);
    const std::uint32_t entry = entry_at(lengths, in.peek());
    if (entry == 0) return Step::unsound;
    in.drop(entry & 15u);
    const unsigned symbol = entry >> 16;
    if (symbol < 16) {
      length[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned copies = 0;
    if (symbol == 16) {
      if (have == 0) return Step::unsound;
      value = length[have - 1];
      copies = 3 + in.take(2);
    } else if (symbol == 17) {
      copies = 3 + in.take(3);
    } else {
      copies = 11 + in.take(7);
    }
    if (have + copies > total) return Step::unsound;
    while (copies-- > 0) length[have++] = value;
  }
  if (length[256] == 0) return Step::unsound;
  if (!build(literals, length.data(), static_cast<int>(n_literals), Kind::literals) ||
      !build(distances, length.data() + n_literals, static_cast<int>(n_distances), Kind::distances))
    return Step::unsound;
  return Step::on;
}

void fixed_codes(Code& literals, Code& distances) {
  std::array<std::uint8_t, 288> length{};
  for (std::size_t s = 0; s < 288; ++s) length[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  build(literals, length.data(), 288, Kind::literals);
  std::array<std::uint8_t, 32> distance{};
  distance.fill(5);
  build(distances, distance.data(), 32, Kind::distances);
}

// The codes of one Huffman block, up to its end-of-block code; `out` counts
// the bytes it decodes to. The bit buffer is held in locals here, where the
// walk spends its time, and handed back to `in` for the last bytes that
// have come.
Step walk_codes(Bits& in, const Code& literals, const Code& distances, std::uint64_t& out,
                std::uint64_t most, WalkSource& source) {
  Bits::Window w = in.window();
  std::uint64_t n = out;
  Step step = Step::on;
  auto drop = [&](unsigned bits) {
    w.buffer >>= bits;
    w.count -= bits;
  };
  // The value of a length or distance entry: its base and extra bits.
  auto value = [&](std::uint32_t entry) {
    const unsigned extra = ((entry >> 6) & 31u) - (entry & 15u);
    return (entry >> 16) + static_cast<unsigned>((w.buffer >> (entry & 15u)) & ((1u << extra) - 1));
  };
  // Where to look next at whether to stop, and at the length so far, which
  // literals alone add to without a look.
  std::size_t look_at = w.at + look_every;
  auto refill = [&] { Bits::top_up(w, in.data()); };
  auto literal = [&](std::uint32_t entry) {
    w.buffer >>= entry & 63u;
    w.count -= entry & 15u;
    ++n;
  };
  for (;;) {
    // A length and its distance take at most 15 + 5 + 15 + 13 bits. Far
    // from the end of what has come, the buffer is topped up without a
    // branch, and once more before a length; near it, through `in`, which
    // waits for more.
    const bool ahead = w.have - w.at >= 16;
    if (ahead) {
      refill();
    } else if (w.count < 48) {
      in.window() = w;
      const bool filled = in.fill(48);
      w = in.window();
      if (!filled) {
        step = stop_or_unsound(in);
        break;
      }
    }
    if (w.at >= look_at) {
      if (source.stopping()) {
        step = Step::stopped;
        break;
      }
      if (n > most) {
        step = Step::unsound;
        break;
      }
      look_at = w.at + look_every;
    }
    // Up to three literals, which 48 bits always hold, each code looked up
    // as soon as the one before it is taken.
    std::uint32_t entry = literals.fast[w.buffer & fast_mask];
    if (entry & is_literal) {
      literal(entry);
      entry = literals.fast[w.buffer & fast_mask];
      if (!(entry & is_literal)) goto other;
      literal(entry);
      entry = literals.fast[w.buffer & fast_mask];
      if (!(entry & is_literal)) goto other;
      literal(entry);
      continue;
    other:
      if (w.count < 48) {
        if (!ahead) continue;
        refill();
      }
    }
    if (entry == 0) {
      entry = long_entry(literals, w.buffer);
      if (entry & is_literal) {
        literal(entry);
        continue;
      }
    }
    if (entry == 0 || (entry & is_invalid)) {
      step = Step::unsound;
      break;
    }
    if (entry & is_end) {
      drop(entry & 15u);
      if (n > most) step = Step::unsound;
      break;
    }
    const unsigned length = value(entry);
    drop((entry >> 6) & 31u);
    const std::uint32_t far = entry_at(distances, w.buffer);
    if (far == 0 || (far & is_invalid)) {
      step = Step::unsound;
      break;
    }
    // No distance reaches past the start once 32 KiB are behind.
    if (n < 32768 && value(far) > n) {
      step = Step::unsound;
      break;
    }
    drop((far >> 6) & 31u);
    n += length;
  }
  in.window() = w;
  out = n;
  return step;
}

}  // namespace

WalkEnd walk_deflate(const unsigned char* data, std::size_t start, std::size_t have,
                     WalkSource& source, std::uint64_t most) {
  Bits in(data, start, have, source);
  Code literals;
  Code distances;
  WalkEnd end;
  bool final = false;
  auto verdict = [&](Step step) {
    end.verdict = step == Step::stopped ? WalkEnd::stopped : WalkEnd::unsound;
    return end;
  };
  while (!final) {
    if (source.stopping()) return verdict(Step::stopped);
    if (!in.fill(3)) return verdict(stop_or_unsound(in));
    final = in.take(1) == 1;
    const unsigned type = in.take(2);
    Step step = Step::on;
    if (type == 0) {
      if (!in.fill(in.count() % 8 + 32)) return verdict(stop_or_unsound(in));
      in.drop(in.count() % 8);
      const unsigned length = in.take(16);
      const unsigned check = in.take(16);
      if (length != (~check & 0xffffu)) return verdict(Step::unsound);
      if (!in.skip_bytes(length)) return verdict(stop_or_unsound(in));
      end.content += length;
      if (end.content > most) return verdict(Step::unsound);
      continue;
    }
    if (type == 1) {
      fixed_codes(literals, distances);
    } else if (type == 2) {
      step = read_codes(in, literals, distances);
    } else {
      step = Step::unsound;
    }
    if (step == Step::on) step = walk_codes(in, literals, distances, end.content, most, source);
    if (step != Step::on) return verdict(step);
  }
  if (in.past_the_data()) return verdict(Step::unsound);
  end.verdict = WalkEnd::sound;
  end.end = in.start() + static_cast<std::size_t>((in.taken() + 7) / 8);
  return end;
}

}  // namespace quobrel
