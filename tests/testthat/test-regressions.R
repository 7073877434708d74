# Inputs the fuzzers found; each once broke a reader.

test_that("a gzip file cut inside its header fails cleanly", {
  # Found by the name reader's fuzzer: the fast gzip road read a trailer that
  # was not there.
  for (bytes in list(as.raw(c(0x1f, 0x8b, 0x08)),
                     gzip_raw(charToRaw("j"))[1:17])) {
    path <- write_raw(bytes)
    expect_error(names_call(path), sprintf("Gzip error: %s: unexpected end of file", path), fixed = TRUE)
    expect_error(boot_call(path, 2L, 2L), "Incomplete read: expected 32 bytes, got 0", fixed = TRUE)
  }
})
