# A small deflate writer for hand-made gzip members, malformed ones
# included: stored, fixed and dynamic blocks, with the code lengths, the
# declared code counts and the codewords of single tokens all open to
# choice. Bits are kept as a 0/1 vector and packed LSB-first at the end.

# The CRC-32 of a byte vector, table-driven on doubles.
crc32_table <- local({
  xor32 <- function(a, b) bitwXor(a %/% 65536, b %/% 65536) * 65536 + bitwXor(a %% 65536, b %% 65536)
  vapply(0:255, function(n) {
    crc <- n
    for (k in 1:8) crc <- if (crc %% 2 == 1) xor32(crc %/% 2, 3988292384) else crc %/% 2
    crc
  }, numeric(1))
})

crc32 <- function(bytes) {
  table <- crc32_table
  lo <- 65535
  hi <- 65535
  for (byte in as.integer(bytes)) {
    entry <- table[bitwXor(lo %% 256, byte) + 1]
    # crc <- table[...] xor (crc >> 8), on 16-bit halves
    shifted_lo <- (lo %/% 256) + (hi %% 256) * 256
    shifted_hi <- hi %/% 256
    lo <- bitwXor(entry %% 65536, shifted_lo)
    hi <- bitwXor(entry %/% 65536, shifted_hi)
  }
  bitwXor(hi, 65535) * 65536 + bitwXor(lo, 65535)
}

bits_of <- function(value, n) if (n == 0) integer(0) else as.integer((value %/% 2^(0:(n - 1))) %% 2)

# Lengths and distances by symbol. Distance symbols 30 and 31, which
# DEFLATE leaves undefined, are written as libdeflate reads them: like 29.
deflate_len_base <- c(3:10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115,
                      131, 163, 195, 227, 258)
deflate_len_extra <- c(rep(0, 8), rep(1:5, each = 4), 0)
deflate_dist_base <- c(1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513,
                       769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577,
                       24577, 24577)
deflate_dist_extra <- c(0, 0, 0, 0, rep(1:13, each = 2), 13, 13)

# Canonical codewords for code lengths indexed by symbol + 1.
canonical_codes <- function(lengths) {
  max_len <- max(lengths, 1)
  count <- tabulate(lengths[lengths > 0], max_len)
  next_code <- numeric(max_len)
  code <- 0
  for (bits in seq_len(max_len)) {
    code <- (code + if (bits > 1) count[bits - 1] else 0) * 2
    next_code[bits] <- code
  }
  codes <- rep(NA_real_, length(lengths))
  for (i in seq_along(lengths)) {
    len <- lengths[i]
    if (len == 0) next
    codes[i] <- next_code[len]
    next_code[len] <- next_code[len] + 1
  }
  codes
}

# A Huffman codeword goes out from its top bit.
codeword_bits <- function(codes, lengths, symbol) {
  len <- lengths[symbol + 1]
  if (is.na(len) || len == 0) stop("symbol ", symbol, " has no codeword")
  rev(bits_of(codes[symbol + 1], len))
}

# Lengths of a complete code over the given symbols (two at least), in a
# vector of `size`.
complete_lengths <- function(symbols, size) {
  symbols <- unique(symbols)
  symbols <- sort(c(symbols, setdiff(0:(size - 1), symbols)[seq_len(max(0, 2 - length(symbols)))]))
  n <- length(symbols)
  k <- ceiling(log2(n))
  short <- 2^k - n # symbols one bit shorter
  lengths <- integer(max(size, symbols + 1))
  lengths[symbols + 1] <- c(rep(k - 1, short), rep(k, n - short))
  lengths
}

# Tokens: a literal byte, or a match. A match may name its symbols
# (lsym, dsym) and extra bits itself, and may replace the codeword of its
# distance symbol by raw bits (dist_bits).
lit <- function(byte) list(kind = "lit", byte = as.integer(byte))
match_of <- function(len, dist, lsym = NULL, lextra = NULL, dsym = NULL, dextra = NULL, dist_bits = NULL) {
  if (is.null(lsym)) lsym <- 256 + max(which(deflate_len_base <= len))
  if (is.null(lextra)) {
    lextra <- if (lsym <= 285) len - deflate_len_base[lsym - 256] else 0
  }
  if (is.null(dsym)) dsym <- max(which(deflate_dist_base[1:30] <= dist)) - 1
  if (is.null(dextra)) dextra <- dist - deflate_dist_base[dsym + 1]
  list(kind = "match", len = len, dist = dist, lsym = lsym, lextra = lextra,
       lbits = if (lsym <= 285) deflate_len_extra[lsym - 256] else 0,
       dsym = dsym, dextra = dextra, dbits = deflate_dist_extra[dsym + 1], dist_bits = dist_bits)
}
literals <- function(bytes) lapply(as.integer(bytes), lit)

token_symbols <- function(tokens, which) {
  unlist(lapply(tokens, function(t) {
    if (which == "lit") if (t$kind == "lit") t$byte else t$lsym
    else if (t$kind == "match") t$dsym
  }))
}

token_bits <- function(tokens, lit_lengths, dist_lengths) {
  lit_codes <- canonical_codes(lit_lengths)
  dist_codes <- canonical_codes(dist_lengths)
  unlist(lapply(tokens, function(t) {
    if (t$kind == "lit") return(codeword_bits(lit_codes, lit_lengths, t$byte))
    c(codeword_bits(lit_codes, lit_lengths, t$lsym), bits_of(t$lextra, t$lbits),
      if (is.null(t$dist_bits)) codeword_bits(dist_codes, dist_lengths, t$dsym) else t$dist_bits,
      bits_of(t$dextra, t$dbits))
  }))
}

fixed_lit_lengths <- c(rep(8, 144), rep(9, 112), rep(7, 24), rep(8, 8))
fixed_dist_lengths <- rep(5, 32)

# Blocks: list(type = "stored", bytes, nlen = ), list(type = "fixed",
# tokens), list(type = "reserved") (the block type no stream may have) or
# list(type = "dynamic", tokens, lit = , dist = , n_lit = , n_dist = ,
# eob_bits = , cl = , cl_syms = ). Missing code lengths make complete codes
# over the symbols used; n_lit and n_dist are the declared code counts (at
# least the used symbols by default); nlen is a stored block's check of its
# length; cl and cl_syms are the code-length code's lengths (by symbol) and
# the symbols it writes (each c(symbol, extra bits, their count)), by
# default those code_length_bits() makes.
deflate_stream <- function(blocks) {
  bits <- integer(0)
  for (i in seq_along(blocks)) {
    b <- blocks[[i]]
    final <- as.integer(i == length(blocks))
    if (b$type == "stored") {
      bits <- c(bits, final, 0L, 0L)
      bits <- c(bits, integer((8 - length(bits) %% 8) %% 8))
      n <- length(b$bytes)
      nlen <- if (is.null(b$nlen)) 65535 - n else b$nlen
      bits <- c(bits, bits_of(n, 16), bits_of(nlen, 16), as.integer(rawToBits(b$bytes)))
      next
    }
    if (b$type == "reserved") {
      bits <- c(bits, final, 1L, 1L)
      next
    }
    tokens <- b$tokens
    if (b$type == "fixed") {
      lit_lengths <- fixed_lit_lengths
      dist_lengths <- fixed_dist_lengths
      header <- c(final, 1L, 0L)
    } else {
      lit_lengths <- b$lit
      if (is.null(lit_lengths)) lit_lengths <- complete_lengths(c(token_symbols(tokens, "lit"), 256), 288)
      dist_lengths <- b$dist
      if (is.null(dist_lengths)) {
        used <- token_symbols(tokens, "dist")
        dist_lengths <- complete_lengths(used, 30)
      }
      n_lit <- if (is.null(b$n_lit)) max(257, max(which(lit_lengths > 0))) else b$n_lit
      n_dist <- if (is.null(b$n_dist)) max(1, which(dist_lengths > 0)) else b$n_dist
      lit_lengths <- c(lit_lengths, integer(max(0, n_lit - length(lit_lengths))))[seq_len(n_lit)]
      dist_lengths <- c(dist_lengths, integer(max(0, n_dist - length(dist_lengths))))[seq_len(n_dist)]
      header <- c(final, 0L, 1L, bits_of(n_lit - 257, 5), bits_of(n_dist - 1, 5),
                  code_length_bits(c(lit_lengths, dist_lengths), b$cl, b$cl_syms))
    }
    eob <- if (is.null(b$eob_bits)) codeword_bits(canonical_codes(lit_lengths), lit_lengths, 256) else b$eob_bits
    bits <- c(bits, header, token_bits(tokens, lit_lengths, dist_lengths), eob)
  }
  bits <- c(bits, integer((8 - length(bits) %% 8) %% 8))
  packBits(as.integer(bits), "raw")
}

# HCLEN, the code length code's lengths and the lengths it encodes: runs of
# three or more zeros as symbols 17 and 18, other lengths as themselves;
# or the code lengths `cl` and the symbols `syms` given.
code_length_bits <- function(lengths, cl = NULL, syms = NULL) {
  given_syms <- syms
  syms <- list()
  i <- 1
  while (i <= length(lengths)) {
    run <- 0
    while (i + run <= length(lengths) && lengths[i + run] == 0 && run < 138) run <- run + 1
    if (run >= 11) {
      syms[[length(syms) + 1]] <- c(18, run - 11, 7)
    } else if (run >= 3) {
      syms[[length(syms) + 1]] <- c(17, run - 3, 3)
    } else {
      run <- 1
      syms[[length(syms) + 1]] <- c(lengths[i], 0, 0)
    }
    i <- i + run
  }
  if (!is.null(given_syms)) syms <- given_syms
  used <- vapply(syms, `[`, numeric(1), 1)
  cl_lengths <- if (is.null(cl)) complete_lengths(used, 19) else cl
  cl_codes <- canonical_codes(cl_lengths)
  order <- c(16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15)
  n_cl <- max(4, which(cl_lengths[order + 1] > 0))
  c(bits_of(n_cl - 4, 4), unlist(lapply(cl_lengths[order[seq_len(n_cl)] + 1], bits_of, 3)),
    unlist(lapply(syms, function(s) c(codeword_bits(cl_codes, cl_lengths, s[1]), bits_of(s[2], s[3])))))
}

# A whole gzip member around a deflate stream, its trailer made for
# `content` (the bytes the stream is meant to give).
gzip_member <- function(deflate, content) {
  le32 <- function(x) as.raw((x %/% 256^(0:3)) %% 256)
  c(as.raw(c(0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3)), deflate, le32(crc32(content)), le32(length(content) %% 2^32))
}
