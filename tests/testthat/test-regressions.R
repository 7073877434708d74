# Inputs the fuzzers found; each once broke a reader.

test_that("gzip files cut inside the header or the trailer fail cleanly", {
  # Found by the fuzzers: a gzip road once read a trailer that was not there.
  cases <- list(
    list(as.raw(c(0x1f, 0x8b, 0x08)), 0),
    list(gzip_raw(charToRaw("a\tb"))[1:17], 3)
  )
  for (case in cases) {
    path <- write_raw(case[[1]])
    expect_error(names_call(path), sprintf("Gzip error: %s: unexpected end of file", path), fixed = TRUE)
    expect_error(boot_call(path, 2L, 2L),
                 sprintf("Incomplete read: expected 32 bytes, got %d", case[[2]]), fixed = TRUE)
  }
})
