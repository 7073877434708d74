# Deflate streams zlib refuses, each as a whole gzip member whose CRC-32 and
# length are those of the bytes it was meant to give, beside a well-formed
# twin that differs from it only where it goes wrong. zlib's message stands
# on every build, except for the streams libdeflate decodes without an
# error: there the default build's fast road gives the content's values.

# 2 x 2 doubles and a name file for the cases about a block's header or
# codes; 25,600 bytes with a period of 16 for those that copy 258 bytes or
# from 24,592 bytes back.
malformed_contents <- list(
  small = list(boot = doubles_raw(c(1, 2, 3, 4)), names = charToRaw("a\tb")),
  long = rep(charToRaw("ENST00000000001\t"), 1600)
)

# Each case: its blocks and its twin's for a content, whether it needs the
# long content, whether libdeflate decodes it, and zlib's message.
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
  case <- function(blocks, twin, long, decoded, message) {
    list(blocks = blocks, twin = twin, long = long, decoded = decoded, message = message)
  }
  too_many <- "too many length or distance symbols"
  list(
    # The distance code is one symbol of length 1, codeword 0; 1 is used.
    one_distance_code_other_codeword = case(run_copy(1L, 1L), run_copy(1L, 0L), TRUE, TRUE, "invalid distance code"),
    # A distance code with no symbols, and a match.
    no_distance_code_used = case(run_copy(0L, 0L), run_copy(1L, 0L), TRUE, TRUE, "invalid distance code"),
    # The literal/length code is end-of-block alone, length 1, codeword 0; 1 is used.
    one_literal_code_other_codeword = case(lone_end(1L), lone_end(0L), FALSE, TRUE, "invalid literal/length code"),
    # HLIT 30 (287 codes): 286 and 287 without lengths.
    hlit_30 = case(function(x) list(dynamic(literals(x), n_lit = 287)),
                   function(x) list(dynamic(literals(x), n_lit = 286)), FALSE, TRUE, too_many),
    # HLIT 31 (288 codes): 286 and 287 with lengths, each used.
    hlit_31_286_287_used = case(copies_258("dynamic", c(286, 287)), copies_258("dynamic", c(285, 285)), TRUE, TRUE, too_many),
    # HDIST 30 (31 codes): 30 without a length.
    hdist_30 = case(function(x) list(dynamic(literals(x), n_dist = 31)),
                    function(x) list(dynamic(literals(x), n_dist = 30)), FALSE, TRUE, too_many),
    # HDIST 31 (32 codes): 30 and 31 with lengths, each used.
    hdist_31_30_31_used = case(
      around(24592, 258, dynamic(list(match_of(200, 24592, dsym = 30), match_of(58, 24592, dsym = 31)))),
      around(24592, 258, dynamic(list(match_of(200, 24592, dsym = 29), match_of(58, 24592, dsym = 28)))),
      TRUE, TRUE, too_many),
    # A fixed block's literal/length symbols 286 and 287.
    fixed_length_286 = case(copies_258("fixed", 286), copies_258("fixed", 285), TRUE, TRUE, "invalid literal/length code"),
    fixed_length_287 = case(copies_258("fixed", 287), copies_258("fixed", 285), TRUE, TRUE, "invalid literal/length code"),
    # A fixed block's distance symbols 30 and 31.
    fixed_distance_30 = case(far_copy("fixed", 30), far_copy("fixed", 29), TRUE, TRUE, "invalid distance code"),
    fixed_distance_31 = case(far_copy("fixed", 31), far_copy("fixed", 29), TRUE, TRUE, "invalid distance code")
  )
})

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
