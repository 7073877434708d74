# What a call costs follows its file and the CPUs the process may use, not
# the dimensions it is given or the machine it runs on. Each check runs in a
# child R, whose peak memory and threads are its own.

# Child code: `reads` is R code run once to warm up, then again between
# resets of the peak; the child saves its values and peak growth in MB.
footprint_code <- function(reads, result) {
  c("suppressMessages(library(quobrel))",
    "peak <- function(code) {",
    "  gc(); start <- ps('VmRSS'); cat('5', file = '/proc/self/clear_refs')",
    "  value <- tryCatch(force(code), error = conditionMessage)",
    "  list(value = value, mb = (ps('VmHWM') - start) / 1024)",
    "}",
    "ps <- function(f) { s <- readLines('/proc/self/status'); as.numeric(sub('\\\\D*(\\\\d+).*', '\\\\1', grep(paste0('^', f, ':'), s, value = TRUE))) }",
    reads,
    sprintf("saveRDS(got, '%s')", result))
}

run_footprint <- function(reads) {
  result <- tempfile(fileext = ".rds")
  child <- run_child_r(footprint_code(reads, result))
  expect_identical(child$status, 0L, info = paste(child$out, collapse = "\n"))
  readRDS(result)
}

test_that("a dimension too large for the file costs what the file holds", {
  skip_on_cran()
  skip_without_proc()
  set.seed(5)
  tiny <- write_raw(doubles_raw(1:20))
  # 50,000 transcripts by 40 replicates of counts, 16 MB.
  m <- matrix(rpois(50000 * 40, 3), 50000, 40)
  gz <- write_raw(gzip_raw(doubles_raw(m), level = 1))
  plain <- write_raw(doubles_raw(m))
  got <- run_footprint(c(
    sprintf("tiny <- '%s'; gz <- '%s'; plain <- '%s'", tiny, gz, plain),
    "for (i in 1:2) got <- list(",
    "  tiny = peak(calc_boot_row_vals(tiny, 10L, 50000000L)),",
    "  right = peak(calc_boot_row_vals(gz, 50000L, 40L)),",
    "  ten_times = peak(calc_boot_row_vals(gz, 50000L, 400L)),",
    "  plain_right = peak(calc_boot_row_vals(plain, 50000L, 40L)),",
    "  plain_ten_times = peak(calc_boot_row_vals(plain, 50000L, 400L)))"))
  info <- paste(names(got), vapply(got, function(x) sprintf("%.0f MB", x$mb), ""), collapse = ", ")
  # 4 GB asked of 160 bytes.
  expect_identical(got$tiny$value, "Incomplete read: expected 4000000000 bytes, got 160")
  expect_lt(got$tiny$mb, 16, label = info)
  # Ten times the replicates a file holds cost about what the right count
  # costs (16 MB of matrix), not the 160 MB asked for.
  expect_identical(got$right$value, reference_dispersion(m))
  for (road in c("", "plain_")) {
    expect_match(got[[paste0(road, "ten_times")]]$value, "^Incomplete read: expected 160000000 bytes, got 16000000$")
    expect_lt(got[[paste0(road, "ten_times")]]$mb, got[[paste0(road, "right")]]$mb + 24, label = info)
  }
})

test_that("a binary file given as names is refused at its first piece", {
  skip_on_cran()
  skip_without_proc()
  # 200 MB whose third byte is NUL, plain and as a gzip stream of zeros.
  path <- tempfile()
  con <- file(path, "wb")
  writeBin(as.raw(c(0x61, 0x09, 0x00)), con)
  zeros <- raw(2^20)
  for (i in 1:200) writeBin(zeros, con)
  close(con)
  gz <- tempfile(fileext = ".gz")
  con <- gzfile(gz, "wb", compression = 1)
  writeBin(as.raw(c(0x61, 0x09, 0x00)), con)
  for (i in 1:200) writeBin(zeros, con)
  close(con)
  got <- run_footprint(c(
    sprintf("paths <- c(plain = '%s', gzip = '%s')", path, gz),
    "for (i in 1:2) got <- lapply(paths, function(p) peak(parse_trans_names(p)))"))
  for (form in names(got)) {
    expect_identical(got[[form]]$value, "Embedded NUL byte in the file at offset 2", info = form)
    # The first request's buffer (5 MiB), not the 200 MB file.
    expect_lt(got[[form]]$mb, 24, label = form)
  }
})

# Child code that reads `paths` as matrices of n_trans x n_boot and saves
# the values; run under strace, whose log then holds every thread started.
thread_count_code <- function(paths, n_trans, n_boot, result) {
  c("suppressMessages(library(quobrel))",
    sprintf("paths <- c(%s)", paste0("'", paths, "'", collapse = ", ")),
    sprintf("got <- lapply(paths, calc_boot_row_vals, n_trans = %dL, n_boot = %dL)", n_trans, n_boot),
    sprintf("saveRDS(got, '%s')", result))
}

threads_started <- function(log) length(grep("CLONE_THREAD", readLines(log)))

test_that("one CPU allowed, a call runs on its own thread; more, it shares the work", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  if (!on_ci()) skip_if(Sys.which("strace") == "" || Sys.which("taskset") == "", "no strace or taskset")
  # 40,000 x 110 doubles: more than the pass shares and the helper faults in.
  set.seed(8)
  m <- matrix(rpois(40000 * 110, 5), 40000, 110)
  paths <- c(write_raw(doubles_raw(m)), write_raw(gzip_raw(doubles_raw(m), level = 1)))
  # The gzip file is more than one 4 MiB piece: with CPUs to spare, a thread
  # reads it while the caller decodes.
  expect_gt(file.size(paths[[2]]), 4 * 2^20)
  want <- reference_dispersion(m)
  run <- function(cpus) {
    result <- tempfile(fileext = ".rds")
    log <- tempfile(fileext = ".strace")
    wrapper <- c(if (!is.null(cpus)) c("taskset", "-c", cpus),
                 "strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", log)
    child <- run_child_r(thread_count_code(paths, nrow(m), ncol(m), result), wrapper = wrapper)
    expect_identical(child$status, 0L, info = paste(child$out, collapse = "\n"))
    for (got in readRDS(result)) expect_same(got, want)
    threads_started(log)
  }
  expect_identical(run("0"), 0L)
  if (parallel::detectCores() >= 2) expect_gt(run("0,1"), 0L)
})

test_that("a control group's CPU quota of one is one CPU", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  # A cgroup of the cpu controller with a quota of one CPU, made as root.
  roots <- c(v2 = "/sys/fs/cgroup", v1 = "/sys/fs/cgroup/cpu")
  kind <- if (file.exists(file.path(roots[["v2"]], "cgroup.controllers"))) "v2" else "v1"
  group <- file.path(roots[[kind]], paste0("quobrel-test-", Sys.getpid()))
  made <- isTRUE(tryCatch({
    dir.create(group)
    if (kind == "v2") {
      writeLines("100000 100000", file.path(group, "cpu.max"))
    } else {
      writeLines("100000", file.path(group, "cpu.cfs_quota_us"))
    }
    TRUE
  }, warning = function(w) FALSE, error = function(e) FALSE))
  on.exit(if (dir.exists(group)) unlink(group, recursive = TRUE, force = TRUE), add = TRUE)
  if (!on_ci()) skip_if_not(made && Sys.which("strace") != "", "no cgroup of one's own here")
  expect_true(made, label = "a cgroup of one's own")
  set.seed(8)
  m <- matrix(rpois(40000 * 110, 5), 40000, 110)
  paths <- write_raw(doubles_raw(m))
  result <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".strace")
  # The child joins the group, then reads under strace.
  script <- tempfile(fileext = ".R")
  writeLines(thread_count_code(paths, nrow(m), ncol(m), result), script)
  status <- system2("sh", c("-c", shQuote(sprintf(
    "echo $$ > '%s/cgroup.procs' && exec strace -f -qq -e trace=clone,clone3 -o '%s' '%s' --vanilla '%s'",
    group, log, file.path(R.home("bin"), "Rscript"), script))),
    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(status, 0L)
  expect_same(readRDS(result)[[1]], reference_dispersion(m))
  expect_identical(threads_started(log), 0L)
})
