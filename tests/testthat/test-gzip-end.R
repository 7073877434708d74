# A gzip member ends with its check value and its length. A large file cut
# inside them, or cut and damaged as well, fails on every road a call can
# take (the whole-file decoder, the decoder that follows the read or, with
# one CPU, decodes between the reads, zlib), in zlib's words, and a study
# names the file.

# 10,000 x 100 fractional counts: 8 MB, which gzip -6 keeps to about 4.5 MB,
# more than one 4 MiB piece of the road that decodes while the file arrives;
# the last 1 MiB request of the read is larger than zlib's own buffer.
end_matrix <- function() bootstrap_matrix(10000, 100, seed = 29)

cut_by <- function(k) function(gz) gz[seq_len(length(gz) - k)]
# One bit flipped halfway through the member.
flipped <- function(gz) {
  at <- length(gz) %/% 2
  gz[at] <- xor(gz[at], as.raw(0x10))
  gz
}

test_that("a large member cut in its trailer fails on every road, damaged or not", {
  skip_on_cran()
  skip_without_fifos()
  m <- end_matrix()
  gz <- gzip_raw(doubles_raw(m))
  # Ten replicates more than are read, in the same member, more than zlib
  # decodes ahead of a request: the matrix stands only once the member has
  # been read to its check value.
  gz_more <- gzip_raw(doubles_raw(cbind(m, m[, 1:10])))
  expect_gt(length(gz), 4 * 2^20)
  eof <- "Error reading from file: {path}: unexpected end of file"
  bad_check <- "Error reading from file: {path}: incorrect data check"
  surplus <- "Additional data exists in file after expected matrix data"
  want <- reference_dispersion(m)
  # What each file holds; where the check value is still whole, a flipped
  # bit fails it.
  cases <- list(
    list(what = "sound", bytes = gz, value = want),
    list(what = "cut by 1", bytes = cut_by(1)(gz), error = eof),
    list(what = "cut by 4", bytes = cut_by(4)(gz), error = eof),
    list(what = "cut by 8", bytes = cut_by(8)(gz), error = eof),
    list(what = "cut by 9", bytes = cut_by(9)(gz), error = eof),
    list(what = "a bit flipped", bytes = flipped(gz), error = bad_check),
    list(what = "a bit flipped, cut by 1", bytes = cut_by(1)(flipped(gz)), error = bad_check),
    list(what = "a bit flipped, cut by 4", bytes = cut_by(4)(flipped(gz)), error = bad_check),
    list(what = "a bit flipped, cut by 8", bytes = cut_by(8)(flipped(gz)), error = eof),
    list(what = "a bit flipped, cut by 9", bytes = cut_by(9)(flipped(gz)), error = eof),
    list(what = "ten replicates more", bytes = gz_more, value = want, warnings = surplus),
    list(what = "ten replicates more, cut by 8", bytes = cut_by(8)(gz_more), error = eof),
    list(what = "ten replicates more, a bad check value", bytes = gzip_bad_crc(gz_more), error = bad_check)
  )
  paths <- vapply(cases, function(case) write_raw(case$bytes), "")
  reads <- lapply(paths, function(path) list(path = path, n_trans = 10000L, n_boot = 100L))
  read_here <- function(path) outcome_of(boot_call(path, 10000L, 100L))
  in_child <- function(...) {
    got <- slow_reads(reads, ...)$outcomes
    function(path) outcome_of(replay(got[[match(path, paths)]]))
  }
  # Each road reads a file and gives the path its message names.
  roads <- list(
    # In memory already: the whole-file decoder.
    warm = function(path) c(read_here(path), path = path),
    # Out of memory, on slow storage: the decoder follows the read.
    cold_slow = in_child(delay = 0.04),
    # Out of memory, on fast storage: the read gives way to the whole-file decoder.
    cold_fast = in_child(delay = 0),
    # One CPU: the whole-file decoder, on the calling thread alone.
    one_cpu = in_child(delay = 0, warm = Inf, cpus = "0"),
    # One CPU, out of memory: decoded between the reads of its pieces.
    one_cpu_cold = in_child(delay = 0, cpus = "0"),
    # One CPU, all in once the first piece is read, as from fast storage:
    # the decoder goes on over what is in.
    one_cpu_fast = in_child(delay = 0, warm = -1, cpus = "0"),
    # A pipe: zlib alone.
    fifo = function(path) {
      fifo <- fifo_from(path)
      c(read_here(fifo), path = fifo)
    }
  )
  for (road in names(roads)) {
    for (k in seq_along(cases)) {
      case <- cases[[k]]
      info <- paste(road, "/", case$what)
      got <- roads[[road]](paths[[k]])
      at <- got$path %||% paths[[k]]
      expect_same(got$value, case$value, info = info)
      expect_identical(got$warnings, case$warnings %||% character(0), info = info)
      expect_identical(got$error, if (!is.null(case$error)) gsub("{path}", at, case$error, fixed = TRUE),
                       info = info)
    }
  }
})

test_that("a study names the file cut in its trailer, in one text whether n_boot is given or found", {
  skip_on_cran()
  gz <- gzip_raw(doubles_raw(end_matrix()))
  trans <- write_names(transcript_ids(10000))
  # What a cut member says: the reader's words where it is asked for the
  # content there is (n_boot given as 100, or found), what it still holds
  # where it is asked for more.
  eof <- "Error reading from file: unexpected end of file"
  more <- paste("the file is cut short: its gzip stream stops before its end, after 8,000,000 bytes of content,",
                "100 replicates of 10,000 transcripts (80,000 bytes each); 'n_boot' is 101")
  asked <- list(list(n_boot = 100, cut = eof), list(n_boot = NULL, cut = eof), list(n_boot = 101, cut = more))
  for (k in c(1, 4, 8, 9)) {
    for (damage in c("cut", "cut and flipped")) {
      bytes <- cut_by(k)(if (damage == "cut") gz else flipped(gz))
      path <- write_raw(bytes)
      for (ask in asked) {
        info <- paste(damage, "by", k, if (is.null(ask$n_boot)) "n_boot found" else paste("n_boot", ask$n_boot))
        err <- expect_error(boot_dispersion(path, trans, ask$n_boot), class = "quobrel_read_error", info = info)
        expect_identical(err$path, path, info = info)
        expect_true(startsWith(conditionMessage(err), sprintf("Reading '%s': ", path)), info = info)
        if (damage == "cut") {
          expect_identical(conditionMessage(err), sprintf("Reading '%s': %s", path, ask$cut), info = info)
        }
      }
    }
  }
})
