# The bootstrap reader: exact dispersion values, every outcome on each input
# form (plain, gzip, several gzip members; cut, damaged and surplus files),
# and the checks on its arguments.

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

test_that("every outcome is the same on plain, gzip and several gzip members", {
  tiny <- doubles_raw(c(2, 1, 4, 1))
  # 500 x 20 doubles: small members, one read piece.
  medium <- doubles_raw(bootstrap_matrix(500, 20, seed = 4))
  # 4099 x 70 doubles span three 1 MiB read pieces that split transcripts
  # unevenly; the members of its 2 and 3 member forms end inside pieces.
  large <- doubles_raw(bootstrap_matrix(4099, 70))
  mib <- 2^20
  incomplete <- function(need, got) sprintf("Incomplete read: expected %d bytes, got %s", need, got)
  cases <- list(
    boot_case("empty", raw(0), 2, 2, "error", incomplete(32, 0)),
    boot_case("3 doubles as 2 x 2", tiny[1:24], 2, 2, "error", incomplete(32, 24)),
    boot_case("inside the last double", tiny[1:31], 2, 2, "error", incomplete(32, 31)),
    boot_case("exact 2 x 2", tiny, 2, 2),
    boot_case("one byte past", c(tiny, as.raw(1)), 2, 2, "warning"),
    boot_case("many doubles past", c(tiny, doubles_raw(1:1000)), 2, 2, "warning"),
    boot_case("exact 2 x 2 read as 2 x 3", tiny, 2, 3, "error", incomplete(48, 32)),
    boot_case("exact medium", medium, 500, 20),
    boot_case("medium with ten bytes past", c(medium, as.raw(0:9)), 500, 20, "warning"),
    boot_case("exact large", large, 4099, 70),
    boot_case("large short of a double", large[seq_len(length(large) - 8)], 4099, 70,
              "error", incomplete(length(large), length(large) - 8)),
    boot_case("large ending with a read piece", large[seq_len(2 * mib)], 4099, 70,
              "error", incomplete(length(large), 2 * mib)),
    boot_case("large ending inside a read piece", large[seq_len(2 * mib + 3)], 4099, 70,
              "error", incomplete(length(large), 2 * mib + 3)),
    boot_case("large with one byte past", c(large, as.raw(1)), 4099, 70, "warning"),

    # Cut in the middle: whatever decodes is counted, and that is no read error.
    boot_case("cut", medium, 500, 20, "error", "^Incomplete read: expected 80000 bytes, got [0-9]+$",
              spoil = gzip_cut, regex = TRUE),
    boot_case("large cut", large, 4099, 70, "error",
              sprintf("^Incomplete read: expected %d bytes, got [0-9]+$", length(large)),
              spoil = gzip_cut, regex = TRUE),
    # Only the header of the last member: the members before it count.
    boot_case("header only", medium, 500, 20, "error", incomplete(80000, "{kept}"),
              spoil = gzip_header_only),
    # Cut after the last needed byte, before the trailer, or a few bytes into
    # the header of a member after the matrix: zlib's end of file.
    boot_case("no trailer", medium, 500, 20, "error",
              "Error reading from file: {path}: unexpected end of file", spoil = gzip_no_trailer),
    boot_case("a member cut in its header after", medium, 500, 20, "error",
              "Error reading from file: {path}: unexpected end of file", spoil = gzip_cut_start_after),
    # Damage inside the data: zlib's message, after the path.
    boot_case("damaged last member", medium, 500, 20, "error",
              "Error reading from file: {path}: invalid block type", spoil = gzip_damaged),
    boot_case("damaged first member", medium, 500, 20, "error",
              "Error reading from file: {path}: invalid block type", spoil = gzip_damaged,
              member = "first"),
    # A bad check value is found at the very end, even when no more bytes are asked for.
    boot_case("bad check value", medium, 500, 20, "error",
              "Error reading from file: {path}: incorrect data check", spoil = gzip_bad_crc),
    boot_case("bad check value of the first member", medium, 500, 20, "error",
              "Error reading from file: {path}: incorrect data check", spoil = gzip_bad_crc,
              member = "first"),
    boot_case("large with a bad check value", large, 4099, 70, "error",
              "Error reading from file: {path}: incorrect data check", spoil = gzip_bad_crc),
    boot_case("an empty member after", medium, 500, 20,
              spoil = function(gz) c(gz, gzip_raw(raw(0)))),
    boot_case("a member of one byte after", medium, 500, 20, "warning",
              spoil = function(gz) c(gz, gzip_raw(as.raw(1)))),
    boot_case("junk after", medium, 500, 20, spoil = function(gz) c(gz, charToRaw("not a gzip member")))
  )
  # Each content is compressed once for all its cases, the large quickly.
  compressed <- list()
  for (case in cases) {
    i <- Position(function(c) identical(c$plain, case$content), compressed)
    if (is.na(i)) {
      compressed <- c(compressed, list(content_forms(case$content, level = if (length(case$content) > mib) 1 else 6)))
      i <- length(compressed)
    }
    check_boot_case(case, input_forms(compressed[[i]], case$spoil, case$member))
  }
})

test_that("a member without its whole trailer is cut short at every size, from a file or a FIFO", {
  # One zlib input buffer; several; 1 MiB read pieces and a last one of
  # 512 KiB, all decoded straight into the matrix. The cuts leave the
  # content's every byte decoded (1, 4, 8 bytes) or take the end of the
  # deflate stream too (9).
  sizes <- list(tiny = c(12, 20), medium = c(500, 20), large = c(4096, 80))
  ids <- charToRaw(paste(sprintf("ENST%011d.1", 1:5000), collapse = "\t"))
  flip <- function(gz) {
    at <- length(gz) %/% 2
    gz[at] <- xor(gz[at], as.raw(0x10))
    gz
  }
  fifos <- nzchar(Sys.which("mkfifo")) && .Platform$OS.type == "unix"
  surplus <- "Additional data exists in file after expected matrix data"
  for (size in names(sizes)) {
    d <- sizes[[size]]
    m <- bootstrap_matrix(d[[1]], d[[2]], seed = 31)
    values <- reference_dispersion(m)
    need <- 8 * length(m)
    # The last member holds the matrix's end and nothing more, a double
    # more, or more than zlib decodes at a time (256 KiB); with two members,
    # the first may hold the matrix and the byte after it, and then the
    # second, cut, is surplus that is never decoded.
    for (members in 1:2) for (past in c(0, 1, 40000)) {
      bytes <- c(doubles_raw(m), doubles_raw(seq_len(past)))
      split <- if (members == 2) odd_offsets(length(bytes), 1 / 3) else integer(0)
      in_cut_member <- members == 1 || split <= need
      gz <- unlist(gzip_members(bytes, split, level = 1))
      for (cut in c(1, 4, 8, 9)) for (flipped in c(FALSE, TRUE)) {
        spoilt <- gz[seq_len(length(gz) - cut)]
        if (flipped) spoilt <- flip(spoilt)
        label <- sprintf("%s, %d member(s), %d doubles past, %d bytes cut%s", size, members, past, cut,
                         if (flipped) ", a bit flipped" else "")
        path <- write_raw(spoilt)
        for (from in c(path, if (fifos) fifo_from(path))) {
          got <- outcome_of(boot_call(from, as.integer(d[[1]]), as.integer(d[[2]])))
          spoilt_error <- paste0("Error reading from file: ", from, ": ")
          if (!is.null(got$value)) {
            # Only from a member that is whole, with the warning for the rest.
            expect_false(in_cut_member, label = label)
            expect_identical(got$value, values, label = label)
            expect_identical(got$warnings, surplus, label = label)
          } else if (!flipped) {
            expect_identical(got$error, paste0(spoilt_error, "unexpected end of file"), label = label)
          } else {
            # Damage may also make the member decode to fewer bytes.
            expect_true(startsWith(got$error, spoilt_error) || startsWith(got$error, "Incomplete read: "),
                        label = paste(label, got$error))
          }
          if (!flipped) expect_identical(is.null(got$value), in_cut_member, label = label)
        }
      }
    }
  }
  for (cut in c(1, 4, 8, 9)) {
    path <- write_raw(gzip_raw(ids)[seq_len(length(gzip_raw(ids)) - cut)])
    for (from in c(path, if (fifos) fifo_from(path))) {
      expect_error(names_call(from), paste0("Gzip error: ", from, ": unexpected end of file"), fixed = TRUE)
    }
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

test_that("a missing file and a check value past zlib's last input read carry the exact messages", {
  missing <- file.path(tempdir(), "no-such-file.bin")
  expect_error(boot_call(missing, 2L, 2L),
               sprintf("Failed to open file '%s': No such file or directory", missing), fixed = TRUE)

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
