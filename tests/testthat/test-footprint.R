# What a call costs follows its file and the CPUs the process may use, not
# the dimensions it is given or the machine it runs on. Each check runs in a
# child R, whose peak memory and threads are its own.

# Child code that measures the peak of memory a read adds: `peak(code)`
# gives code's value (or its error's message) and the growth of the peak in
# MB.
footprint_prelude <- quote({
  suppressMessages(library(quobrel))
  status <- function(field) {
    lines <- readLines("/proc/self/status")
    as.numeric(sub("\\D*(\\d+).*", "\\1", grep(paste0("^", field, ":"), lines, value = TRUE)))
  }
  peak <- function(code) {
    gc()
    start <- status("VmRSS")
    cat("5", file = "/proc/self/clear_refs")
    value <- tryCatch(force(code), error = conditionMessage)
    list(value = value, mb = (status("VmHWM") - start) / 1024)
  }
})

# Runs `reads` (which leaves its peaks in `output`) once to warm up and
# once measured, in a child R that finds `input` as given.
run_footprint <- function(reads, input) {
  expect_child_ok(run_child_r(list(footprint_prelude, reads, reads), input = input))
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
  got <- run_footprint(quote(output <- list(
    tiny = peak(calc_boot_row_vals(input$tiny, 10L, 50000000L)),
    right = peak(calc_boot_row_vals(input$gz, 50000L, 40L)),
    ten_times = peak(calc_boot_row_vals(input$gz, 50000L, 400L)),
    plain_right = peak(calc_boot_row_vals(input$plain, 50000L, 40L)),
    plain_ten_times = peak(calc_boot_row_vals(input$plain, 50000L, 400L)))),
    input = list(tiny = tiny, gz = gz, plain = plain))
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
  got <- run_footprint(quote(output <- lapply(input, function(p) peak(parse_trans_names(p)))),
                       input = c(plain = path, gzip = gz))
  for (form in names(got)) {
    expect_identical(got[[form]]$value, "Embedded NUL byte in the file at offset 2", info = form)
    # The first request's buffer (5 MiB), not the 200 MB file.
    expect_lt(got[[form]]$mb, 24, label = form)
  }
})

# Child code that reads the matrices `input$paths` of input$n_trans x
# input$n_boot and hands back their values; run under strace, whose log
# then holds every thread started.
thread_count_code <- quote({
  suppressMessages(library(quobrel))
  output <- lapply(input$paths, calc_boot_row_vals, n_trans = input$n_trans, n_boot = input$n_boot)
})

threads_started <- function(log) length(grep("CLONE_THREAD", readLines(log)))

test_that("one CPU allowed, a call starts no thread; more, a thread of the call decodes", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  if (!on_ci()) skip_if(Sys.which("strace") == "" || Sys.which("taskset") == "", "no strace or taskset")
  # 40,000 x 110 doubles: more than the pass shares and the helper faults in.
  set.seed(8)
  m <- matrix(rpois(40000 * 110, 5), 40000, 110)
  paths <- c(write_raw(doubles_raw(m)), write_raw(gzip_raw(doubles_raw(m), level = 1)))
  # The gzip file is more than one 4 MiB piece: with CPUs to spare, the
  # calling thread reads it while a thread of the call decodes.
  expect_gt(file.size(paths[[2]]), 4 * 2^20)
  want <- reference_dispersion(m)
  run <- function(cpus) {
    log <- tempfile(fileext = ".strace")
    wrapper <- c(if (!is.null(cpus)) c("taskset", "-c", cpus),
                 "strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", log)
    child <- run_child_r(thread_count_code, input = list(paths = paths, n_trans = nrow(m), n_boot = ncol(m)),
                         wrapper = wrapper)
    for (got in expect_child_ok(child)) expect_same(got, want)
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
  path <- write_raw(doubles_raw(m))
  log <- tempfile(fileext = ".strace")
  # The child joins the group, then reads under strace.
  joins <- c("sh", "-c", 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"', "sh", group)
  child <- run_child_r(thread_count_code, input = list(paths = path, n_trans = nrow(m), n_boot = ncol(m)),
                       wrapper = c(joins, "strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", log))
  expect_same(expect_child_ok(child)[[1]], reference_dispersion(m))
  expect_identical(threads_started(log), 0L)
})

test_that("a read runs on no more threads than options(quobrel.threads) or a future's worker allows", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  if (!on_ci()) skip_if(Sys.which("strace") == "", "no strace")
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_if(parallel::detectCores() < 2, "one CPU: a read never starts a thread")
  # 40,000 x 110 doubles, plain and as gzip of more than one piece: with
  # CPUs to spare, each read starts threads.
  set.seed(8)
  m <- matrix(rpois(40000 * 110, 5), 40000, 110)
  paths <- c(write_raw(doubles_raw(m)), write_raw(gzip_raw(doubles_raw(m), level = 1)))
  trans <- write_names(sprintf("t%d", seq_len(nrow(m))))
  want <- reference_dispersion(m)
  # The threads a child R starts, itself and its workers, reading both files
  # as a study after `setup` (an expression), and directly too with `direct`.
  run <- function(setup, direct = TRUE) {
    log <- tempfile(fileext = ".strace")
    child <- run_child_r(list(quote(suppressMessages(library(quobrel))), setup, quote({
      # The routine itself keeps to options(quobrel.threads); its fourth
      # argument changes nothing.
      direct <- if (input$direct) {
        c(lapply(input$paths, calc_boot_row_vals, n_trans = 40000L, n_boot = 110L),
          lapply(input$paths, function(p) .Call("calc_boot_row_vals", p, 40000L, 110L, 1L, PACKAGE = "quobrel")))
      }
      study <- boot_dispersion(c(a = input$paths[[1]], b = input$paths[[2]]), input$trans)
      output <- c(direct, list(unname(study[, "a"]), unname(study[, "b"])))
    })), input = list(paths = paths, trans = trans, direct = direct),
    wrapper = c("strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", log))
    for (x in expect_child_ok(child)) expect_same(x, want)
    threads_started(log)
  }
  expect_gt(run(quote(NULL)), 0L)
  expect_identical(run(quote(options(quobrel.threads = 1))), 0L)
  # A multisession worker's share of the CPUs is one: the study's reads
  # there start no thread, with or without a limit of the session's.
  expect_identical(run(quote(future::plan(future::multisession, workers = 2)), direct = FALSE), 0L)
  expect_identical(run(quote({
    options(quobrel.threads = 3)
    future::plan(future::multisession, workers = 2)
  }), direct = FALSE), 0L)
  for (bad in list(0, 1.5, "2", c(1, 2), NA)) {
    old <- options(quobrel.threads = bad)
    expect_error(calc_boot_row_vals(paths[[1]], 40000L, 110L), "options(quobrel.threads) must be NULL", fixed = TRUE)
    study <- make_study("S1", n_trans = 10, n_boot = 4)
    expect_error(boot_dispersion(study$boot, study$names), "options(quobrel.threads) must be NULL", fixed = TRUE)
    options(old)
  }
})

test_that("a count found from a gzip file with bytes after its member costs about what the file holds", {
  skip_on_cran()
  skip_without_proc()
  # 200,000 transcripts by 100 replicates of counts: 160 MB of content. Four
  # bytes after the member read as its trailer's length: words, so that the
  # count is found by decoding the content, or ten times the content, so
  # that the first read asks for ten times the matrix and finds it short.
  set.seed(31)
  m <- matrix(rpois(2e7, 3), 200000, 100)
  gz <- gzip_raw(doubles_raw(m), level = 1)
  le32 <- function(x) as.raw(x %/% 256^(0:3) %% 256)
  files <- list(clean = write_raw(gz), words = write_raw(c(gz, charToRaw("junk"))),
                false_length = write_raw(c(gz, le32(10 * 8 * length(m)))))
  names <- write_names(transcript_ids(200000))
  # Each in a fresh child, as a study's worker reads its first sample.
  got <- lapply(files, function(path) {
    expect_child_ok(run_child_r(list(footprint_prelude, quote(
      output <- peak(attr(boot_dispersion(input$path, input$names), "n_boot")))),
      input = list(path = path, names = names)))
  })
  info <- paste(names(got), vapply(got, function(x) sprintf("%.0f MB", x$mb), ""), collapse = ", ")
  # An address sanitizer's quarantine keeps up to 256 MB of what R frees.
  quarantine <- if (grepl("asan", Sys.getenv("LD_PRELOAD"))) 256 else 0
  for (kind in names(files)) {
    expect_identical(got[[kind]]$value, 100L, label = kind)
    expect_lt(got[[kind]]$mb, 1.25 * got$clean$mb + quarantine, label = info)
  }
})
