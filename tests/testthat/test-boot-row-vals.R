test_that("small transcripts give the exact values, signs and special cases", {
  eps <- 2^-52
  # One transcript per row, two replicates.
  cases <- rbind(
    zeros       = c(0, 0),
    opposite    = c(1, -1),
    two_four    = c(2, 4),
    below_eps   = c(1e-17, 1e-17),
    negative    = c(-2, -4),
    neg_const   = c(-3, -3),
    at_eps      = c(2 * eps, 0),
    with_nan    = c(NaN, 1),
    after_nan   = c(5, 7)
  )
  path <- write_raw(doubles_raw(cases))
  got <- boot_call(path, nrow(cases), 2L)
  names(got) <- rownames(cases)
  expect_identical(got[["zeros"]], 0)
  expect_identical(got[["opposite"]], 0)
  expect_identical(got[["two_four"]], 2 / 3)
  expect_identical(got[["below_eps"]], 0)
  expect_identical(got[["negative"]], -2 / 3)
  expect_identical(1 / got[["neg_const"]], -Inf)
  # A mean of exactly 2^-52 is not below the threshold.
  expect_identical(got[["at_eps"]], 2^-51)
  expect_true(is.nan(got[["with_nan"]]))
  expect_identical(got[["after_nan"]], 2 / 6)
})

test_that("a realistic matrix matches the replicate-order reference bit for bit, plain or gzip", {
  # 3001 x 50 doubles span two 1 MiB pieces that split transcripts unevenly.
  m <- bootstrap_matrix(3001, 50)
  bytes <- doubles_raw(m)
  plain <- write_raw(bytes)
  gz <- write_raw(gzip_raw(bytes))
  want <- reference_dispersion(m)
  expect_identical(boot_call(plain, 3001L, 50L), want)
  expect_identical(boot_call(gz, 3001L, 50L), want)
})

test_that("gzip input may come in several members, or with junk after the last", {
  m <- bootstrap_matrix(40, 7, seed = 2)
  bytes <- doubles_raw(m)
  want <- reference_dispersion(m)
  cut <- 13 # inside a double
  members <- c(gzip_raw(bytes[seq_len(cut)]), gzip_raw(bytes[-seq_len(cut)]))
  expect_identical(boot_call(write_raw(members), 40L, 7L), want)
  expect_silent(got <- boot_call(write_raw(c(gzip_raw(bytes), gzip_raw(raw(0)))), 40L, 7L))
  expect_identical(got, want)
  expect_warning(got <- boot_call(write_raw(c(gzip_raw(bytes), gzip_raw(as.raw(1)))), 40L, 7L),
                 "Additional data exists in file after expected matrix data")
  expect_identical(got, want)
  trailing <- c(gzip_raw(bytes), charToRaw("not a gzip member"))
  expect_silent(got <- boot_call(write_raw(trailing), 40L, 7L))
  expect_identical(got, want)
})

test_that("content past the matrix gives one warning and the same result", {
  m <- bootstrap_matrix(10, 3, seed = 3)
  bytes <- doubles_raw(m)
  want <- reference_dispersion(m)
  expect_silent(boot_call(write_raw(bytes), 10L, 3L))
  surplus <- list(
    one_byte = write_raw(c(bytes, as.raw(1))),
    many = write_raw(c(bytes, doubles_raw(1:1000))),
    gzip = write_raw(gzip_raw(c(bytes, as.raw(0:9))))
  )
  for (path in surplus) {
    expect_warning(got <- boot_call(path, 10L, 3L),
                   "^Additional data exists in file after expected matrix data$")
    expect_identical(got, want)
  }
})

test_that("bad dimensions are refused before the file is touched", {
  missing <- file.path(tempdir(), "no-such-file.bin")
  cases <- list(
    list(1L, 5L, "Invalid number of transcripts: n_trans=1"),
    list(0L, 0L, "Invalid number of transcripts: n_trans=0"),
    list(-7L, 5L, "Invalid number of transcripts: n_trans=-7"),
    list(NA_integer_, 5L, "Invalid number of transcripts: n_trans=-2147483648"),
    list(2L, 1L, "Invalid number of bootstraps:  n_boot=1"),
    list(2L, 0L, "Invalid number of bootstraps:  n_boot=0"),
    list(2L, -3L, "Invalid number of bootstraps:  n_boot=-3"),
    list(.Machine$integer.max, .Machine$integer.max, "Memory size overflow")
  )
  for (case in cases) {
    expect_error(boot_call(missing, case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
})

test_that("the routine checks its arguments' types and lengths", {
  path <- write_raw(doubles_raw(1:4))
  bad_paths <- list(character(0), c(path, path), NA_character_, 1, NULL)
  for (p in bad_paths) {
    expect_error(boot_call(p, 2L, 2L), "Filename must be a single character string", fixed = TRUE)
  }
  for (n in list(2, integer(0), 2:3, "2")) {
    expect_error(boot_call(path, n, 2L), "n_trans must be a single integer", fixed = TRUE)
    expect_error(boot_call(path, 2L, n), "n_boot must be a single integer", fixed = TRUE)
  }
  want <- boot_call(path, 2L, 2L)
  for (extra in list(NULL, 1, "x", list(1, 2), globalenv())) {
    expect_identical(boot_call(path, 2L, 2L, extra), want)
  }
})

test_that("file failures carry the exact messages", {
  missing <- file.path(tempdir(), "no-such-file.bin")
  expect_error(boot_call(missing, 2L, 2L),
               sprintf("Failed to open file '%s': No such file or directory", missing), fixed = TRUE)

  expect_error(boot_call(write_raw(raw(0)), 2L, 2L),
               "Incomplete read: expected 32 bytes, got 0", fixed = TRUE)
  expect_error(boot_call(write_raw(doubles_raw(1:3)), 2L, 2L),
               "Incomplete read: expected 32 bytes, got 24", fixed = TRUE)

  m <- bootstrap_matrix(500, 20, seed = 4)
  bytes <- doubles_raw(m)
  gz <- gzip_raw(bytes)
  need <- length(bytes)

  # A whole first member and only the header of a second: just the first counts.
  head_only <- write_raw(c(gzip_raw(bytes[1:1000]), gz[1:10]))
  expect_error(boot_call(head_only, 500L, 20L),
               sprintf("Incomplete read: expected %d bytes, got 1000", need), fixed = TRUE)
  # Cut in the middle: whatever decodes is counted, and that is no read error.
  half <- write_raw(gz[seq_len(length(gz) %/% 2)])
  expect_error(boot_call(half, 500L, 20L),
               sprintf("^Incomplete read: expected %d bytes, got [0-9]+$", need))

  # Cut after the last needed byte, before the trailer: no message at all.
  no_trailer <- write_raw(gz[seq_len(length(gz) - 8)])
  expect_silent(got <- boot_call(no_trailer, 500L, 20L))
  expect_identical(got, reference_dispersion(m))

  # Damage inside the data: zlib's message, after the path.
  bad_block <- gz
  bad_block[11] <- as.raw(0x07) # final block of the reserved type
  bad_block <- write_raw(bad_block)
  expect_error(boot_call(bad_block, 500L, 20L),
               sprintf("Error reading from file: %s: invalid block type", bad_block), fixed = TRUE)

  # A bad check value is found at the very end, even when no more bytes are asked for.
  bad_crc <- gz
  n <- length(gz)
  bad_crc[n - 7] <- xor(bad_crc[n - 7], as.raw(0xff))
  bad_crc <- write_raw(bad_crc)
  expect_error(boot_call(bad_crc, 500L, 20L),
               sprintf("Error reading from file: %s: incorrect data check", bad_crc), fixed = TRUE)

  # Stored blocks that end exactly where one of zlib's 128 KiB input reads
  # does, with the last request decoded straight into the matrix: the matrix
  # is complete before the check value is read, so only the one-byte look past
  # it can find the value wrong.
  m <- bootstrap_matrix(8191, 10, seed = 6)
  bytes <- doubles_raw(m)
  stored <- function(data, final = FALSE) {
    n <- length(data)
    c(as.raw(final), writeBin(c(n, 65535L - n), raw(), size = 2, endian = "little"), data)
  }
  starts <- seq(1, length(bytes), by = 65535)
  blocks <- lapply(starts, function(i) stored(bytes[i:min(i + 65534, length(bytes))]))
  deflate <- c(unlist(blocks), rep(stored(raw(0)), 3), stored(raw(0), final = TRUE))
  header <- as.raw(c(0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff))
  expect_identical(length(header) + length(deflate), 5L * 131072L)
  size <- writeBin(length(bytes), raw(), size = 4, endian = "little")
  late_crc <- write_raw(c(header, deflate, raw(4), size))
  expect_error(boot_call(late_crc, 8191L, 10L),
               sprintf("Error reading from file: %s: incorrect data check", late_crc), fixed = TRUE)
})

test_that("the R function takes whole numbers as doubles, expands ~ and refuses bad dimensions", {
  m <- bootstrap_matrix(6, 4, seed = 5)
  path <- write_raw(doubles_raw(m))
  want <- reference_dispersion(m)
  expect_identical(calc_boot_row_vals(path, 6, 4), want)
  expect_identical(calc_boot_row_vals(path, 6L, 4L), want)

  home <- normalizePath(path.expand("~"), mustWork = FALSE)
  if (startsWith(home, "/")) {
    depth <- length(strsplit(sub("^/", "", home), "/")[[1]])
    tilde <- paste0("~/", strrep("../", depth), sub("^/", "", normalizePath(path)))
    expect_identical(calc_boot_row_vals(tilde, 6, 4), want)
  }

  for (bad in list(2.5, NA, NA_real_, "6", c(6, 6), numeric(0), Inf, 2^31, TRUE)) {
    expect_error(calc_boot_row_vals(path, bad, 4), "'n_trans' must be a single whole number")
    expect_error(calc_boot_row_vals(path, 6, bad), "'n_boot' must be a single whole number")
  }
  for (bad in list(NA_character_, character(0), c("a", "b"), 3)) {
    expect_error(calc_boot_row_vals(bad, 6, 4), "'path' must be a single character string")
  }
  expect_error(calc_boot_row_vals(path, 1, 4), "Invalid number of transcripts: n_trans=1", fixed = TRUE)
})
