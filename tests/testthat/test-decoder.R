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
    for (room in unique(c(twin_size, twin_size + 300, length(z$out)))) {
      expect_decoded_as_zlib(case$stream, room, name)
    }
  }
})
