# Deflate streams zlib refuses, each as a whole gzip member whose CRC-32 and
# length are those of the bytes it was meant to give, beside a well-formed
# twin that differs from it only where it goes wrong. zlib's message stands
# on every build and every road, whatever libdeflate would make of them.

gzip_of <- function(blocks, content) gzip_member(deflate_stream(blocks), content)

# zlib's reading of a member, through base R: the bytes, or NULL.
zlib_inflate <- function(gz) tryCatch(memDecompress(gz, "gzip"), error = function(e) NULL)

test_that("malformed deflate streams end in zlib's message", {
  for (name in names(malformed_cases)) {
    case <- malformed_cases[[name]]
    for (routine in c("boot", "names")) {
      content <- if (case$long) malformed_contents$long else malformed_contents$small[[routine]]
      gz <- gzip_of(case$blocks(content), content)
      twin <- gzip_of(case$twin(content), content)
      info <- paste(name, routine)
      expect_identical(zlib_inflate(twin), content, info = info)
      expect_null(zlib_inflate(gz), info = info)
      path <- write_raw(gz)
      call <- if (routine == "boot") function(p) boot_call(p, length(content) %/% 16L, 2L) else names_call
      prefix <- if (routine == "boot") "Error reading from file" else "Gzip error"
      expected <- list(value = NULL, warnings = character(0), error = sprintf("%s: %s: %s", prefix, path, case$message))
      expect_identical(outcome_of(call(path)), expected, info = info)
      expect_identical(outcome_of(call(write_raw(twin))), outcome_of(call(write_raw(content))), info = info)
    }
  }
})

test_that("a malformed member after one of realistic size ends in zlib's message on every road", {
  # 4 MiB of random doubles in one member, then each malformed member: a
  # file large enough for the whole-file road, which decodes the malformed
  # member itself rather than handing it to zlib.
  set.seed(3)
  big <- doubles_raw(runif(2^19))
  lead <- gzip_raw(big, level = 1)
  for (name in names(malformed_cases)) {
    case <- malformed_cases[[name]]
    small <- if (case$long) malformed_contents$long else malformed_contents$small$boot
    odd <- gzip_of(case$blocks(small), small)
    content <- c(big, small)
    path <- write_raw(c(lead, odd))
    expect_identical(outcome_of(boot_call(path, 2L, length(content) %/% 16L))$error,
                     sprintf("Error reading from file: %s: %s", path, case$message), info = name)
  }
})
