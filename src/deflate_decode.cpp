// The decoder: a bit reader that waits for its bytes, canonical Huffman
// codes built and checked as zlib's inflate_table() checks them, and the
// blocks, with a fast loop for the codes far from the ends of the input and
// of the output.
#include "deflate_decode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace quobrel {

namespace {

constexpr int max_bits = 15;
// Codes are looked up 11 bits at a time; a longer one goes on in a subtable.
constexpr int root_bits = 11;
constexpr unsigned root_mask = (1u << root_bits) - 1;

// Bytes read past the end of the data as zeros before the decoder gives up:
// a stream whose last code ends inside the data never needs them.
constexpr std::size_t most_padding = 16;

// How many bytes of the stream the decoder takes between two looks at
// whether to stop.
constexpr std::size_t look_every = std::size_t{1} << 18;

// Eight bytes, the first the lowest (the host is little-endian: core.h).
inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
inline void store64(unsigned char* p, std::uint64_t word) { std::memcpy(p, &word, sizeof word); }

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

// Tops the buffer up to at least 56 bits from the 8 bytes at w.at, which
// must be in the data, without a branch on how many it holds.
inline void top_up(Window& w, const unsigned char* data) {
  w.buffer |= load64(data + w.at) << w.count;
  w.at += (63 - w.count) >> 3;
  w.count |= 56;
}

class Bits {
 public:
  Bits(const unsigned char* data, std::size_t at, std::size_t have, DecodeSource& source)
      : data_(data), start_(at), w_{0, 0, at, have}, source_(source) {}
  Window& window() { return w_; }
  const unsigned char* data() const { return data_; }
  // How many bytes are decoded, told to the source when the bits wait.
  void made(std::size_t n) { made_ = n; }
  // At least n bits (n <= 56) in the buffer; false when the decoder is to
  // stop or has run past the end of the data.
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

// ---- Huffman codes ---------------------------------------------------------

enum class Kind { code_lengths, literals, distances };

// What a code stands for, packed with its length for the decoder's loop:
// bits 0-3 the code's length in its table and 4-5 clear,
// so that a shift by the entry takes a literal's code; 6-10 the bits it
// takes with its extra bits, or a subtable's index bits; 11-14 flags; 16-31
// the literal, the symbol (code lengths), the length's or distance's base,
// or where a subtable starts.
constexpr std::uint32_t is_literal = 1u << 11;
constexpr std::uint32_t is_end = 1u << 12;
constexpr std::uint32_t is_invalid = 1u << 13;
constexpr std::uint32_t is_sub = 1u << 14;
// The entry of a code the table does not have (an incomplete code's).
constexpr std::uint32_t no_code = is_invalid;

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

// Symbol s of a code of `kind`, of length `len` in its table, as an entry.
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

}  // namespace

// A canonical code's table: 2^11 root entries, and behind each root entry
// whose codes are longer a subtable of up to 2^4, one for each long code at
// most.
constexpr std::size_t table_size = (1u << root_bits) + 288 * (1u << (max_bits - root_bits));

struct Code {
  std::array<std::uint32_t, table_size> table;
};

namespace {

unsigned reversed(unsigned code, int length) {
  unsigned r = 0;
  for (int k = 0; k < length; ++k, code >>= 1) r = r << 1 | (code & 1u);
  return r;
}

// Builds the code of n lengths; false where zlib refuses it: over-subscribed,
// or incomplete except for one code of one bit among literals or distances.
// A distance code with no codes at all zlib takes, and fails on first use;
// so does the decoder. A code-length code with none zlib takes as well, and
// the block then fails for its missing end-of-block code; the decoder
// refuses it.
bool build(Code& code, const std::uint8_t* length, int n, Kind kind) {
  std::array<unsigned, max_bits + 1> count{};
  for (int s = 0; s < n; ++s) ++count[length[s]];
  count[0] = 0;
  int max = max_bits;
  while (max > 0 && count[static_cast<std::size_t>(max)] == 0) --max;
  std::fill(code.table.begin(), code.table.begin() + (1u << root_bits), no_code);
  if (max == 0) return kind == Kind::distances;
  int left = 1;
  for (int len = 1; len <= max_bits; ++len) {
    left <<= 1;
    left -= static_cast<int>(count[static_cast<std::size_t>(len)]);
    if (left < 0) return false;
  }
  if (left > 0 && (kind == Kind::code_lengths || max != 1)) return false;

  std::array<unsigned, max_bits + 2> next{};
  unsigned c = 0;
  for (int len = 1; len <= max_bits; ++len) {
    c = (c + count[static_cast<std::size_t>(len - 1)]) << 1;
    next[static_cast<std::size_t>(len)] = c;
  }
  // Long codes: the longest under each root entry sets its subtable's size.
  std::array<std::uint8_t, 1u << root_bits> sub_bits{};
  std::array<unsigned, max_bits + 2> code_of = next;
  for (int s = 0; s < n; ++s) {
    const int len = length[s];
    if (len <= root_bits) continue;
    const unsigned r = reversed(code_of[static_cast<std::size_t>(len)]++, len);
    const unsigned root = r & root_mask;
    sub_bits[root] = std::max<std::uint8_t>(sub_bits[root], static_cast<std::uint8_t>(len - root_bits));
  }
  std::size_t used = 1u << root_bits;
  for (unsigned root = 0; root < (1u << root_bits); ++root) {
    if (!sub_bits[root]) continue;
    const unsigned size = 1u << sub_bits[root];
    std::fill(code.table.begin() + used, code.table.begin() + used + size, no_code);
    code.table[root] = static_cast<std::uint32_t>(used) << 16 | is_sub | sub_bits[root] << 6 | root_bits;
    used += size;
  }
  for (int s = 0; s < n; ++s) {
    const int len = length[s];
    if (len == 0) continue;
    const unsigned r = reversed(next[static_cast<std::size_t>(len)]++, len);
    if (len <= root_bits) {
      const std::uint32_t entry = entry_of(kind, static_cast<unsigned>(s), static_cast<unsigned>(len));
      for (unsigned k = r; k < (1u << root_bits); k += 1u << len) code.table[k] = entry;
    } else {
      const std::uint32_t root = code.table[r & root_mask];
      const unsigned sb = (root >> 6) & 31u;
      const std::size_t base = root >> 16;
      const unsigned rest = static_cast<unsigned>(len - root_bits);
      const std::uint32_t entry = entry_of(kind, static_cast<unsigned>(s), rest);
      for (unsigned k = r >> root_bits; k < (1u << sb); k += 1u << rest) code.table[base + k] = entry;
    }
  }
  return true;
}

// The entry behind the subtable entry `e`: the root's bits are dropped, and
// the subtable is read with the bits after them.
inline std::uint32_t behind_root(const Code& code, std::uint32_t e, Window& w) {
  w.buffer >>= root_bits;
  w.count -= root_bits;
  return code.table[(e >> 16) + (w.buffer & ((1u << ((e >> 6) & 31u)) - 1))];
}

// The entry of the next code, with at least 15 bits in the buffer.
inline std::uint32_t lookup(const Code& code, Window& w) {
  const std::uint32_t e = code.table[w.buffer & root_mask];
  return (e & is_sub) ? behind_root(code, e, w) : e;
}

// ---- Blocks ----------------------------------------------------------------

enum class Step { on, unsound, stopped };
Step stop_or_unsound(const Bits& in) { return in.stopped() ? Step::stopped : Step::unsound; }

// A dynamic block's header: its two codes, as zlib reads them.
Step read_codes(Bits& in, Code& literals, Code& distances, Code& lengths) {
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
  if (!build(lengths, code_length.data(), 19, Kind::code_lengths)) return Step::unsound;
  std::array<std::uint8_t, 286 + 30> length{};
  const unsigned total = n_literals + n_distances;
  unsigned have = 0;
  while (have < total) {
    if (!in.fill(max_bits + 7)) return stop_or_unsound(in);
    const std::uint32_t entry = lengths.table[in.peek() & root_mask];
    if (entry & is_invalid) return Step::unsound;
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

// Bytes of room the fast loop leaves before the end of the output: two
// literals and a match of 258 bytes, with the 7 more that copying it 8 at a
// time may write (a short match writes 24 bytes in all).
constexpr std::size_t fast_room = 2 + 258 + 7;

// Bytes of input the fast loop needs ahead when it looks: until it looks
// again it tops up three times (before the codes, after two literals, after
// a match), the first two moving on at most 7 and 4 bytes and the last
// loading 8, so 19 bytes at most are read past where it looked.
constexpr std::size_t fast_input = 24;

// Copies a match of `length` bytes from `distance` back to `to`, 8 bytes at
// a time where the match is that far back (the first 24 without a look at
// the length, which most matches are within), as one byte stored over and
// over at distance 1, and otherwise in steps of its distance; it may write
// 21 bytes past the match.
inline void copy_match_fast(unsigned char* to, unsigned length, unsigned distance) {
  unsigned char* const end = to + length;
  const unsigned char* from = to - distance;
  if (distance >= 8) {
    store64(to, load64(from));
    store64(to + 8, load64(from + 8));
    store64(to + 16, load64(from + 16));
    if (length <= 24) return;
    to += 24;
    from += 24;
    do {
      store64(to, load64(from));
      to += 8;
      from += 8;
    } while (to < end);
  } else if (distance == 1) {
    const std::uint64_t bytes = std::uint64_t{*from} * 0x0101010101010101u;
    store64(to, bytes);
    store64(to + 8, bytes);
    store64(to + 16, bytes);
    if (length <= 24) return;
    to += 24;
    do {
      store64(to, bytes);
      to += 8;
    } while (to < end);
  } else {
    do {
      store64(to, load64(from));
      to += distance;
      from += distance;
    } while (to < end);
  }
}

// The value of a length or distance entry: its base and its extra bits,
// which follow its code in the buffer.
inline unsigned value_of(std::uint32_t entry, std::uint64_t buffer) {
  const unsigned total = (entry >> 6) & 31u;
  return (entry >> 16) + static_cast<unsigned>((buffer & ((std::uint64_t{1} << total) - 1)) >> (entry & 15u));
}

// The codes of one Huffman block, up to its end-of-block code, decoded to
// out[produced, most). The bit buffer is held in locals here, where the
// decoder spends its time, and handed back to `in` for the last bytes that
// have come.
Step decode_codes(Bits& in, const Code& literals, const Code& distances, unsigned char* out,
                  std::uint64_t& produced, std::size_t most, DecodeSource& source) {
  Window w = in.window();
  const unsigned char* data = in.data();
  unsigned char* o = out + produced;
  unsigned char* const end = out + most;  // no byte is written at or past it
  unsigned char* const fast_end = most > fast_room ? end - fast_room : out;
  Step step = Step::on;
  std::size_t look_at = w.at + look_every;
  auto drop = [&](unsigned bits) {
    w.buffer >>= bits;
    w.count -= bits;
  };
  // A literal's code taken (a shift by the entry drops it) and its byte
  // written.
  auto literal = [&](std::uint32_t entry) {
    w.buffer >>= entry & 63u;
    w.count -= entry & 15u;
    *o++ = static_cast<unsigned char>(entry >> 16);
  };
  // Whether the fast loop goes on: the input and the output far from their
  // ends, and the source, asked every look_every bytes, not stopping it.
  auto fast_goes_on = [&] {
    if (w.have - w.at < fast_input || o >= fast_end) return false;
    if (w.at >= look_at) {
      look_at = w.at + look_every;
      if (source.stopping(w.at)) {
        step = Step::stopped;
        return false;
      }
    }
    return true;
  };
  for (;;) {
    if (w.have - w.at >= fast_input && o < fast_end) {
      // Far from the end of the input and of the output. The next code's
      // entry is looked up before the buffer is topped up, where the bits
      // for it are in already.
      top_up(w, data);
      std::uint32_t e = literals.table[w.buffer & root_mask];
      for (;;) {
        if (e & is_literal) {
          literal(e);
          e = literals.table[w.buffer & root_mask];
          if (e & is_literal) {
            literal(e);
            e = literals.table[w.buffer & root_mask];
            if (e & is_literal) {
              literal(e);
              e = literals.table[w.buffer & root_mask];
              goto next;
            }
          }
          top_up(w, data);
        }
        if (e & (is_sub | is_end | is_invalid)) {
          if (e & is_sub) {
            e = behind_root(literals, e, w);
            if (e & is_literal) {
              literal(e);
              top_up(w, data);
              e = literals.table[w.buffer & root_mask];
              goto next;
            }
          }
          if (e & (is_end | is_invalid)) {
            if (e & is_end) {
              drop(e & 15u);
            } else {
              step = Step::unsound;
            }
            goto done;
          }
        }
        {
          // A length, then its distance.
          const unsigned length = value_of(e, w.buffer);
          drop((e >> 6) & 31u);
          std::uint32_t d = distances.table[w.buffer & root_mask];
          if (d & (is_sub | is_invalid)) {
            if (d & is_sub) d = behind_root(distances, d, w);
            if (d & is_invalid) {
              step = Step::unsound;
              goto done;
            }
          }
          const unsigned distance = value_of(d, w.buffer);
          drop((d >> 6) & 31u);
          if (distance > static_cast<std::size_t>(o - out)) {
            step = Step::unsound;
            goto done;
          }
          // The next entry is looked up while the match is copied; the
          // buffer, topped up, needs no more before it.
          top_up(w, data);
          e = literals.table[w.buffer & root_mask];
          copy_match_fast(o, length, distance);
          o += length;
          if (!fast_goes_on()) break;
          continue;
        }
      next:
        // The buffer holds at least 11 bits here, and e their entry.
        if (!fast_goes_on()) break;
        top_up(w, data);
      }
      if (step != Step::on) break;
      continue;
    }
    // Near the end of the input or of the output: one code at a time, through
    // `in`, which waits for more, and each match copied byte by byte.
    in.window() = w;
    in.made(static_cast<std::size_t>(o - out));
    if (!in.fill(48)) {
      step = stop_or_unsound(in);
      w = in.window();
      break;
    }
    w = in.window();
    const std::uint32_t e = lookup(literals, w);
    if (e & is_invalid) {
      step = Step::unsound;
      break;
    }
    if (e & is_literal) {
      if (o == end) {
        step = Step::unsound;
        break;
      }
      literal(e);
      continue;
    }
    if (e & is_end) {
      drop(e & 15u);
      break;
    }
    const unsigned length = value_of(e, w.buffer);
    drop((e >> 6) & 31u);
    const std::uint32_t d = lookup(distances, w);
    if (d & is_invalid) {
      step = Step::unsound;
      break;
    }
    const unsigned distance = value_of(d, w.buffer);
    drop((d >> 6) & 31u);
    if (distance > static_cast<std::size_t>(o - out) || length > static_cast<std::size_t>(end - o)) {
      step = Step::unsound;
      break;
    }
    const unsigned char* from = o - distance;
    for (unsigned k = 0; k < length; ++k) o[k] = from[k];
    o += length;
  }
done:
  in.window() = w;
  produced = static_cast<std::uint64_t>(o - out);
  return step;
}

}  // namespace

struct DecodeTables::Codes {
  Code literals;
  Code distances;
  Code lengths;
};

DecodeTables::DecodeTables() : codes_(new Codes) {}
DecodeTables::~DecodeTables() = default;

DecodeEnd decode_deflate(const unsigned char* data, std::size_t start, std::size_t have,
                         DecodeSource& source, unsigned char* out, std::size_t most) {
  DecodeTables tables;
  return decode_deflate(data, start, have, source, out, most, tables);
}

DecodeEnd decode_deflate(const unsigned char* data, std::size_t start, std::size_t have,
                         DecodeSource& source, unsigned char* out, std::size_t most,
                         DecodeTables& tables) {
  Bits in(data, start, have, source);
  DecodeTables::Codes* const codes = &tables.codes();
  Code& literals = codes->literals;
  Code& distances = codes->distances;
  DecodeEnd end;
  bool final = false;
  auto verdict = [&](Step step) {
    end.verdict = step == Step::stopped ? DecodeEnd::stopped : DecodeEnd::unsound;
    return end;
  };
  while (!final) {
    in.made(static_cast<std::size_t>(end.content));
    if (source.stopping(in.window().at)) return verdict(Step::stopped);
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
      if (length > most - end.content) return verdict(Step::unsound);
      if (!in.copy_bytes(length, out + end.content)) return verdict(stop_or_unsound(in));
      end.content += length;
      continue;
    }
    if (type == 1) {
      fixed_codes(literals, distances);
    } else if (type == 2) {
      step = read_codes(in, literals, distances, codes->lengths);
    } else {
      step = Step::unsound;
    }
    if (step == Step::on) step = decode_codes(in, literals, distances, out, end.content, most, source);
    if (step != Step::on) return verdict(step);
  }
  if (in.past_the_data()) return verdict(Step::unsound);
  end.verdict = DecodeEnd::sound;
  end.end = in.start() + static_cast<std::size_t>((in.taken() + 7) / 8);
  return end;
}

}  // namespace quobrel
