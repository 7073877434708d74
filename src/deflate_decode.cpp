// The decoder: a bit reader that waits for its bytes, canonical Huffman
// codes checked as zlib's inflate_table() checks them and built into tables
// by doubling, and the blocks, with a fast loop for the codes far from the
// ends of the input and of the output.
#include "deflate_decode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

// A second copy of the loop that decodes the codes, for x86 processors with
// BMI2, picked at run time, where the compiler takes target attributes and
// the build does not assume BMI2 already.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__BMI2__) && !defined(QUOBREL_DECODE_PLAIN)
#define QUOBREL_DECODE_BMI2 1
#else
#define QUOBREL_DECODE_BMI2 0
#endif

namespace quobrel {

namespace {

// ---- The format's limits ------------------------------------------------------

constexpr unsigned max_code_bits = 15;
constexpr unsigned max_length_code_bits = 7;  // of the code-length code
constexpr unsigned length_code_symbols = 19;
// The fixed code's symbols; a dynamic block declares at most 286 and 30.
constexpr unsigned literal_symbols = 288;
constexpr unsigned distance_symbols = 32;
constexpr unsigned dynamic_literals_most = 286;
constexpr unsigned dynamic_distances_most = 30;
constexpr unsigned length_extra_most = 5;
constexpr unsigned distance_extra_most = 13;
constexpr unsigned match_most = 258;
constexpr unsigned end_of_block = 256;

// ---- Tables ------------------------------------------------------------------

// A code is looked up by its first bits in a root table; a longer code goes
// on in a subtable behind the root. A root never has more bits than the
// code's longest length.
constexpr unsigned literal_root = 11;
constexpr unsigned distance_root = 8;
constexpr unsigned length_code_root = max_length_code_bits;

// The most entries a table can need, root and subtables, over every code
// zlib takes: what zlib's examples/enough.c finds for the symbols, root bits
// and longest code ("enough 288 11 15", "enough 32 8 15"). A root as long as
// the longest code needs no subtable.
constexpr std::size_t literal_entries = 2342;
constexpr std::size_t distance_entries = 402;
constexpr std::size_t length_code_entries = std::size_t{1} << length_code_root;
// The fixed codes' longest: 9 bits for literals and lengths, 5 for distances.
constexpr unsigned fixed_literal_bits = 9;
constexpr unsigned fixed_distance_bits = 5;
static_assert(fixed_literal_bits <= literal_root && fixed_distance_bits <= distance_root,
              "the fixed codes need no subtables");

// An entry, in 32 bits:
//   0-4    the bits it takes from the buffer: a literal's code (or two
//          literals' codes), the end's, a length's or a distance's code and
//          its extra bits, or for a subtable the root's bits (bits 5-7
//          clear, so that a shift by the entry takes them);
//   8-11   its code's length in its table, a subtable's index bits, or for
//          literals whether it holds two;
//   12-15  flags;
//   16-31  the literal (and a second in 24-31), a code-length symbol, a
//          length's or a distance's base, or where a subtable starts.
constexpr std::uint32_t is_literal = 1u << 12;
constexpr std::uint32_t is_end = 1u << 13;
constexpr std::uint32_t is_invalid = 1u << 14;
constexpr std::uint32_t is_sub = 1u << 15;
// A literal's entry that holds two (the second in bits 24-31).
constexpr std::uint32_t two_literals = 1u << 8;
// What no code stands for (an incomplete code's missing codes, a fixed
// code's symbols no stream may use).
constexpr std::uint32_t invalid_entry = is_invalid | 1u << 8 | 1u;

constexpr unsigned taken(std::uint32_t e) { return e & 31u; }
constexpr unsigned code_bits(std::uint32_t e) { return (e >> 8) & 15u; }
static_assert(max_code_bits + distance_extra_most < 32, "an entry's bits fit bits 0-4");
static_assert(std::max(literal_entries, distance_entries) < (std::size_t{1} << 16), "a subtable's start fits bits 16-31");

constexpr std::array<std::uint16_t, 29> length_base{3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                    15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> distance_base{
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> distance_extra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// What each symbol of a code stands for: an entry without its code's
// length, which build() adds.
template <std::size_t n, class Of>
constexpr std::array<std::uint32_t, n> meanings(Of of) {
  std::array<std::uint32_t, n> m{};
  for (unsigned s = 0; s < n; ++s) m[s] = of(s);
  return m;
}
constexpr auto literal_meaning = meanings<literal_symbols>([](unsigned s) -> std::uint32_t {
  if (s < end_of_block) return std::uint32_t{s} << 16 | is_literal;
  if (s == end_of_block) return is_end;
  if (s - 257 < length_base.size()) return std::uint32_t{length_base[s - 257]} << 16 | length_extra[s - 257];
  return is_invalid;  // 286 and 287
});
constexpr auto distance_meaning = meanings<distance_symbols>([](unsigned s) -> std::uint32_t {
  if (s < distance_base.size()) return std::uint32_t{distance_base[s]} << 16 | distance_extra[s];
  return is_invalid;  // 30 and 31
});
constexpr auto length_code_meaning =
    meanings<length_code_symbols>([](unsigned s) -> std::uint32_t { return std::uint32_t{s} << 16; });

// A code's table as the decoder reads it.
struct Code {
  const std::uint32_t* table;
  unsigned root;
};

// How zlib's inflate_table() takes a code with fewer codes than its lengths
// could have.
enum class Short {
  refused,  // the code-length code: complete or nothing
  lone,     // one code of one bit, the other bit's code invalid
  lone_or_none,  // the same, or no codes at all, each invalid (distances)
};

// The next codeword of `len` bits in canonical order, both as they are read
// (least significant bit first): the highest 0 bit among the first `len`
// is set and the bits after it cleared; a longer codeword that follows
// appends zeros, which changes nothing read this way.
inline unsigned next_codeword(unsigned codeword, unsigned len) {
  const unsigned ones = codeword ^ ((1u << len) - 1);  // not 0: the codeword is not the last
  const unsigned bit = 1u << (31 - __builtin_clz(ones));
  return (codeword & (bit - 1)) | bit;
}

// Builds the table of the code whose symbol s has length[s] bits (0 for
// none), n symbols, with at most `most_root` root bits, into table[0,
// capacity). Returns how many entries it filled, or 0 where zlib refuses
// the code: over-subscribed, or incomplete other than as `short_codes`
// allows. Each length is at most 15.
std::size_t build(std::uint32_t* table, std::size_t capacity, unsigned& root, const std::uint8_t* length, unsigned n,
           unsigned most_root, const std::uint32_t* meaning, Short short_codes) {
  // The symbols are counted, and then sorted, in four parts side by side,
  // each with counts of its own, so that a run of symbols of one length (the
  // unused ones, most often) makes four short chains of increments, not one
  // long one.
  constexpr unsigned parts = 4;
  const unsigned part_size = n / parts;
  std::array<std::array<unsigned, parts>, max_code_bits + 1> part_count{};
  for (unsigned s = 0; s < part_size; ++s) {
    for (unsigned k = 0; k < parts; ++k) ++part_count[length[k * part_size + s]][k];
  }
  for (unsigned s = parts * part_size; s < n; ++s) ++part_count[length[s]][parts - 1];
  std::array<unsigned, max_code_bits + 1> count{};
  for (unsigned len = 0; len <= max_code_bits; ++len) {
    for (unsigned k = 0; k < parts; ++k) count[len] += part_count[len][k];
  }
  unsigned longest = max_code_bits;
  while (longest > 0 && count[longest] == 0) --longest;
  if (longest == 0) {
    if (short_codes != Short::lone_or_none) return 0;
    root = 1;
    table[0] = table[1] = invalid_entry;
    return 2;
  }
  // How much of the code space is left at each length, as zlib counts it.
  int left = 1;
  for (unsigned len = 1; len <= max_code_bits; ++len) {
    left = 2 * left - static_cast<int>(count[len]);
    if (left < 0) return 0;
  }
  if (left > 0 && (short_codes == Short::refused || longest != 1)) return 0;

  // The symbols in canonical order: by length, then by symbol, after those
  // of no length (sorted too, which costs less than a branch on each).
  std::array<std::uint16_t, literal_symbols> sorted;
  std::array<std::array<unsigned, parts>, max_code_bits + 1> at;
  unsigned sum = 0;
  for (unsigned len = 0; len <= max_code_bits; ++len) {
    for (unsigned k = 0; k < parts; ++k) {
      at[len][k] = sum;
      sum += part_count[len][k];
    }
  }
  for (unsigned s = 0; s < part_size; ++s) {
    for (unsigned k = 0; k < parts; ++k) {
      const unsigned symbol = k * part_size + s;
      sorted[at[length[symbol]][k]++] = static_cast<std::uint16_t>(symbol);
    }
  }
  for (unsigned s = parts * part_size; s < n; ++s) sorted[at[length[s]][parts - 1]++] = static_cast<std::uint16_t>(s);
  const std::uint16_t* symbol = sorted.data() + count[0];
  // A literal's entry holds no code length (its bits 8-11 tell one literal
  // from two).
  auto entry = [&](unsigned s, unsigned len) {
    return meaning[s] + len + ((meaning[s] & is_literal) ? 0 : len << 8);
  };
  if (left > 0) {
    // One code of one bit: codeword 0; 1 stands for nothing.
    root = 1;
    table[0] = entry(symbol[0], 1);
    table[1] = invalid_entry;
    return 2;
  }

  root = std::min(most_root, longest);
  // The codes of up to `root` bits, by doubling: the codewords of each length
  // are put in the first 2^len entries, each at the index it is read as;
  // then those entries are copied once after themselves, which repeats each
  // for the value of the next bit, and the next length goes on. The last
  // codeword is all ones.
  //   Where the codes of two literals take no more than the root's bits
  // together, the entries read as the first's code and then the second's
  // hold both literals: put in when the table has 2^(their bits) entries,
  // all their codes already in, and repeated by the copies after. A code
  // that comes later never has the first's code as its start, so nothing
  // else is put where they are.
  struct Short_literal {
    std::uint16_t codeword;
    std::uint8_t literal;
  };
  std::array<Short_literal, end_of_block> short_literals;
  // Those of each length l: short_literals[short_end[l - 1], short_end[l]).
  std::array<unsigned, literal_root + 1> short_end{};
  unsigned n_short = 0;
  auto close = [&](unsigned l) {
    if (l <= literal_root) short_end[l] = n_short;
  };
  auto put_pairs = [&](unsigned bits) {
    if (bits > root) return;
    for (unsigned first = 1; first < bits; ++first) {
      const unsigned second = bits - first;
      for (unsigned a = short_end[first - 1]; a < short_end[first]; ++a) {
        const std::uint32_t both = std::uint32_t{short_literals[a].literal} << 16 | is_literal | two_literals | bits;
        for (unsigned b = short_end[second - 1]; b < short_end[second]; ++b) {
          table[short_literals[a].codeword | short_literals[b].codeword << first] =
              both | std::uint32_t{short_literals[b].literal} << 24;
        }
      }
    }
  };
  unsigned codeword = 0;
  unsigned len = 1;
  while (count[len] == 0) ++len;
  unsigned filled = 1u << len;
  unsigned here = count[len];
  while (len <= root) {
    for (; here > 0; --here) {
      const unsigned s = *symbol++;
      table[codeword] = entry(s, len);
      if (len < root && (meaning[s] & is_literal)) {
        short_literals[n_short++] = {static_cast<std::uint16_t>(codeword), static_cast<std::uint8_t>(s)};
      }
      if (codeword == filled - 1) {
        for (unsigned bits = len;; ++bits) {
          close(bits);
          put_pairs(bits);
          if (filled == (1u << root)) return filled;
          std::memcpy(table + filled, table, filled * sizeof *table);
          filled <<= 1;
        }
      }
      codeword = next_codeword(codeword, len);
    }
    do {
      close(len);
      put_pairs(len);
      if (++len <= root) {
        std::memcpy(table + filled, table, filled * sizeof *table);
        filled <<= 1;
      }
    } while ((here = count[len]) == 0);
  }

  // The longer codes: each run of them that shares the first `root` bits
  // gets a subtable after the root, as large as zlib makes it: 2^(len -
  // root) entries for the run's first length, doubled until the codes left
  // fill it. Its entries repeat each code for the bits it does not take.
  const unsigned root_mask = (1u << root) - 1;
  std::size_t end = std::size_t{1} << root;
  std::size_t start = 0;
  unsigned prefix = ~0u;
  for (;;) {
    if ((codeword & root_mask) != prefix) {
      prefix = codeword & root_mask;
      unsigned bits = len - root;
      unsigned used = here;
      while (used < (1u << bits)) {
        ++bits;
        used = 2 * used + count[root + bits];
      }
      start = end;
      end = start + (std::size_t{1} << bits);
      if (end > capacity) return 0;  // beyond zlib's bound: never (the tests build the worst)
      table[prefix] = static_cast<std::uint32_t>(start) << 16 | is_sub | bits << 8 | root;
    }
    const std::uint32_t e = entry(*symbol++, len - root);
    for (std::size_t k = start + (codeword >> root); k < end; k += std::size_t{1} << (len - root)) table[k] = e;
    if (codeword == (1u << len) - 1) return end;
    codeword = next_codeword(codeword, len);
    if (--here == 0) {
      while ((here = count[++len]) == 0) {
      }
    }
  }
}

}  // namespace

// The tables of one call: the current dynamic block's, and the fixed codes',
// built once, at the first fixed block.
struct DecodeTables::Codes {
  std::array<std::uint32_t, literal_entries> literals;
  std::array<std::uint32_t, distance_entries> distances;
  std::array<std::uint32_t, length_code_entries> length_codes;
  std::array<std::uint32_t, std::size_t{1} << fixed_literal_bits> fixed_literals;
  std::array<std::uint32_t, std::size_t{1} << fixed_distance_bits> fixed_distances;
  unsigned literal_bits = 0, distance_bits = 0;
  unsigned fixed_literal_root = 0, fixed_distance_root = 0;  // 0 until built
};

namespace {

// Eight bytes, the first the lowest (the host is little-endian: core.h).
inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
inline void store64(unsigned char* p, std::uint64_t word) { std::memcpy(p, &word, sizeof word); }
inline void store16(unsigned char* p, std::uint16_t word) { std::memcpy(p, &word, sizeof word); }

// How many bytes of the stream the decoder takes between two looks at
// whether to stop.
constexpr std::size_t look_every = std::size_t{1} << 18;

// Bytes read past the end of the data as zeros before the decoder gives up:
// a stream whose last code ends inside the data never needs them.
constexpr std::size_t most_padding = 16;

// ---- Bits, least significant first, waited for as they arrive --------------

// Where the reading is: the buffer, its count of bits, the next byte and how
// many bytes have come. Bits of the buffer above its count are either the
// next bits of the stream or zeros.
struct Window {
  std::uint64_t buffer;
  unsigned count;
  std::size_t at;
  std::size_t have;
};

constexpr unsigned buffer_bits = 64;
// A top-up loads a word at w.at and moves on by the whole bytes that fit
// above the count: at least this many bits are in then,
constexpr unsigned topped_up = buffer_bits - 8;
// reading this many bytes from where it starts, and moving on at most
constexpr std::size_t top_up_load = sizeof(std::uint64_t);
constexpr std::size_t top_up_step = top_up_load - 1;
static_assert(top_up_load * 8 == buffer_bits, "a top-up loads one buffer's bits");

// Tops the buffer up to at least `topped_up` bits from the 8 bytes at w.at,
// which must be in the data, without a branch on how many it holds.
inline void top_up(std::uint64_t& buffer, unsigned& count, std::size_t& at, const unsigned char* data) {
  buffer |= load64(data + at) << (count & 63u);
  at += (buffer_bits - 1 - count) >> 3;
  count |= topped_up;
}
inline void top_up(Window& w, const unsigned char* data) { top_up(w.buffer, w.count, w.at, data); }

class Bits {
 public:
  Bits(const unsigned char* data, std::size_t at, std::size_t have, DecodeSource& source)
      : data_(data), start_(at), w_{0, 0, at, have}, source_(source) {}
  Window& window() { return w_; }
  const unsigned char* data() const { return data_; }
  // How many bytes are decoded, told to the source when the bits wait.
  void made(std::size_t n) { made_ = n; }
  // At least n bits (n <= topped_up) in the buffer; false when the decoder
  // is to stop or has run past the end of the data.
  bool fill(unsigned n) { return w_.count >= n || refill(n); }
  bool refill(unsigned n) {
    while (w_.count < n) {
      if (w_.have - w_.at >= top_up_load) {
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
  // Skips to the next byte boundary, then copies n whole bytes to `out`.
  bool copy_bytes(std::size_t n, unsigned char* out) {
    drop(w_.count & 7u);
    while (n > 0 && w_.count >= 8) {
      *out++ = static_cast<unsigned char>(w_.buffer);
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
    std::memcpy(out, data_ + w_.at, n);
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
  // decoder is to stop.
  bool arrive() {
    bool last = false;
    const std::size_t now = source_.more(w_.have, last, made_);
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
  DecodeSource& source_;
  std::size_t made_ = 0;
  bool last_ = false;
  bool stopped_ = false;
  std::size_t padding_ = 0;
};

// The value of a length or distance entry: its base and its extra bits,
// which follow its code in `bits` (the buffer from the code on). Such an
// entry's flags are clear, so its bits 8-15 are its code's length, and its
// low byte what it takes: each read whole, without a mask of its own, as a
// shift or bzhi reads it.
inline unsigned value_of(std::uint32_t entry, std::uint64_t bits) {
  return (entry >> 16) +
         static_cast<unsigned>((bits & ((std::uint64_t{1} << (entry & 0xffu)) - 1)) >> ((entry >> 8) & 0xffu));
}
constexpr bool flags_clear(const std::uint32_t* meaning, unsigned from, unsigned to) {
  for (unsigned s = from; s < to; ++s) {
    if (meaning[s] & (is_literal | is_end | is_invalid | is_sub)) return false;
  }
  return true;
}
static_assert(flags_clear(literal_meaning.data(), end_of_block + 1, end_of_block + 1 + length_base.size()) &&
                  flags_clear(distance_meaning.data(), 0, distance_base.size()),
              "a length's and a distance's entries have no flags");

// ---- Blocks ----------------------------------------------------------------

enum class Step { on, unsound, stopped };
Step stop_or_unsound(const Bits& in) { return in.stopped() ? Step::stopped : Step::unsound; }

// A dynamic block's header: its two codes, as zlib reads them.
Step read_codes(Bits& in, DecodeTables::Codes& t) {
  static constexpr std::array<std::uint8_t, length_code_symbols> order{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
  if (!in.fill(14)) return stop_or_unsound(in);
  const unsigned n_literals = in.take(5) + 257;
  const unsigned n_distances = in.take(5) + 1;
  const unsigned n_lengths = in.take(4) + 4;
  if (n_literals > dynamic_literals_most || n_distances > dynamic_distances_most) return Step::unsound;
  std::array<std::uint8_t, length_code_symbols> code_length{};
  for (unsigned k = 0; k < n_lengths; ++k) {
    if (!in.fill(3)) return stop_or_unsound(in);
    code_length[order[k]] = static_cast<std::uint8_t>(in.take(3));
  }
  unsigned root = 0;
  if (!build(t.length_codes.data(), t.length_codes.size(), root, code_length.data(), length_code_symbols,
             length_code_root, length_code_meaning.data(), Short::refused))
    return Step::unsound;
  const unsigned mask = (1u << root) - 1;
  std::array<std::uint8_t, dynamic_literals_most + dynamic_distances_most> length{};
  const unsigned total = n_literals + n_distances;
  unsigned have = 0;
  while (have < total) {
    // A code of up to 7 bits and up to 7 extra bits.
    if (!in.fill(max_length_code_bits + 7)) return stop_or_unsound(in);
    const std::uint32_t entry = t.length_codes[in.peek() & mask];
    in.drop(taken(entry));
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
    std::memset(length.data() + have, value, copies);
    have += copies;
  }
  if (length[end_of_block] == 0) return Step::unsound;
  if (!build(t.literals.data(), t.literals.size(), t.literal_bits, length.data(), n_literals, literal_root,
             literal_meaning.data(), Short::lone) ||
      !build(t.distances.data(), t.distances.size(), t.distance_bits, length.data() + n_literals, n_distances,
             distance_root, distance_meaning.data(), Short::lone_or_none))
    return Step::unsound;
  return Step::on;
}

void build_fixed_codes(DecodeTables::Codes& t) {
  std::array<std::uint8_t, literal_symbols> length{};
  for (std::size_t s = 0; s < literal_symbols; ++s) length[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  std::array<std::uint8_t, distance_symbols> distance{};
  distance.fill(fixed_distance_bits);
  build(t.fixed_literals.data(), t.fixed_literals.size(), t.fixed_literal_root, length.data(), literal_symbols,
        literal_root, literal_meaning.data(), Short::lone);
  build(t.fixed_distances.data(), t.fixed_distances.size(), t.fixed_distance_root, distance.data(),
        distance_symbols, distance_root, distance_meaning.data(), Short::lone_or_none);
}

// ---- The fast loop's margins -------------------------------------------------

// The most bits of one code and its extra bits.
constexpr unsigned length_bits_most = max_code_bits + length_extra_most;
constexpr unsigned distance_bits_most = max_code_bits + distance_extra_most;
// A pass of the fast loop starts after a top-up, with the entry of its
// first code looked up, and takes each entry as it looks it up. After the
// top-up the buffer holds, without another: three literals from the root
// and the root bits of the code after them,
static_assert(3 * literal_root + literal_root <= topped_up, "three literals and a look-up after one top-up");
// or two literals, a length and the root bits of its distance,
static_assert(2 * literal_root + length_bits_most + distance_root <= topped_up,
              "two literals, a length and a distance's look-up after one top-up");
// or two literals, a literal from a subtable and the root bits after it.
static_assert(2 * literal_root + max_code_bits + literal_root <= topped_up,
              "two literals, a long literal and a look-up after one top-up");
// Before a distance the buffer is topped up where it might not hold the
// distance and the next code's root bits, which a top-up gives:
constexpr unsigned fast_distance_bits = distance_bits_most + literal_root;
static_assert(fast_distance_bits <= topped_up, "a distance and a look-up after one top-up");

// A top-up reads 8 bytes from where it starts and moves on by the whole
// bytes that fit above the count: from any count at most top_up_step, and
// when `gone` bits were taken since the last top-up, which left at least
// topped_up, at most
constexpr std::size_t top_up_after(unsigned gone) { return (buffer_bits - 1 - (topped_up - gone)) / 8; }
// A pass, from a look at the margins to the next, ends with a top-up; before
// it, a match may top up once more, after at most two literals and its
// length. So a pass reads at most a word from where its second-last top-up
// left off. On entering, the loop tops up first, from any count, and the
// input it may read ahead of a look is
constexpr std::size_t fast_pass_input = top_up_after(2 * literal_root + length_bits_most) + top_up_load;
constexpr std::size_t fast_input = top_up_step + fast_pass_input;
static_assert(fast_input == 21, "7 on entering, 6 after two literals and a length, and a word");

// A match is copied 8 bytes at a time: the first five words whatever its
// length, then two words at a time, or one word at a time in steps of a
// distance under 8, each started before the match's end. It writes from its
// start to the end of its last word
constexpr std::size_t copy_word = sizeof(std::uint64_t);
constexpr std::size_t copy_first = 5 * copy_word;
constexpr std::size_t copy_steps = 2 * copy_word;
constexpr std::size_t copy_written(std::size_t length, std::size_t distance) {
  if (distance >= copy_word || distance == 1) {
    return length <= copy_first ? copy_first
                                : copy_first + (length - copy_first + copy_steps - 1) / copy_steps * copy_steps;
  }
  return (length - 1) / distance * distance + copy_word;
}
// and so at most, over every length and distance,
constexpr std::size_t copy_most_of() {
  std::size_t most = 0;
  for (std::size_t length = 3; length <= match_most; ++length) {
    for (std::size_t distance = 1; distance <= copy_word; ++distance) most = std::max(most, copy_written(length, distance));
  }
  return most;
}
constexpr std::size_t copy_most = copy_most_of();
// A pass looks up at most two literal entries and then a match, or three
// literal entries; each entry stores two bytes and moves on by one or two.
constexpr std::size_t literal_store = 2;
constexpr std::size_t fast_room = std::max<std::size_t>(2 * literal_store + copy_most, 3 * literal_store);
static_assert(fast_room == 4 + 258 + 6, "four literals and a match of 258 with its last word");

// Copies a match of `length` bytes from `distance` back to `to`, 8 bytes at
// a time where the match is that far back (the first five words without a
// look at the length, which most matches are within), as one byte stored
// over and over at distance 1, and otherwise in steps of its distance; it
// writes copy_written(length, distance) bytes from `to`.
__attribute__((always_inline)) inline void copy_match_fast(unsigned char* to, unsigned length, unsigned distance) {
  unsigned char* const end = to + length;
  const unsigned char* from = to - distance;
  if (distance >= copy_word) {
    store64(to, load64(from));
    store64(to + 8, load64(from + 8));
    store64(to + 16, load64(from + 16));
    store64(to + 24, load64(from + 24));
    store64(to + 32, load64(from + 32));
    if (length <= copy_first) return;
    to += copy_first;
    from += copy_first;
    do {
      store64(to, load64(from));
      store64(to + 8, load64(from + 8));
      to += copy_steps;
      from += copy_steps;
    } while (to < end);
  } else if (distance == 1) {
    const std::uint64_t bytes = std::uint64_t{*from} * 0x0101010101010101u;
    store64(to, bytes);
    store64(to + 8, bytes);
    store64(to + 16, bytes);
    store64(to + 24, bytes);
    store64(to + 32, bytes);
    if (length <= copy_first) return;
    to += copy_first;
    do {
      store64(to, bytes);
      store64(to + 8, bytes);
      to += copy_steps;
    } while (to < end);
  } else {
    do {
      store64(to, load64(from));
      to += distance;
      from += distance;
    } while (to < end);
  }
}
// The codes of one Huffman block, up to its end-of-block code, decoded to
// out[produced, most). The bits are held in locals here, where the decoder
// spends its time, and handed back to `in` for the last bytes that have
// come. Inlined into the loop on the blocks.
__attribute__((always_inline)) inline Step decode_codes_with(Bits& in, const Code& literals, const Code& distances,
                                                             unsigned char* out, std::uint64_t& produced,
                                                             std::size_t most, DecodeSource& source,
                                                             std::size_t& look_at) {
  std::uint64_t buffer = in.window().buffer;
  unsigned count = in.window().count;
  std::size_t at = in.window().at;
  std::size_t have = in.window().have;
  auto put_back = [&] {
    Window& w = in.window();
    w.buffer = buffer;
    w.count = count;
    w.at = at;
  };
  auto get_back = [&] {
    const Window& w = in.window();
    buffer = w.buffer;
    count = w.count;
    at = w.at;
    have = w.have;
  };
  const unsigned char* const data = in.data();
  const std::uint32_t* const lit = literals.table;
  const std::uint32_t* const dist = distances.table;
  const unsigned lit_mask = (1u << literals.root) - 1;
  const unsigned dist_mask = (1u << distances.root) - 1;
  unsigned char* o = out + produced;
  unsigned char* const end = out + most;  // no byte is written at or past it
  // The fast loop's passes start below fast_end: at most fast_room bytes
  // before the end.
  unsigned char* const fast_end = most >= fast_room ? end - fast_room + 1 : out;
  // The entry of a subtable, read with the bits after the root's.
  auto in_subtable = [&](const std::uint32_t* table, std::uint32_t sub) {
    return table[(sub >> 16) + (buffer & ((1u << code_bits(sub)) - 1))];
  };
  for (;;) {
    if (at >= look_at) {
      look_at = at + look_every;
      if (source.stopping(at, static_cast<std::size_t>(o - out))) {
        put_back();
        produced = static_cast<std::uint64_t>(o - out);
        return Step::stopped;
      }
    }
    if (have - at >= fast_input && o < fast_end) {
      // Far from the end of the input, of the output and of the next look
      // at the source. The bits' count is kept in the low byte of `bits`
      // only: an entry is taken from it whole, as its bits 5-7 are clear
      // and what it borrows from above the byte is never read. Each entry
      // is taken as soon as it is looked up, the buffer before it kept in
      // `before` for a length's or a distance's extra bits, and the next
      // code's entry is looked up before the buffer is topped up, from the
      // bits that are in already.
      const unsigned char* p = data + at;
      const unsigned char* const p_last = data + std::min(have - fast_input, look_at);
      unsigned bits = count;
      std::uint64_t before = buffer;
      auto take = [&](std::uint32_t entry) {
        before = buffer;
        buffer >>= entry & 63u;
        bits -= entry;
      };
      // One literal or two, both bytes stored either way (the second, where
      // there is none, is written over by what comes next).
      auto put_literals = [&](std::uint32_t entry) {
        store16(o, static_cast<std::uint16_t>(entry >> 16));
        o += 1 + ((entry >> 8) & 1u);
      };
      auto fill = [&] {
        buffer |= load64(p) << (bits & 63u);
        p += top_up_step - ((bits >> 3) & 7u);
        bits |= topped_up;
      };
      Step step = Step::on;
      bool ended = false;
      fill();
      std::uint32_t e = lit[buffer & lit_mask];
      do {
        take(e);
        if (e & is_literal) {
          put_literals(e);
          e = lit[buffer & lit_mask];
          take(e);
          if (e & is_literal) {
            put_literals(e);
            e = lit[buffer & lit_mask];
            take(e);
            if (e & is_literal) {
              put_literals(e);
              e = lit[buffer & lit_mask];
              fill();
              continue;
            }
          }
        }
        if (e & (is_sub | is_end | is_invalid)) {
          if (e & is_sub) {
            e = in_subtable(lit, e);
            take(e);
            if (e & is_literal) {
              put_literals(e);
              e = lit[buffer & lit_mask];
              fill();
              continue;
            }
          }
          if (e & is_end) {
            ended = true;
            break;
          }
          if (e & is_invalid) {
            step = Step::unsound;
            break;
          }
        }
        // A length, then its distance, topped up first where the bits
        // left might not hold it and the next code's root.
        const unsigned length = value_of(e, before);
        std::uint32_t d = dist[buffer & dist_mask];
        if ((bits & 0xffu) < fast_distance_bits) fill();
        take(d);
        if (d & (is_sub | is_invalid)) {
          if (d & is_sub) {
            d = in_subtable(dist, d);
            take(d);
          }
          if (d & is_invalid) {
            step = Step::unsound;
            break;
          }
        }
        const unsigned distance = value_of(d, before);
        if (distance > static_cast<std::size_t>(o - out)) {
          step = Step::unsound;
          break;
        }
        // The next entry is looked up and the buffer topped up while the
        // match is copied.
        e = lit[buffer & lit_mask];
        fill();
        copy_match_fast(o, length, distance);
        o += length;
      } while (p <= p_last && o < fast_end);
      at = static_cast<std::size_t>(p - data);
      count = bits & 0xffu;
      if (step == Step::on && !ended) continue;
      put_back();
      produced = static_cast<std::uint64_t>(o - out);
      return step;
    }
    // Near the end of the input or of the output: one code at a time, through
    // `in`, which waits for more, and each match copied byte by byte.
    put_back();
    in.made(static_cast<std::size_t>(o - out));
    if (!in.fill(length_bits_most + distance_bits_most)) {
      get_back();
      produced = static_cast<std::uint64_t>(o - out);
      return stop_or_unsound(in);
    }
    get_back();
    auto take = [&](std::uint32_t entry) {
      buffer >>= entry & 63u;
      count -= taken(entry);
    };
    auto behind = [&](const std::uint32_t* table, std::uint32_t sub) {
      take(sub);
      return in_subtable(table, sub);
    };
    Step step = Step::on;
    std::uint32_t e = lit[buffer & lit_mask];
    if (e & is_sub) e = behind(lit, e);
    if (e & is_literal) {
      const unsigned n_literals = 1 + ((e >> 8) & 1u);
      if (static_cast<std::size_t>(end - o) < n_literals) {
        step = Step::unsound;
      } else {
        take(e);
        o[0] = static_cast<unsigned char>(e >> 16);
        if (n_literals == 2) o[1] = static_cast<unsigned char>(e >> 24);
        o += n_literals;
        continue;
      }
    } else if (e & (is_end | is_invalid)) {
      if (e & is_end) take(e);
      step = (e & is_end) ? Step::on : Step::unsound;
    } else {
      const unsigned length = value_of(e, buffer);
      take(e);
      std::uint32_t d = dist[buffer & dist_mask];
      if (d & is_sub) d = behind(dist, d);
      if (d & is_invalid) {
        step = Step::unsound;
      } else {
        const unsigned distance = value_of(d, buffer);
        take(d);
        if (distance > static_cast<std::size_t>(o - out) || length > static_cast<std::size_t>(end - o)) {
          step = Step::unsound;
        } else {
          const unsigned char* from = o - distance;
          for (unsigned k = 0; k < length; ++k) o[k] = from[k];
          o += length;
          continue;
        }
      }
    }
    put_back();
    produced = static_cast<std::uint64_t>(o - out);
    return step;
  }
}

}  // namespace

DecodeTables::DecodeTables() : codes_(new Codes) {}
DecodeTables::~DecodeTables() = default;

TableFill deflate_table_fill(const std::uint8_t* length, unsigned n, bool distances) {
  DecodeTables tables;
  DecodeTables::Codes& t = tables.codes();
  unsigned root = 0;
  if (distances) {
    return {build(t.distances.data(), t.distances.size(), root, length, n, distance_root, distance_meaning.data(),
                  Short::lone_or_none),
            t.distances.size()};
  }
  return {build(t.literals.data(), t.literals.size(), root, length, n, literal_root, literal_meaning.data(), Short::lone),
          t.literals.size()};
}

DecodeEnd decode_deflate(const unsigned char* data, std::size_t start, std::size_t have,
                         DecodeSource& source, unsigned char* out, std::size_t most) {
  DecodeTables tables;
  return decode_deflate(data, start, have, source, out, most, tables);
}

namespace {

// The blocks of a stream, decoded with the tables `t`. Inlined into one
// function per instruction set, so that the loop on the codes is inlined
// into each, the per-block cost of a stream of tiny blocks as small as it
// can be.
__attribute__((always_inline)) inline DecodeEnd decode_blocks_with(const unsigned char* data, std::size_t start,
                                                                   std::size_t have, DecodeSource& source,
                                                                   unsigned char* out, std::size_t most,
                                                                   DecodeTables::Codes& t) {
  Bits in(data, start, have, source);
  // Built at the first fixed block of each call.
  t.fixed_literal_root = t.fixed_distance_root = 0;
  DecodeEnd end;
  bool final = false;
  std::size_t look_at = start;
  auto verdict = [&](Step step) {
    end.verdict = step == Step::stopped ? DecodeEnd::stopped : DecodeEnd::unsound;
    return end;
  };
  while (!final) {
    in.made(static_cast<std::size_t>(end.content));
    if (in.window().at >= look_at) {
      look_at = in.window().at + look_every;
      if (source.stopping(in.window().at, static_cast<std::size_t>(end.content))) return verdict(Step::stopped);
    }
    if (!in.fill(3)) return verdict(stop_or_unsound(in));
    final = in.take(1) == 1;
    const unsigned type = in.take(2);
    Step step = Step::on;
    Code literals{}, distances{};
    if (type == 0) {
      if (!in.fill(in.count() % 8 + 32)) return verdict(stop_or_unsound(in));
      in.drop(in.count() % 8);
      const unsigned length = in.take(16);
      const unsigned check = in.take(16);
      if (length != (~check & 0xffffu)) return verdict(Step::unsound);
      if (length > most - end.content) return verdict(Step::unsound);
      if (!in.copy_bytes(length, out + end.content)) return verdict(stop_or_unsound(in));
      end.content += length;
      continue;
    }
    if (type == 1) {
      if (t.fixed_literal_root == 0) build_fixed_codes(t);
      literals = Code{t.fixed_literals.data(), t.fixed_literal_root};
      distances = Code{t.fixed_distances.data(), t.fixed_distance_root};
    } else if (type == 2) {
      step = read_codes(in, t);
      literals = Code{t.literals.data(), t.literal_bits};
      distances = Code{t.distances.data(), t.distance_bits};
    } else {
      step = Step::unsound;
    }
    if (step == Step::on)
      step = decode_codes_with(in, literals, distances, out, end.content, most, source, look_at);
    if (step != Step::on) return verdict(step);
  }
  if (in.past_the_data()) return verdict(Step::unsound);
  end.verdict = DecodeEnd::sound;
  end.end = in.start() + static_cast<std::size_t>((in.taken() + 7) / 8);
  return end;
}

DecodeEnd decode_blocks(const unsigned char* data, std::size_t start, std::size_t have, DecodeSource& source,
                        unsigned char* out, std::size_t most, DecodeTables::Codes& t) {
  return decode_blocks_with(data, start, have, source, out, most, t);
}

#if QUOBREL_DECODE_BMI2
// The same compiled for the x86 processors with BMI2, which take a word's
// low bits (bzhi) and shift by a count in any register (shrx) in one
// instruction each, where every entry's bits and the extra bits are taken.
__attribute__((target("bmi2"))) DecodeEnd decode_blocks_bmi2(const unsigned char* data, std::size_t start,
                                                             std::size_t have, DecodeSource& source,
                                                             unsigned char* out, std::size_t most,
                                                             DecodeTables::Codes& t) {
  return decode_blocks_with(data, start, have, source, out, most, t);
}
#endif

}  // namespace

DecodeEnd decode_deflate(const unsigned char* data, std::size_t start, std::size_t have,
                         DecodeSource& source, unsigned char* out, std::size_t most,
                         DecodeTables& tables) {
  // The copy for this processor, asked once a call.
#if QUOBREL_DECODE_BMI2
  if (__builtin_cpu_supports("bmi2")) return decode_blocks_bmi2(data, start, have, source, out, most, tables.codes());
#endif
  return decode_blocks(data, start, have, source, out, most, tables.codes());
}

}  // namespace quobrel
