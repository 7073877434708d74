# Gzip files larger than one 4 MiB piece, decoded on a thread of the call
# while the calling thread reads them, or with one CPU by the calling thread
# between its reads: every outcome is zlib's, the decoder thread is gone
# however the call ends, and where the road is built it decodes as the file
# arrives.
# The slow reads run in a child R under strace, which delays every pread so
# that the file arrives slower than the decoder follows it; the same files
# are read here as well, where they arrive at once.

piece <- 4 * 2^20

# A member's header with a header CRC, right or one bit wrong.
header_crc <- function(right) function(gz) with_header_crc(gz, right)

test_that("a file read as it arrives ends as zlib reads it, and leaves no thread", {
  skip_on_cran()
  # 9,000 x 100 random doubles: 7.2 MB that gzip keeps to about 5 MB.
  set.seed(22)
  bytes <- doubles_raw(runif(9e5))
  n <- length(bytes)
  zeroed <- replace(bytes, 1:8, as.raw(0))
  incomplete <- function(need, got) sprintf("Incomplete read: expected %d bytes, got %s", need, got)
  eof <- "Error reading from file: {path}: unexpected end of file"
  cases <- list(
    boot_case("exact", bytes, 9000, 100),
    boot_case("one byte past", c(bytes, as.raw(1)), 9000, 100, "warning"),
    boot_case("short of a replicate", bytes[seq_len(n - 72000)], 9000, 100, "error", incomplete(n, n - 72000)),
    boot_case("cut", bytes, 9000, 100, "error", sprintf("^Incomplete read: expected %d bytes, got [0-9]+$", n),
              spoil = function(gz) gz[seq_len(length(gz) - 1e5)], regex = TRUE),
    boot_case("no trailer", bytes, 9000, 100, "error", eof, spoil = gzip_no_trailer),
    boot_case("a member cut in its header after", bytes, 9000, 100, "error", eof, spoil = gzip_cut_start_after),
    boot_case("damaged first member", bytes, 9000, 100, "error", "Error reading from file: {path}: invalid block type",
              spoil = gzip_damaged, member = "first"),
    boot_case("bad check value", bytes, 9000, 100, "error", "Error reading from file: {path}: incorrect data check",
              spoil = gzip_bad_crc),
    boot_case("a member of one byte after", bytes, 9000, 100, "warning", spoil = function(gz) c(gz, gzip_raw(as.raw(1)))),
    boot_case("an empty member after", bytes, 9000, 100, spoil = function(gz) c(gz, gzip_raw(raw(0)))),
    boot_case("zeros after", bytes, 9000, 100, spoil = function(gz) c(gz, raw(70000))),
    boot_case("junk after", bytes, 9000, 100, spoil = function(gz) c(gz, charToRaw("not a gzip member"))),
    boot_case("a right header CRC", bytes, 9000, 100, spoil = header_crc(TRUE), member = "first"),
    boot_case("a wrong header CRC", bytes, 9000, 100, "error", "Error reading from file: {path}: header crc mismatch",
              spoil = header_crc(FALSE), member = "first"),
    boot_case("an incomplete code", zeroed, 9000, 100, "error", "Error reading from file: {path}: invalid literal/lengths set",
              spoil = gzip_incomplete_code, member = "first")
  )
  compressed <- list()
  files <- list()
  for (case in cases) {
    i <- Position(function(c) identical(c$plain, case$content), compressed)
    if (is.na(i)) {
      compressed <- c(compressed, list(content_forms(case$content, level = 1, splits = 2)))
      i <- length(compressed)
    }
    forms <- input_forms(compressed[[i]], case$spoil, case$member)
    files <- c(files, list(forms[names(forms) != "plain"]))
  }
  expect_gt(min(file.size(unlist(lapply(files, function(f) f$gzip$path)))), piece)
  reads <- unlist(lapply(seq_along(cases), function(k) lapply(files[[k]], function(f) {
    list(path = f$path, n_trans = cases[[k]]$n_trans, n_boot = cases[[k]]$n_boot)
  })), recursive = FALSE)
  # The surplus warning turned into an error, and a read stopped by a time
  # limit while the file arrives (9 pieces of 40 ms). The limit is held to
  # on the road that waits for pieces only: R was not seen to act on it
  # between the few 8 MiB pieces of a whole-file read, nor in a plain C loop
  # calling R_CheckUserInterrupt() after each of five reads of 0.2 s.
  big <- write_raw(gzip_raw(rep(bytes, 7), level = 1))
  reads <- c(reads, list(list(path = files[[2]]$gzip$path, n_trans = 9000L, n_boot = 100L, warn2 = TRUE),
                         list(path = big, n_trans = 9000L, n_boot = 700L, limit = 0.3)))
  slow <- slow_reads(reads)
  # The same files with one CPU, read and decoded on the calling thread.
  alone <- slow_reads(head(reads, -2), cpus = "0")
  paths <- vapply(head(reads, -2), `[[`, "", "path")
  outcomes <- setNames(head(slow$outcomes, -2), paths)
  outcomes_alone <- setNames(alone$outcomes, paths)
  slowly <- function(path, n_trans, n_boot) replay(outcomes[[path]])
  slowly_alone <- function(path, n_trans, n_boot) replay(outcomes_alone[[path]])
  for (k in seq_along(cases)) {
    check_boot_case(cases[[k]], files[[k]], call = slowly)
    check_boot_case(cases[[k]], files[[k]], call = slowly_alone)
    check_boot_case(cases[[k]], files[[k]])
  }
  # With one CPU, no read starts a thread (R's own start forks processes).
  expect_length(grep("clone3?\\(.*CLONE_THREAD", alone$trace), 0)
  n_out <- length(slow$outcomes)
  expect_identical(slow$outcomes[[n_out - 1]]$value[[1]],
                   "(converted from warning) Additional data exists in file after expected matrix data")
  if (stream_road_here()) expect_match(slow$outcomes[[n_out]]$value[[1]], "time limit")
  # Whatever the end, the child has as many threads after each read as before it.
  tasks <- vapply(slow$outcomes, function(o) o$tasks, numeric(2))
  expect_identical(tasks[2, ], tasks[1, ])
})

test_that("where the road is built, a member is decoded as the file arrives", {
  skip_on_cran()
  # 50,000 x 100 counts (40 MB) in one member of about 6 MB, and zeros after
  # it to 41 MB, which zlib drops: the member ends in the second of ten
  # pieces, and once it is decoded nothing more is read. A piece takes
  # 0.12 s, so that a build under AddressSanitizer, whose decoder is several
  # times slower, still ends the read well before the file's end.
  set.seed(23)
  m <- matrix(rpois(5e6, 3), 50000, 100)
  gz <- gzip_raw(doubles_raw(m), level = 1)
  path <- write_raw(gz)
  con <- file(path, "r+b")
  seek(con, 41e6 - 1, rw = "write")
  writeBin(as.raw(0), con)
  close(con)
  expect_lt(length(gz), 2 * piece)
  slow <- slow_reads(list(list(path = path, n_trans = 50000L, n_boot = 100L)), delay = 0.12)
  expect_same(slow$outcomes[[1]]$value, reference_dispersion(m))
  # The calling thread reads the file, and stops once the decoder has the
  # member: well before the file's end.
  caller <- as.character(slow$outcomes[[1]]$pid)
  calls <- reads_of(slow$trace, "pread64", path)
  expect_true(all(calls$thread == caller))
  if (stream_road_here()) expect_lt(sum(calls$got), file.size(path) / 2)
  expect_identical(boot_call(path, 50000L, 100L), reference_dispersion(m))

  # The same file in memory already (it was just read) is read at once on
  # the calling thread, and decoded whole; a file in memory only in part is
  # read on from where that part ends, as it arrives.
  warm <- slow_reads(list(list(path = path, n_trans = 50000L, n_boot = 100L)), delay = 0.05, warm = Inf)
  part <- slow_reads(list(list(path = path, n_trans = 50000L, n_boot = 100L)), delay = 0.05, warm = 1)
  expect_same(warm$outcomes[[1]]$value, reference_dispersion(m))
  expect_same(part$outcomes[[1]]$value, reference_dispersion(m))
  if (stream_road_here()) {
    if (!on_ci()) skip_if(any(grepl("EOPNOTSUPP", warm$trace)), "a file system that cannot tell what is in memory")
    caller <- as.character(warm$outcomes[[1]]$pid)
    cached <- reads_of(warm$trace, "preadv2", path)
    calls <- reads_of(warm$trace, "pread64", path)
    expect_true(all(c(cached$thread, calls$thread) == caller))
    # All of it from memory; from storage only the few bytes of its header
    # and trailer, which are read before anything else.
    expect_identical(sum(cached$got[cached$got > 0]), file.size(path))
    expect_lt(sum(calls$got), 64)
    # No decoder thread.
    clones <- function(trace) length(grep("clone3?\\(", trace))
    expect_identical(clones(slow$trace) - clones(warm$trace), 1L)
    # What is in memory is read at once; the read goes on from its end, and
    # reads none of it again.
    cached <- reads_of(part$trace, "preadv2", path)
    calls <- reads_of(part$trace, "pread64", path)
    in_memory <- sum(cached$got[cached$got > 0])
    expect_gt(in_memory, 0)
    expect_true(any(calls$at == in_memory))
    expect_false(any(calls$at > 0 & calls$at < in_memory))
  }

  # With one CPU: 1 MiB pieces, the system asked to read ahead of them, all
  # on the calling thread, no thread started, and nothing read once the
  # member is decoded.
  alone <- slow_reads(list(list(path = path, n_trans = 50000L, n_boot = 100L)), delay = 0.12, cpus = "0")
  expect_same(alone$outcomes[[1]]$value, reference_dispersion(m))
  caller <- as.character(alone$outcomes[[1]]$pid)
  calls <- reads_of(alone$trace, "pread64", path)
  reads <- calls[calls$bytes == 2^20, ]
  hints <- grep("fadvise64\\(.*POSIX_FADV_WILLNEED", alone$trace, value = TRUE)
  hints <- hints[grepl(sprintf("<%s>", normalizePath(path)), hints, fixed = TRUE)]
  expect_length(grep("clone3?\\(.*CLONE_THREAD", alone$trace), 0)
  if (fast_road_expected()) {
    expect_gt(nrow(reads), 2)
    expect_true(all(calls$thread == caller))
    expect_lt(max(reads$at), 2 * piece)
    expect_gt(length(hints), 0)
    expect_true(all(sub(" .*", "", hints) == caller))
  } else {
    expect_identical(nrow(reads), 0L)
    expect_length(hints, 0)
  }
  # With one CPU, a file all in once its first piece is read, as from fast
  # storage: one wait, the rest taken from memory at the decoder's first
  # look, on the calling thread, and no hint.
  fast <- slow_reads(list(list(path = path, n_trans = 50000L, n_boot = 100L)), delay = 0, warm = -1, cpus = "0")
  expect_same(fast$outcomes[[1]]$value, reference_dispersion(m))
  if (fast_road_expected()) {
    caller <- as.character(fast$outcomes[[1]]$pid)
    calls <- reads_of(fast$trace, "pread64", path)
    cached <- reads_of(fast$trace, "preadv2", path)
    expect_identical(nrow(calls[calls$bytes == 2^20, ]), 1L)
    expect_gt(sum(cached$got[cached$got > 0]), 2^20)
    expect_true(all(c(calls$thread, cached$thread) == caller))
    expect_length(grep("fadvise64\\(.*POSIX_FADV_WILLNEED", fast$trace), 0)
  }
})
