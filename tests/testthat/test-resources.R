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
  # 60 leaked contents of 12 MB would show as 700 MB; an address sanitizer's
  # quarantine of freed memory may hold up to 256 MB.
  quarantine <- if (grepl("asan", Sys.getenv("LD_PRELOAD"))) 256 else 0
  expect_lt(resident_kb() - before, (50 + quarantine) * 1024)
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
  for (i in 1:3) expect_error(within_seconds(0.02, boot_call(path, 131072L, 64L)), "time limit")
  expect_identical(open_fds(), before)
  expect_length(boot_call(path, 131072L, 64L), 2^17)
})

test_that("the matrix is handed back whole, whatever its size", {
  skip_without_proc()
  mapped_kb <- function() status_kb("VmSize")
  # 50 x 101 doubles are no whole number of pages, 512 x 128 are; both gzip
  # and plain, on the way to a value, an error and a warning.
  m <- bootstrap_matrix(512, 128, seed = 14)
  calls <- list(
    function() boot_call(write_raw(doubles_raw(m[1:50, 1:101])), 50L, 101L),
    function() boot_call(write_raw(gzip_raw(doubles_raw(m))), 512L, 128L),
    function() try(boot_call(write_raw(doubles_raw(m[1:50, 1:100])), 50L, 101L), silent = TRUE),
    function() suppressWarnings(boot_call(write_raw(c(doubles_raw(m[1:50, 1:101]), as.raw(1))), 50L, 101L))
  )
  for (call in calls) call()
  before <- mapped_kb()
  for (i in 1:100) for (call in calls) call()
  # 400 calls that each kept a 2 MiB tail would show as 800 MB; an address
  # sanitizer's quarantine of freed memory may hold up to 256 MB.
  expect_lt(mapped_kb() - before, 320 * 1024)
})

test_that("a matrix larger than the address space is refused, not wrapped around", {
  path <- write_raw(gzip_raw(doubles_raw(runif(1e5))))
  # 8 bytes a value come to within 2 MiB of 2^64 here.
  expect_error(boot_call(path, 1073741825L, 2147483646L),
               "^cannot allocate a bootstrap matrix of 17179869184\\.0 Gb$")
})
