# Every road out of a routine, error or not, releases its stream and buffers.

test_that("no road leaves a file descriptor open", {
  skip_without_proc()
  roads <- reader_roads()
  before <- open_fds()
  for (name in names(roads)) expect_null(road_mismatch(roads[[name]]), label = name)
  for (i in 1:40) for (road in roads) run_road(road)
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
