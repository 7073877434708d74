# The package's deflate decoder on its own (harness/decoder.cpp), against
# zlib's inflate() on the same bytes with the same room for the output:
# where zlib decodes a stream the decoder gives the same bytes and ends at
# the same byte, and where zlib fails the decoder calls the stream unsound;
# with the stream whole and in pieces of sizes that put each code on either
# side of a piece's end, and with room for the fast loop and room only for
# the content.

# 0 is the stream at once; 24 and 25 meet the fast loop's look ahead.
decode_steps <- c(0L, 1L, 2L, 3L, 4L, 5L, 7L, 8L, 9L, 13L, 16L, 23L, 24L, 25L, 31L, 64L, 100L, 257L, 4096L)

# The decoder's outcomes, one for each size of piece, against zlib's;
# `info` names the case.
expect_decoded_as_zlib <- function(stream, room, info) {
  got <- harness_call("harness_decode", stream, room, decode_steps, room = "decoder")
  z <- got$zlib
  names(got$ours) <- sprintf("pieces of %d", decode_steps)
  label <- sprintf("%s, room %d", info, room)
  if (z$ok) {
    expected <- list(verdict = "sound", out = z$out, end = z$used)
    expect_identical(got$ours, lapply(got$ours, function(x) expected), info = label)
  } else {
    expect_identical(vapply(got$ours, `[[`, "", "verdict"), vapply(got$ours, function(x) "unsound", ""), info = label)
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
  fast <- fast_road_expected()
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
           want = if (fast && case$decoded) list(value = values) else list(error = sprintf("Error reading from file: %s: %s", gz, message))),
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
