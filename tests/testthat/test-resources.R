# Every road out of a routine, error or not, releases its stream and buffers.

error_roads <- function() {
  m <- bootstrap_matrix(300, 10, seed = 9)
  bytes <- doubles_raw(m)
  gz <- gzip_raw(bytes)
  damaged <- gz
  damaged[11] <- as.raw(0x07)
  bad_crc <- gz
  bad_crc[length(gz) - 7] <- xor(bad_crc[length(gz) - 7], as.raw(0xff))
  files <- list(
    short = write_raw(bytes[1:100]),
    cut = write_raw(gz[seq_len(length(gz) %/% 2)]),
    damaged = write_raw(damaged),
    bad_crc = write_raw(bad_crc),
    surplus = write_raw(c(bytes, as.raw(1)))
  )
  list(
    function() boot_call(files$short, 300L, 10L),
    function() boot_call(files$cut, 300L, 10L),
    function() boot_call(files$damaged, 300L, 10L),
    function() boot_call(files$bad_crc, 300L, 10L),
    function() boot_call(file.path(tempdir(), "missing"), 300L, 10L),
    # The matrix vector cannot be allocated while the stream is open.
    function() boot_call(files$short, 1024L, .Machine$integer.max),
    # The surplus warning turned into an error.
    function() withr_warn2(boot_call(files$surplus, 300L, 10L)),
    function() names_call(files$short),
    function() names_call(files$cut),
    function() names_call(files$damaged),
    function() names_call(write_raw(as.raw(c(0x61, 0x09, 0x00))))
  )
}

withr_warn2 <- function(code) {
  old <- options(warn = 2)
  on.exit(options(old))
  code
}

test_that("no error road leaves a file descriptor open", {
  skip_without_proc()
  roads <- error_roads()
  before <- open_fds()
  for (road in roads) expect_error(road())
  for (i in 1:40) for (road in roads) try(road(), silent = TRUE)
  expect_identical(open_fds(), before)
})

test_that("a failing name read after a large content does not grow the heap", {
  skip_without_proc()
  text <- charToRaw(strrep("ENST00000456328.2\t", 700000))
  gz <- gzip_raw(text)
  cut <- write_raw(gz[seq_len(length(gz) - 100)])
  nul <- write_raw(c(text, as.raw(0)))
  for (i in 1:3) {
    expect_error(names_call(cut), "Gzip error")
    expect_error(names_call(nul), "Embedded NUL")
  }
  gc()
  before <- resident_kb()
  for (i in 1:30) {
    try(names_call(cut), silent = TRUE)
    try(names_call(nul), silent = TRUE)
  }
  gc()
  # 60 leaked contents of 12 MB would show as hundreds of MB.
  expect_lt(resident_kb() - before, 50 * 1024)
})

test_that("a long read stops at an interrupt and closes its file", {
  skip_without_proc()
  # 64 MiB of fractional doubles as 64 gzip members of 1 MiB each.
  set.seed(10)
  member <- gzip_raw(doubles_raw(runif(2^17)))
  path <- tempfile(fileext = ".gz")
  con <- file(path, "wb")
  for (i in 1:64) writeBin(member, con)
  close(con)
  before <- open_fds()
  limited <- function() {
    setTimeLimit(elapsed = 0.05, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    boot_call(path, 131072L, 64L)
  }
  for (i in 1:3) expect_error(limited(), "time limit")
  expect_identical(open_fds(), before)
  expect_length(boot_call(path, 131072L, 64L), 2^17)
})
