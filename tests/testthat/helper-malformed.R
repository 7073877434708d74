# The malformed deflate streams of test-malformed.R, shared with the
# decoder's own test (test-decoder.R): each a stream zlib refuses beside a
# well-formed twin that differs from it only where it goes wrong.

# 2 x 2 doubles and a name file for the cases about a block's header or
# codes; 25,600 bytes with a period of 16 for those that copy 258 bytes or
# from 24,592 bytes back.
malformed_contents <- list(
  small = list(boot = doubles_raw(c(1, 2, 3, 4)), names = charToRaw("a\tb")),
  long = rep(charToRaw("ENST00000000001\t"), 1600)
)

# Each case: its blocks and its twin's for a content, whether it needs the
# long content, and zlib's message.
malformed_cases <- local({
  stored <- function(bytes) list(type = "stored", bytes = bytes)
  dynamic <- function(tokens, ...) list(type = "dynamic", tokens = tokens, ...)
  # The long content: its first `at` bytes stored, then `block` (making the
  # next `len` bytes), then the rest stored.
  around <- function(at, len, block) function(x) list(stored(x[seq_len(at)]), block, stored(x[-seq_len(at + len)]))
  # A copy of 9 bytes from 1 back, inside the long content's run of zeros.
  run_copy <- function(dist, dist_bits) function(x) {
    list(dynamic(c(literals(x[1:5]), list(match_of(9, 1, dist_bits = dist_bits))), dist = dist), stored(x[-(1:14)]))
  }
  # The content in a fixed block, then an empty last block whose code is
  # end-of-block alone.
  lone_end <- function(eob_bits) function(x) {
    list(list(type = "fixed", tokens = literals(x)), dynamic(list(), lit = c(integer(256), 1L), dist = 0L, eob_bits = eob_bits))
  }
  far_copy <- function(type, dsym, ...) around(24592, 258, list(type = type, tokens = list(match_of(258, 24592, dsym = dsym)), ...))
  copies_258 <- function(type, lsyms, ...) around(16, 258 * length(lsyms), list(type = type, tokens = lapply(lsyms, function(s) match_of(258, 16, lsym = s)), ...))
  case <- function(blocks, twin, long, message) {
    list(blocks = blocks, twin = twin, long = long, message = message)
  }
  too_many <- "too many length or distance symbols"
  list(
    # The distance code is one symbol of length 1, codeword 0; 1 is used.
    one_distance_code_other_codeword = case(run_copy(1L, 1L), run_copy(1L, 0L), TRUE, "invalid distance code"),
    # A distance code with no symbols, and a match.
    no_distance_code_used = case(run_copy(0L, 0L), run_copy(1L, 0L), TRUE, "invalid distance code"),
    # The literal/length code is end-of-block alone, length 1, codeword 0; 1 is used.
    one_literal_code_other_codeword = case(lone_end(1L), lone_end(0L), FALSE, "invalid literal/length code"),
    # HLIT 30 (287 codes): 286 and 287 without lengths.
    hlit_30 = case(function(x) list(dynamic(literals(x), n_lit = 287)),
                   function(x) list(dynamic(literals(x), n_lit = 286)), FALSE, too_many),
    # HLIT 31 (288 codes): 286 and 287 with lengths, each used.
    hlit_31_286_287_used = case(copies_258("dynamic", c(286, 287)), copies_258("dynamic", c(285, 285)), TRUE, too_many),
    # HDIST 30 (31 codes): 30 without a length.
    hdist_30 = case(function(x) list(dynamic(literals(x), n_dist = 31)),
                    function(x) list(dynamic(literals(x), n_dist = 30)), FALSE, too_many),
    # HDIST 31 (32 codes): 30 and 31 with lengths, each used.
    hdist_31_30_31_used = case(
      around(24592, 258, dynamic(list(match_of(200, 24592, dsym = 30), match_of(58, 24592, dsym = 31)))),
      around(24592, 258, dynamic(list(match_of(200, 24592, dsym = 29), match_of(58, 24592, dsym = 28)))),
      TRUE, too_many),
    # A fixed block's literal/length symbols 286 and 287.
    fixed_length_286 = case(copies_258("fixed", 286), copies_258("fixed", 285), TRUE, "invalid literal/length code"),
    fixed_length_287 = case(copies_258("fixed", 287), copies_258("fixed", 285), TRUE, "invalid literal/length code"),
    # A fixed block's distance symbols 30 and 31.
    fixed_distance_30 = case(far_copy("fixed", 30), far_copy("fixed", 29), TRUE, "invalid distance code"),
    fixed_distance_31 = case(far_copy("fixed", 31), far_copy("fixed", 29), TRUE, "invalid distance code")
  )
})


# Raw deflate streams for the decoder's own test, each with zlib's message
# for it (NULL where zlib decodes it) and, for most, a twin zlib decodes:
# the malformed table above on its contents, then a distance farther back
# than the output at each place it can be, the codes' limits, every kind of
# incomplete and over-subscribed code, each of inflate()'s messages for a
# raw stream, and streams cut short (zlib's message is NA there). Built when
# asked, as they take a few seconds.
decoder_cases <- function() {
  out <- list()
  # Blocks, one block, or the stream's bytes.
  stream_of <- function(b) if (is.raw(b)) b else deflate_stream(if (is.character(b$type)) list(b) else b)
  # `sweep`: also decoded with each room from the twin's content to 300
  # bytes more, so that a code near the end lands on either side of where
  # the decoder's fast loop gives way to its careful one.
  add <- function(name, blocks, twin, message, sweep = FALSE) {
    out[[name]] <<- list(stream = stream_of(blocks), twin = if (!is.null(twin)) stream_of(twin), message = message,
                         sweep = sweep)
  }
  for (name in names(malformed_cases)) {
    case <- malformed_cases[[name]]
    contents <- if (case$long) list(long = malformed_contents$long) else malformed_contents$small
    for (kind in names(contents)) {
      add(paste(name, kind), case$blocks(contents[[kind]]), case$twin(contents[[kind]]), case$message)
    }
  }
  stored <- function(bytes, ...) list(type = "stored", bytes = bytes, ...)
  fixed <- function(tokens) list(type = "fixed", tokens = tokens)
  dynamic <- function(tokens, ...) list(type = "dynamic", tokens = tokens, ...)
  text <- charToRaw(paste(rep("the quick brown fox jumps over the lazy dog; ", 20), collapse = ""))
  x <- text[1:400]
  y <- text[401:800]
  m <- function(...) list(match_of(...))

  # A distance one farther back than the output: as the first code, in the
  # first block of each kind, after a stored block and after a Huffman
  # block; with the input in pieces each lands on every side of a piece's
  # end.
  far <- "invalid distance too far back"
  add("distance first code", fixed(c(m(3, 1), literals(x))), fixed(c(literals(x[1]), m(3, 1), literals(x))), far)
  for (block in list(fixed = fixed, dynamic = dynamic)) {
    kind <- if (identical(block, fixed)) "fixed" else "dynamic"
    add(paste("distance first block", kind), list(block(c(literals(x), m(10, 401), literals(y)))),
        list(block(c(literals(x), m(10, 400), literals(y)))), far)
    add(paste("distance after stored", kind), list(stored(x), block(c(m(10, 401), literals(y)))),
        list(stored(x), block(c(m(10, 400), literals(y)))), far)
    add(paste("distance after Huffman", kind), list(fixed(literals(x)), block(c(literals(y[1:9]), m(258, 410), literals(y)))),
        list(fixed(literals(x)), block(c(literals(y[1:9]), m(258, 409), literals(y)))), far)
  }
  # A match of 258 from 32,768 back is the farthest a stream may reach.
  long <- rep(text, 42)[1:32768]
  add("distance 32769", list(stored(long[1:16384]), stored(long[16385:32767]), fixed(c(m(258, 32768), literals(y)))),
      list(stored(long[1:16384]), stored(long[16385:32768]), fixed(c(m(258, 32768), literals(y)))), far)

  # Near the end of the output: the match, then 80 literals (input enough
  # for the fast loop) or none.
  for (block in list(fixed = fixed, dynamic = dynamic)) {
    kind <- if (identical(block, fixed)) "fixed" else "dynamic"
    for (after in c(0, 80)) {
      tail <- literals(y[seq_len(after)])
      add(sprintf("distance near the end, %d literals after, %s", after, kind), block(c(literals(x), m(10, 401), tail)),
          block(c(literals(x), m(10, 400), tail)), far, sweep = TRUE)
    }
  }

  # The lengths of a code, those given and, for the free symbols (in
  # order), one of each length that completes the code.
  complete_with <- function(lengths, free) {
    left <- 2^15 - sum(2^(15 - lengths[lengths > 0]))
    for (len in 1:15) {
      if (left >= 2^(15 - len)) {
        lengths[free[1] + 1] <- len
        free <- free[-1]
        left <- left - 2^(15 - len)
      }
    }
    lengths
  }

  # The longest write of the fast loop's pass, two literal entries and a
  # match of 258 (from 8 back, and from 1 back), as the last codes of the
  # output, with the input of eight empty stored blocks after them: in a
  # fixed block an entry holds one literal, in a dynamic block of short
  # codes two.
  for (d in c(8, 1)) {
    add(sprintf("two literals and 258 from %d back, last", d),
        c(list(fixed(c(literals(x[1:20]), m(10, 9), literals(x[21:22]), m(258, d)))), rep(list(stored(raw(0))), 8)),
        NULL, NULL, sweep = TRUE)
    pairs_tokens <- c(literals(x[1:20]), m(10, 9), literals(x[21:24]), m(258, d))
    # Codes of 5 bits for the symbols used, and a root of 11 bits (the end's
    # code has 15), where two of them make one entry.
    used <- unique(c(token_symbols(pairs_tokens, "lit")))
    pairs_lit <- complete_with(replace(integer(286), c(used, 256) + 1, c(rep(5, length(used)), 15)),
                               setdiff(65:90, used))
    add(sprintf("four literals in two entries and 258 from %d back, last", d),
        c(list(dynamic(pairs_tokens, lit = pairs_lit)), rep(list(stored(raw(0))), 8)), NULL, NULL, sweep = TRUE)
  }
  # Literals two an entry to the end of the output, in the careful loop,
  # with room for all, for one less and for one more (the twin's rooms).
  pairs_end <- literals(x[1:40])
  used <- unique(token_symbols(pairs_end, "lit"))
  pairs_end_lit <- complete_with(replace(integer(286), c(used, 256) + 1, c(rep(5, length(used)), 15)),
                                 setdiff(65:90, used))
  add("literals two an entry to the end", list(dynamic(pairs_end, lit = pairs_end_lit), list(type = "reserved")),
      list(dynamic(pairs_end, lit = pairs_end_lit)), "invalid block type")

  # The most bits a pass of the fast loop takes, more than one top-up
  # holds: two literals of 11 bits (the root) and a match whose length (a
  # code of 15 bits and 5 extra) and distance (15 bits and 13 extra) need
  # 48 more, three times, from 24,592 back in the long content. The other
  # symbols of each code complete it with one of each length left.
  long_content <- malformed_contents$long
  at <- 24592
  starts <- at + 242 * (0:2)
  pass_tokens <- unlist(lapply(starts, function(p) c(literals(long_content[p + 1:2]), m(240, 24592))), recursive = FALSE)
  pass_literals <- unique(as.integer(long_content[c(starts + 1, starts + 2)]))
  pass_lit <- replace(integer(286), c(pass_literals, 256, 284) + 1, c(rep(11, length(pass_literals)), 15, 15))
  pass_lit <- complete_with(pass_lit, setdiff(97:122, pass_literals))
  pass_dist <- replace(integer(30), c(1:15, 30), c(1:14, 15, 15))
  add("the fast loop's longest pass",
      list(stored(long_content[1:at]), dynamic(pass_tokens, lit = pass_lit, dist = pass_dist),
           stored(long_content[-seq_len(at + 726)])), NULL, NULL)

  # Symbols a fixed block's codes have but no stream may use.
  add("fixed length 286 small", fixed(c(literals(x), m(10, 5, lsym = 286))), fixed(c(literals(x), m(10, 5))),
      "invalid literal/length code")
  add("fixed length 287 small", fixed(c(literals(x), m(10, 5, lsym = 287))), fixed(c(literals(x), m(10, 5))),
      "invalid literal/length code")
  for (d in 30:31) {
    add(paste("fixed distance", d, "small"), fixed(c(literals(x), m(10, 5, dsym = d, dextra = 0), literals(y))),
        fixed(c(literals(x), m(10, 5), literals(y))), "invalid distance code")
  }

  # The same after 131,070 bytes, where a distance code read as 32,769 or
  # 49,153 back would still be within the output; and HDIST 31 with codes
  # 30 and 31 used there.
  far_back <- function(block, d) {
    list(stored(long[1:65535]), stored(rev(long)[1:65535]), block(c(m(258, 24577, dsym = d, dextra = 0), literals(y))))
  }
  for (d in 30:31) {
    add(paste("fixed distance", d, "after 131070 bytes"), far_back(fixed, d), far_back(fixed, 29), "invalid distance code")
  }
  add("hdist 31 30 31 used after 131070 bytes", far_back(function(tokens) dynamic(c(tokens, m(3, 1, dsym = 31, dextra = 0))), 30),
      far_back(function(tokens) dynamic(c(tokens, m(3, 1, dsym = 29, dextra = 0))), 29),
      "too many length or distance symbols")

  # The code-length code: complete over its 19 symbols with 13 of 4 bits and
  # 6 of 5; incomplete, over-subscribed, one code, none.
  cl_complete <- c(rep(4, 13), rep(5, 6))
  small <- literals(x[1:20])
  cl_set <- "invalid code lengths set"
  add("code-length code incomplete", dynamic(small, cl = rep(5, 19)), dynamic(small, cl = cl_complete), cl_set)
  add("code-length code over-subscribed", dynamic(small, cl = c(rep(4, 14), rep(5, 5))), dynamic(small, cl = cl_complete), cl_set)
  add("code-length code one code", dynamic(small, cl = replace(integer(19), 9, 1), cl_syms = rep(list(c(8, 0, 0)), 10)),
      dynamic(small), cl_set)
  # zlib takes a code-length code with no codes, reads every length as 0
  # from one bit each, and then misses the end-of-block code.
  add("code-length code none", dynamic(literals(x[1:80]), cl = integer(19), cl_syms = list()), dynamic(literals(x[1:80])),
      "invalid code -- missing end-of-block")
  repeat_bad <- "invalid bit length repeat"
  add("repeat first", dynamic(small, cl = cl_complete, cl_syms = list(c(16, 0, 2))), dynamic(small, cl = cl_complete), repeat_bad)
  add("repeat past the lengths", dynamic(small, cl = cl_complete, cl_syms = rep(list(c(18, 127, 7)), 3)),
      dynamic(small, cl = cl_complete), repeat_bad)

  # The literal/length code.
  used <- unique(as.integer(x[1:20]))
  lit <- complete_lengths(c(used, 256), 288)
  longest <- which.max(lit)
  add("missing end-of-block", dynamic(small, lit = complete_lengths(used, 288), eob_bits = integer(0)), dynamic(small),
      "invalid code -- missing end-of-block")
  lit_set <- "invalid literal/lengths set"
  add("literal code over-subscribed", dynamic(small, lit = replace(lit, longest, lit[longest] - 1)), dynamic(small, lit = lit), lit_set)
  add("literal code incomplete", dynamic(small, lit = replace(lit, longest, lit[longest] + 1)), dynamic(small, lit = lit), lit_set)
  add("literal code one code of 2 bits", dynamic(list(), lit = replace(integer(257), 257, 2), dist = 0L),
      dynamic(list(), lit = replace(integer(257), 257, 1), dist = 0L), lit_set)
  # 15-bit codes: the longest a code may have.
  deep <- c(1:14, 15, 15)
  deep_lit <- replace(integer(288), c(as.integer(charToRaw("abcdefghijklmno")), 256) + 1, deep)
  deep_tokens <- literals(charToRaw("onmlkjihgfedcbaabc"))
  add("literal code of 15 bits over-subscribed", dynamic(deep_tokens, lit = replace(deep_lit, 1, 15)),
      dynamic(deep_tokens, lit = deep_lit), lit_set)

  # The distance code: over-subscribed, incomplete, one code of 2 bits, and
  # the cases zlib takes: one code of 1 bit, none in a block without matches.
  runs <- c(literals(x[1:8]), m(3, 1), m(5, 4))
  dist_set <- "invalid distances set"
  add("distance code over-subscribed", dynamic(runs, dist = c(1, 1, 1, 1)), dynamic(runs, dist = c(1, 2, 3, 3)), dist_set)
  add("distance code incomplete", dynamic(runs, dist = c(2, 2, 2, 3)), dynamic(runs, dist = c(2, 2, 2, 2)), dist_set)
  add("distance code one code of 2 bits", dynamic(c(literals(x[1:8]), m(5, 4)), dist = c(0, 0, 0, 2)),
      dynamic(c(literals(x[1:8]), m(5, 4)), dist = c(0, 0, 0, 1)), dist_set)
  add("distance code one code of 1 bit", dynamic(c(literals(x[1:8]), m(5, 4), m(7, 4)), dist = c(0, 0, 0, 1)), NULL, NULL)
  add("distance code none, unused", dynamic(literals(x), dist = 0L), NULL, NULL)
  deep_dist <- c(1:14, 15, 15)
  add("distance code of 15 bits over-subscribed", dynamic(c(literals(x[1:20]), m(3, 1), m(4, 2)), dist = replace(deep_dist, 16, 14)),
      dynamic(c(literals(x[1:20]), m(3, 1), m(4, 2)), dist = deep_dist), dist_set)

  # Blocks and stream ends.
  add("reserved block type", list(stored(x[1:10]), list(type = "reserved")), list(stored(x[1:10]), stored(x[1:10])),
      "invalid block type")
  add("stored length check", list(stored(x[1:10], nlen = 0)), list(stored(x[1:10])), "invalid stored block lengths")
  add("stored length check of an empty block", list(stored(raw(0), nlen = 0), stored(x[1:10])),
      list(stored(raw(0)), stored(x[1:10])), "invalid stored block lengths")
  whole <- deflate_stream(list(stored(x[1:30]), fixed(c(literals(y[1:50]), m(40, 30))), dynamic(c(literals(x[1:60]), m(20, 7)))))
  for (cut in c(1, 2, 5, 30, 36, 70, length(whole) - 1)) {
    add(paste("cut to", cut, "bytes"), whole[seq_len(cut)], NULL, NA_character_)
  }
  add("bytes after the final block", c(whole, as.raw(c(1, 2, 3))), NULL, NULL)
  add("empty stream", raw(0), NULL, NA_character_)
  out
}
