# Code run in a child R process, so that a crash, a thread or a peak of
# memory is the child's own, not the test session's.

# Runs R code in a fresh Rscript that sees this session's libraries; returns
# its exit status and what it printed. `wrapper` runs the Rscript under
# another program (strace). A child that hangs is stopped after two minutes.
run_child_r <- function(code, wrapper = character()) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  limit <- if (nzchar(Sys.which("timeout"))) c("timeout", "120")
  args <- c(limit, wrapper, rscript, "--vanilla", shQuote(script))
  out <- suppressWarnings(system2(args[[1]], args[-1], stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), out = out)
}

on_ci <- function() identical(tolower(Sys.getenv("CI")), "true")

# Matrix reads in a child R under strace, which delays every pread by
# `delay` seconds, so that a gzip file arrives slower than the decoder
# follows it. Reads of only what is in memory already (preadv2) are
# answered as if nothing were after the first `warm` of them (all of them
# with `warm = Inf`). `reads` is a list of list(path, n_trans, n_boot), each
# with `limit` (an elapsed time limit in seconds) or `warn2` (options(warn =
# 2)) if wanted. Returns each read's outcome (value or failure, and
# warnings), the child's threads before and after it, and the trace's lines
# (its reads and the threads it starts).
slow_reads <- function(reads, delay = 0.04, warm = 0) {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  if (!on_ci()) skip_if(Sys.which("strace") == "", "no strace")
  given <- tempfile(fileext = ".rds")
  result <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".strace")
  saveRDS(reads, given)
  code <- c(
    "suppressMessages(library(quobrel))",
    sprintf("reads <- readRDS('%s')", given),
    "tasks <- function() length(list.files('/proc/self/task'))",
    "# A thread that has ended stays listed until the tracer has seen it go.",
    "settled <- function(than) {",
    "  for (k in 1:100) { n <- tasks(); if (n <= than) break; Sys.sleep(0.005) }",
    "  n",
    "}",
    "read <- function(k) .Call('calc_boot_row_vals', k$path, k$n_trans, k$n_boot, NULL, PACKAGE = 'quobrel')",
    "got <- lapply(reads, function(k) {",
    "  before <- settled(1L)",
    "  warnings <- character(0)",
    "  old <- options(warn = if (isTRUE(k$warn2)) 2 else 0)",
    "  if (!is.null(k$limit)) setTimeLimit(elapsed = k$limit, transient = TRUE)",
    "  failed <- function(e) structure(list(conditionMessage(e)), class = 'failure')",
    "  value <- if (isTRUE(k$warn2)) tryCatch(read(k), error = failed) else withCallingHandlers(",
    "    tryCatch(read(k), error = failed),",
    "    warning = function(w) { warnings <<- c(warnings, conditionMessage(w)); invokeRestart('muffleWarning') })",
    "  setTimeLimit(elapsed = Inf)",
    "  options(old)",
    "  list(value = value, warnings = warnings, tasks = c(before, settled(before)))",
    "})",
    sprintf("saveRDS(got, '%s')", result))
  child <- run_child_r(code, wrapper = c("strace", "-f", "-qq", "--seccomp-bpf",
                                         "-e", "trace=pread64,preadv2,clone,clone3",
                                         "-e", sprintf("inject=pread64:delay_exit=%d", round(delay * 1e6)),
                                         if (is.finite(warm))
                                           c("-e", sprintf("inject=preadv2:error=EAGAIN:when=%d+", warm + 1)),
                                         "-o", log))
  expect_identical(child$status, 0L, info = paste(child$out, collapse = "\n"))
  list(outcomes = readRDS(result), trace = readLines(log))
}

# The lines of a slow_reads() trace that end a call of `syscall` (strace
# splits a call that another thread's output interrupts in two, "<unfinished
# ...>" and "<... resumed>", each line led by the thread's id), and of the
# calls ended so, their threads, the `bytes` asked for and the offset.
trace_calls <- function(trace, syscall) {
  ended <- grep(sprintf("(%s\\(| %s resumed>).*\\) += ", syscall, syscall), trace, value = TRUE)
  data.frame(thread = sub(" .*", "", ended),
             bytes = as.numeric(ifelse(grepl("iov_len=", ended), sub(".*iov_len=([0-9]+).*", "\\1", ended),
                                       sub(".*, ([0-9]+), [0-9]+\\) += .*", "\\1", ended))),
             at = as.numeric(sub(".*, ([0-9]+)(, RWF_NOWAIT)?\\) += .*", "\\1", ended)),
             got = suppressWarnings(as.numeric(sub(".*\\) += (-?[0-9]+).*", "\\1", ended))))
}

# A read's outcome from slow_reads() as a call would end: its warnings,
# then its value or its error.
replay <- function(outcome) {
  for (w in outcome$warnings) warning(w, call. = FALSE)
  if (inherits(outcome$value, "failure")) stop(outcome$value[[1]], call. = FALSE)
  outcome$value
}
