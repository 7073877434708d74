# Deflate streams zlib refuses, each as a whole gzip member whose CRC-32 and
# length are those of the bytes it was meant to give, beside a well-formed
# twin that differs from it only where it goes wrong. zlib's message stands
# on every build, except for the streams libdeflate decodes without an
# error: there the default build's fast road gives the content's values.

gzip_of <- function(blocks, content) gzip_member(deflate_stream(blocks), content)

# zlib's reading of a member, through base R: the bytes, or NULL.
zlib_inflate <- function(gz) tryCatch(memDecompress(gz, "gzip"), error = function(e) NULL)

test_that("malformed deflate streams end in zlib's message, or the fast road's values where libdeflate decodes them", {
  fast <- fast_road_expected()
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
      expected <- if (fast && case$decoded && routine == "boot") {
        list(value = call(write_raw(content)), warnings = character(0), error = NULL)
      } else {
        prefix <- if (routine == "boot") "Error reading from file" else "Gzip error"
        list(value = NULL, warnings = character(0), error = sprintf("%s: %s: %s", prefix, path, case$message))
      }
      expect_identical(outcome_of(call(path)), expected, info = info)
      expect_identical(outcome_of(call(write_raw(twin))), outcome_of(call(write_raw(content))), info = info)
    }
  }
})

test_that("a build with libdeflate takes the fast road on a file of realistic size", {
  # 4 MiB of random doubles in one member, then 2 x 2 doubles in a member
  # that libdeflate decodes and zlib refuses: values on the fast road, zlib's
  # message on any other.
  set.seed(3)
  big <- doubles_raw(runif(2^19))
  small <- malformed_contents$small$boot
  odd <- gzip_of(malformed_cases$one_literal_code_other_codeword$blocks(small), small)
  path <- write_raw(c(gzip_raw(big, level = 1), odd))
  content <- c(big, small)
  got <- outcome_of(boot_call(path, 2L, length(content) %/% 16L))
  if (fast_road_expected()) {
    expect_same(got$value, boot_call(write_raw(content), 2L, length(content) %/% 16L))
  } else {
    expect_identical(got$error, sprintf("Error reading from file: %s: invalid literal/length code", path))
  }
})
