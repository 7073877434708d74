# The package's CRC-32 on raw pointers (harness/crc.cpp), each kernel this
# CPU runs against zlib's crc32(): every length up to past where the widest
# kernel starts folding, lengths about its blocks, a page and a megabyte,
# every misalignment to 16 bytes, start values, and stretches taken in two
# pieces split where the kernels' blocks begin and end.

crc_bytes <- local({
  set.seed(32)
  as.raw(sample.int(256L, 2^20 + 64, replace = TRUE) - 1L)
})

crc_starts <- c(0, 1, 2^31, 2^32 - 1, 0x12345678, 0xcbf43926)

# Each case's CRC-32 (offset, length, start, split) by `kernel` in its two
# pieces, against zlib's at once: one failure naming the first case that
# differs and how many do.
expect_crc_as_zlib <- function(cases, kernel) {
  stopifnot(all(cases$offset + cases$length <= length(crc_bytes)), all(cases$split <= cases$length))
  got <- harness_call("harness_crc32", crc_bytes, as.numeric(cases$offset), as.numeric(cases$length),
                      as.numeric(cases$start), as.numeric(cases$split), kernel, room = "crc")
  wrong <- which(got[[2]] != got[[1]])
  first <- cases[wrong[1], ]
  expect(length(wrong) == 0,
         sprintf("%s: %d of %d CRCs differ from zlib's, the first of %.0f bytes at offset %.0f from %.0f, split at %.0f",
                 kernel, length(wrong), nrow(cases), first$length, first$offset, first$start, first$split))
  invisible(got)
}

test_that("the fastest kernel is one this CPU runs, and zlib's always runs", {
  kernels <- harness_call("harness_crc_kernels", room = "crc")
  expect_true("zlib" %in% kernels)
  expect_identical(kernels[[length(kernels)]], "zlib")
})

test_that("every kernel gives zlib's CRC-32 at every length, misalignment and start", {
  lengths <- c(0:300, 511:513, 1023:1025, 4095:4097, 65535:65537, 2^20 + 7)
  cases <- expand.grid(length = lengths, offset = 0:15, start = crc_starts)
  cases$split <- cases$length
  for (kernel in harness_call("harness_crc_kernels", room = "crc")) expect_crc_as_zlib(cases, kernel)
})

test_that("every kernel's CRC-32 continues across a split anywhere in a stretch", {
  cases <- do.call(rbind, lapply(c(64, 100, 256, 300, 1000, 4097, 2^20 + 7), function(n) {
    splits <- c(0:17, 31:33, 63:65, 127:129, 255:257, 319:321, n %/% 2, n - 257:255, n - 65:63, n - 17:0)
    expand.grid(length = n, offset = c(0:3, 13), start = crc_starts[c(1, 4, 5)],
                split = unique(splits[splits >= 0 & splits <= n]))
  }))
  for (kernel in harness_call("harness_crc_kernels", room = "crc")) expect_crc_as_zlib(cases, kernel)
})
