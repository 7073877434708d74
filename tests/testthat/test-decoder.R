# The package's deflate decoder on its own (harness/decoder.cpp), against
# zlib's inflate() on the same bytes with the same room for the output:
# where zlib decodes a stream the decoder gives the same bytes and ends at
# the same byte, and where zlib fails the decoder calls the stream unsound;
# with the stream whole and in pieces of sizes that put each code on either
# side of a piece's end, and with room for the fast loop and room only for
# the content; each in both of the decoder's copies of its loop (the one
# for BMI2, where this processor has it, and the one for any processor).

# 0 is the stream at once; 20 to 22 meet the fast loop's look ahead (21
# bytes), 24 and 25 its old one.
decode_steps <- c(0L, 1L, 2L, 3L, 4L, 5L, 7L, 8L, 9L, 13L, 16L, 20L, 21L, 22L, 23L, 24L, 25L, 31L, 64L, 100L, 257L,
                  4096L)
decoder_copies <- c("decoder", "decoder_plain")

# The decoder's outcomes, one for each size of piece and copy, against
# zlib's; `info` names the case.
expect_decoded_as_zlib <- function(stream, room, info) {
  for (copy in decoder_copies) {
    got <- harness_call("harness_decode", stream, room, decode_steps, room = copy)
    z <- got$zlib
    names(got$ours) <- sprintf("pieces of %d", decode_steps)
    label <- sprintf("%s, room %d, %s", info, room, copy)
    if (z$ok) {
      expected <- list(verdict = "sound", out = z$out, end = z$used)
      expect_identical(got$ours, lapply(got$ours, function(x) expected), info = label)
    } else {
      expect_identical(vapply(got$ours, `[[`, "", "verdict"), vapply(got$ours, function(x) "unsound", ""),
                       info = label)
    }
  }
  z
}

test_that("the decoder is as strict as zlib on every malformed stream and decodes its twin as zlib does", {
  cases <- decoder_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    twin_size <- 0
    if (!is.null(case$twin)) {
      z <- expect_decoded_as_zlib(case$twin, 1e6, paste(name, "twin"))
      expect_true(z$ok, info = name)
      twin_size <- length(z$out)
      for (room in unique(c(twin_size, twin_size + 1, max(twin_size - 1, 0)))) {
        expect_decoded_as_zlib(case$twin, room, paste(name, "twin"))
      }
    }
    z <- expect_decoded_as_zlib(case$stream, 1e6, name)
    if (is.null(case$message)) {
      expect_true(z$ok, info = name)
    } else {
      # The case is the fault it names.
      expect_false(z$ok, info = name)
      expect_identical(z$message, case$message, info = name)
    }
    rooms <- c(twin_size, twin_size + 300, length(z$out))
    if (case$sweep) rooms <- c(rooms, (if (is.null(case$twin)) length(z$out) else twin_size) + 0:300)
    for (room in unique(rooms)) {
      expect_decoded_as_zlib(case$stream, room, name)
    }
  }
})

test_that("malformed members large enough for the road that decodes as the file arrives end as zlib's reading does", {
  skip_on_cran()
  # Each member of the malformed table behind 4.5 MiB of random bytes in
  # stored blocks, so that the file is more than one piece and the decoder
  # thread follows the read into the member's fault; its twin beside it.
  set.seed(29)
  prefix <- as.raw(sample.int(256, 4.5 * 2^20, replace = TRUE) - 1L)
  starts <- seq(1, length(prefix), by = 65535)
  stored <- unlist(lapply(starts, function(a) {
    n <- min(65535, length(prefix) - a + 1)
    c(as.raw(c(0, n %% 256, n %/% 256, (65535 - n) %% 256, (65535 - n) %/% 256)), prefix[a:(a + n - 1)])
  }))
  # zlib's inflate() on the member's deflate stream, and the member, whose
  # CRC-32 and length are those of the content, as zlib writes them.
  zlib_of <- function(blocks, content) {
    harness_call("harness_decode", c(stored, deflate_stream(blocks)), length(prefix) + length(content), integer(0),
                 room = "decoder")$zlib
  }
  member <- function(blocks, content) {
    whole <- c(prefix, content)
    c(as.raw(c(0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3)), stored, deflate_stream(blocks), utils::tail(gzip_raw(whole, 1), 8))
  }
  files <- list()
  for (name in names(malformed_cases)) {
    case <- malformed_cases[[name]]
    content <- if (case$long) malformed_contents$long else malformed_contents$small$boot
    n_trans <- (length(prefix) + length(content)) %/% 16L
    values <- boot_call(write_raw(c(prefix, content)), n_trans, 2L)
    gz <- write_raw(member(case$blocks(content), content))
    twin <- write_raw(member(case$twin(content), content))
    expect_identical(zlib_of(case$twin(content), content)$out, c(prefix, content), info = name)
    z <- zlib_of(case$blocks(content), content)
    expect_false(z$ok, info = name)
    expect_identical(z$message, case$message, info = name)
    message <- z$message
    files[[name]] <- list(
      list(path = gz, n_trans = n_trans, n_boot = 2L,
           want = list(error = sprintf("Error reading from file: %s: %s", gz, message))),
      list(path = twin, n_trans = n_trans, n_boot = 2L, want = list(value = values)))
  }
  reads <- unlist(files, recursive = FALSE)
  slow <- slow_reads(lapply(reads, `[`, c("path", "n_trans", "n_boot")))
  for (k in seq_along(reads)) {
    got <- slow$outcomes[[k]]
    want <- reads[[k]]$want
    info <- names(reads)[[k]]
    expect_identical(got$warnings, character(0), info = info)
    if (is.null(want$error)) {
      expect_same(got$value, want$value)
    } else {
      expect_identical(unclass(got$value), list(want$error), info = info)
    }
  }
  # Each file was read in more than one piece, as the road reads (a
  # whole-file read takes it in one).
  if (stream_road_here()) {
    calls <- trace_calls(slow$trace, "pread64")
    expect_gte(sum(calls$bytes >= 2^16 & calls$at > 0), length(reads))
  }
})

# ---- The decoder's tables --------------------------------------------------

# The entries zlib's inflate_table() fills for a code of `lengths` with a
# root of at most `root` bits: the root, and behind each root entry whose
# codes are longer one subtable of 2^(longest - root) entries.
table_entries <- function(lengths, root) {
  r <- min(root, max(lengths))
  codes <- canonical_codes(lengths)
  long <- which(lengths > r)
  if (!length(long)) return(2^r)
  prefix <- codes[long] %/% 2^(lengths[long] - r)
  2^r + sum(tapply(lengths[long], prefix, function(l) 2^(max(l) - r)))
}

# The codes of at most n symbols whose tables are largest, as zlib's
# examples/enough.c counts them: codes of up to `root` bits cover all but L
# root entries with one code for each 1 bit of the rest; behind the L
# entries, m1 subtables of depth 1 (two codes each), a chain through depths
# 1 = a_1 < ... < a_j = D (each step a subtable of 2^a - 1 codes of depth a,
# one each of a + 1 .. b - 1 and two of b), and ms subtables of depth s, one
# of the chain's depths (2^s codes each). Returns the lengths of the one
# with most entries, and that count.
worst_code <- function(n, root, most = 15) {
  ones <- function(x) which(bitwAnd(x, 2^(0:15)) > 0) - 1
  best <- list(entries = 0)
  for (D in 1:(most - root)) {
    inner <- if (D > 2) 2:(D - 1) else integer(0)
    for (pick in 0:(2^length(inner) - 1)) {
      steps <- c(1, inner[bitwAnd(pick, 2^(seq_along(inner) - 1)) > 0], D)
      a <- head(steps, -1)
      b <- steps[-1]
      chain <- if (D > 1) unlist(Map(function(a, b) c(rep(a, 2^a - 1), seq_len(b - a - 1) + a, b, b), a, b)) else integer(0)
      for (s in unique(steps)) for (m1 in 0:(n %/% 2)) for (ms in 0:((n - 2 * m1) %/% 2^s)) {
        if (s == 1 && ms > 0) break
        L <- length(a) * (D > 1) + m1 + ms
        if (L == 0 || L > 2^root) next
        rest <- 2^root - L
        if (length(chain) + 2 * m1 + ms * 2^s + length(ones(rest)) > n) break
        entries <- 2^root + sum(2^b) * (D > 1) + 2 * m1 + ms * 2^s
        if (entries > best$entries) {
          depths <- c(rep(1, 2 * m1), chain, rep(s, ms * 2^s))
          best <- list(entries = entries, lengths = sort(c(root - ones(rest), root + depths)))
        }
      }
    }
  }
  best
}

test_that("the decoder's tables hold the largest code zlib takes, and fill as zlib's do", {
  fill <- function(lengths, distances) harness_call("harness_table_fill", as.integer(lengths), distances, room = "decoder")
  # Literal/length codes of 286 symbols (a dynamic block's most) and 288 (the
  # fixed code's), root 11; distance codes of 30 and 32, root 8.
  kinds <- list(list(n = 286, root = 11, distances = FALSE), list(n = 288, root = 11, distances = FALSE),
                list(n = 30, root = 8, distances = TRUE), list(n = 32, root = 8, distances = TRUE))
  for (kind in kinds) {
    worst <- worst_code(kind$n, kind$root)
    lengths <- c(worst$lengths, integer(kind$n - length(worst$lengths)))
    info <- sprintf("%d symbols", kind$n)
    expect_identical(table_entries(lengths, kind$root), worst$entries, info = info)
    got <- fill(lengths, kind$distances)
    expect_identical(got[[1]], worst$entries, info = info)
    expect_lte(got[[1]], got[[2]])
    # With every symbol the format allows, the worst code needs the whole
    # table: enough.c's bound, 2342 and 402.
    if (kind$n %in% c(288, 32)) expect_identical(got[[1]], got[[2]], info = info)
  }
  expect_identical(fill(worst_code(288, 11)$lengths, FALSE)[[2]], 2342)
  expect_identical(fill(worst_code(32, 8)$lengths, TRUE)[[2]], 402)

  # Random complete codes, deep ones most (a leaf split in two, the deeper
  # leaves more often, until the code has its count of symbols): as zlib
  # fills them; the same codes over-subscribed by one code more are refused.
  set.seed(31)
  for (k in 1:300) {
    kind <- kinds[[1 + k %% 4]]
    lengths <- c(1L, 1L)
    target <- sample(2:kind$n, 1)
    while (length(lengths) < target && any(lengths < 15)) {
      open <- which(lengths < 15)
      i <- open[sample.int(length(open), 1, prob = (lengths[open] + 1)^2)]
      lengths <- c(lengths[-i], lengths[i] + 1L, lengths[i] + 1L)
    }
    lengths <- sample(c(lengths, integer(kind$n - length(lengths))))
    got <- fill(lengths, kind$distances)
    expect_identical(got[[1]], table_entries(lengths, kind$root), info = paste(lengths, collapse = " "))
    if (any(lengths == 0)) expect_identical(fill(replace(lengths, which(lengths == 0)[1], 15), kind$distances)[[1]], 0)
  }
})
