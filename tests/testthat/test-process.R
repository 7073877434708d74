# The readers leave the process they share alone: no signal handlers, no
# alternate signal stacks, no maps of the files they read. A neighbour that
# keeps faulting and recovering on a thread of its own lives through every
# read, no read raises a signal, and a file cut short by another process
# while it is read gives the reader's own outcome. Each runs in a child R, so
# that a crash is a failed test rather than a lost suite.

the_neighbour <- new.env()

# The neighbour library (harness/neighbour.c), built once per session.
neighbour_library <- function() {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  if (is.null(the_neighbour$path)) {
    work <- tempfile("neighbour")
    dir.create(work)
    file.copy(test_path("harness", "neighbour.c"), work)
    writeLines(c("PKG_CFLAGS = -pthread", "PKG_LIBS = -pthread"), file.path(work, "Makevars"))
    out <- r_cmd_shlib(work, "neighbour.c", "neighbour")
    if (!is.null(attr(out, "status"))) stop("the neighbour library did not build:\n", paste(out, collapse = "\n"))
    the_neighbour$path <- file.path(work, paste0("neighbour", .Platform$dynlib.ext))
  }
  the_neighbour$path
}

# Plain and gzip forms of a matrix longer than one piece of every read, and
# of a names file, in a directory of their own; with the values they give.
process_fixtures <- function() {
  dir <- tempfile("process")
  dir.create(dir)
  set.seed(21)
  n_trans <- 20000L
  n_boot <- 120L
  m <- matrix(round(runif(n_trans * n_boot) * 50, 1), n_trans, n_boot)
  bytes <- doubles_raw(m)
  ids <- sprintf("ENST%011d.1", seq_len(n_trans))
  text <- charToRaw(paste(ids, collapse = "\t"))
  list(
    dir = normalizePath(dir), n_trans = n_trans, n_boot = n_boot, values = reference_dispersion(m), ids = ids,
    boot = c(plain = write_raw(bytes, file.path(dir, "boot.bin")),
             gzip = write_raw(gzip_raw(bytes), file.path(dir, "boot.bin.gz"))),
    names = c(plain = write_raw(text, file.path(dir, "names.tsv")),
              gzip = write_raw(gzip_raw(text), file.path(dir, "names.tsv.gz")))
  )
}

# Child code that reads every fixture of `input$fx` input$times times, and
# leaves whether each read gave the right answer in `same`.
reads_code <- quote({
  suppressMessages(library(quobrel))
  fx <- input$fx
  same <- logical(0)
  for (i in seq_len(input$times)) {
    for (p in fx$boot) same <- c(same, identical(calc_boot_row_vals(p, fx$n_trans, fx$n_boot), fx$values))
    for (p in fx$names) same <- c(same, identical(parse_trans_names(p), fx$ids))
  }
})

test_that("a neighbour that handles its own faults lives through every read, and sees no map", {
  lib <- neighbour_library()
  fx <- process_fixtures()
  # The neighbour starts before the reads and counts its faults meanwhile.
  got <- expect_child_ok(run_child_r(input = list(fx = fx, times = 5, lib = lib), list(
    quote({
      dyn.load(input$lib)
      invisible(.Call("neighbour_start", input$fx$dir))
      while (.Call("neighbour_counts")[[1]] < 100) Sys.sleep(0.01)
      before <- .Call("neighbour_counts")
    }),
    reads_code,
    quote(output <- list(same = same, before = before, counts = .Call("neighbour_stop"))))))
  expect_true(all(got$same))
  expect_length(got$same, 20)
  # It kept faulting and recovering throughout, its handler stayed the
  # process's, and no file under the fixtures' directory was ever mapped.
  expect_gt(got$counts[[1]], got$before[[1]] + 1000)
  expect_identical(got$counts[[2]], 0)
  expect_identical(got$counts[[3]], 0)
})

test_that("reading a gzip matrix and a gzip names file raises no signal", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  if (!identical(tolower(Sys.getenv("CI")), "true")) skip_if(Sys.which("strace") == "", "no strace")
  fx <- process_fixtures()
  fx$boot <- fx$boot["gzip"]
  fx$names <- fx$names["gzip"]
  log <- tempfile(fileext = ".strace")
  child <- run_child_r(list(reads_code, quote(output <- same)), input = list(fx = fx, times = 2),
                       wrapper = c("strace", "-f", "-qq", "-e", "trace=none", "-e", "signal=SIGSEGV,SIGBUS",
                                   "-o", log))
  expect_true(all(expect_child_ok(child)))
  signals <- grep("--- SIG(SEGV|BUS)", readLines(log), value = TRUE)
  expect_identical(signals, character(0))
})

test_that("a file cut short and written again by another process while it is read gives the reader's outcome", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(Sys.which("truncate") == "", "no truncate")
  fx <- process_fixtures()
  # Another process keeps cutting each file to a few bytes, then to a part
  # of itself, then writing it whole again.
  keep <- file.path(fx$dir, "whole")
  dir.create(keep)
  files <- c(fx$boot, fx$names)
  file.copy(files, keep)
  stop_file <- file.path(fx$dir, "stop")
  done_file <- file.path(fx$dir, "done")
  writer <- c(
    sprintf("while [ -d '%s' ] && [ ! -e '%s' ]; do", keep, stop_file),
    sprintf("  for f in %s; do", paste(shQuote(basename(files)), collapse = " ")),
    sprintf("    truncate -s 4096 '%s'/$f; head -c 300000 '%s'/$f > '%s'/$f.part && cat '%s'/$f.part > '%s'/$f; cat '%s'/$f > '%s'/$f",
            fx$dir, keep, fx$dir, fx$dir, fx$dir, keep, fx$dir),
    "  done",
    "done",
    sprintf("touch '%s'", done_file))
  writeLines(writer, sh <- tempfile(fileext = ".sh"))
  system2("sh", sh, wait = FALSE, stdout = FALSE, stderr = FALSE)
  on.exit({
    file.create(stop_file)
    for (i in 1:100) if (!file.exists(done_file)) Sys.sleep(0.05)
  }, add = TRUE)
  # Read as they stand, and the gzip matrix again under strace delaying every
  # pread, so that the file arrives in pieces while it is decoded and is cut
  # on the way.
  reads <- function(fx, rounds, wrapper = character()) {
    child <- run_child_r(wrapper = wrapper, input = list(fx = fx, rounds = rounds), quote({
      suppressMessages(library(quobrel))
      fx <- input$fx
      outcome <- function(f) tryCatch(f(), error = function(e) conditionMessage(e))
      # A plain names file cut short is a shorter names file: its first names.
      is_cut <- function(x) {
        k <- length(x)
        k < length(fx$ids) && all(x[-k] == fx$ids[seq_len(k - 1)]) && startsWith(fx$ids[[k]], x[[k]])
      }
      output <- character(0)
      for (i in seq_len(input$rounds)) {
        for (p in fx$boot) output <- c(output, outcome(function() {
          if (identical(suppressWarnings(calc_boot_row_vals(p, fx$n_trans, fx$n_boot)), fx$values)) "value" else "wrong"
        }))
        for (p in fx$names) output <- c(output, outcome(function() {
          x <- parse_trans_names(p)
          if (identical(x, fx$ids)) "value" else if (p == fx$names[["plain"]] && is_cut(x)) "cut" else "wrong"
        }))
      }
    }))
    expect_child_ok(child)
  }
  got <- reads(fx, 15)
  expect_length(got, 60)
  if (on_ci() || Sys.which("strace") != "") {
    slow <- reads(modifyList(fx, list(boot = fx$boot["gzip"], names = character(0))), 10,
                  c("strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=pread64", "-e", "inject=pread64:delay_exit=20000", "-o", "/dev/null"))
    expect_length(slow, 10)
    got <- c(got, slow)
  }
  # The right values, or one of the readers' own errors about a short,
  # spoilt or changing file: never wrong values, never a crash.
  allowed <- paste0("^(value|cut|Incomplete read: |Error reading from file: |Gzip error: |Empty file$|No tabs found in the file$",
                    "|File '[^']*' (was cut|grew) while it was read: )")
  expect_true(all(grepl(allowed, got)), info = paste(unique(got), collapse = "\n"))
})
