# Code run in a child R process, so that a crash, a thread or a peak of
# memory is the child's own, not the test session's.

# Runs `code` (a quoted expression, lines of R, or a list of them run in
# turn) in a fresh Rscript that sees the libraries `libs` and no others. The
# child finds `input` as given here and hands back whatever it leaves in
# `output`; nothing is pasted into its code. Returns its exit status, what
# it printed, and `output` (NULL if it left none). `wrapper` runs the
# Rscript under other programs (strace, taskset), each word as given. A
# child that hangs is stopped after two minutes. With `wait = FALSE` the
# child runs on in the background, and what comes back is where it prints
# (`log`) and where it leaves its output (`result`, an RDS file).
run_child_r <- function(code, input = NULL, wrapper = character(), libs = .libPaths(), wait = TRUE) {
  if (!is.list(code)) code <- list(code)
  code <- unlist(lapply(code, function(x) if (is.language(x)) deparse(x, width.cutoff = 500L) else x))
  script <- tempfile(fileext = ".R")
  given <- tempfile(fileext = ".rds")
  result <- tempfile(fileext = ".rds")
  saveRDS(input, given)
  writeLines(c("input <- readRDS(commandArgs(TRUE)[[1]])",
               code,
               "if (exists('output', inherits = FALSE)) saveRDS(output, commandArgs(TRUE)[[2]])"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  limit <- if (nzchar(Sys.which("timeout"))) c("timeout", "120")
  args <- c(limit, wrapper, rscript, "--vanilla", script, given, result)
  libs <- paste(libs, collapse = .Platform$path.sep)
  env <- paste0(c("R_LIBS=", "R_LIBS_USER=", "R_LIBS_SITE="), shQuote(libs))
  if (!wait) {
    log <- tempfile(fileext = ".log")
    system2(args[[1]], shQuote(args[-1]), stdout = log, stderr = log, env = env, wait = FALSE)
    return(list(log = log, result = result))
  }
  out <- suppressWarnings(system2(args[[1]], shQuote(args[-1]), stdout = TRUE, stderr = TRUE, env = env))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), out = out,
       output = if (file.exists(result)) readRDS(result))
}

# The child's exit status is 0, or the test fails showing what it printed.
expect_child_ok <- function(child) {
  expect_identical(child$status, 0L, info = paste(child$out, collapse = "\n"))
  invisible(child$output)
}

on_ci <- function() identical(tolower(Sys.getenv("CI")), "true")

# Matrix reads in a child R under strace, which delays every pread by
# `delay` seconds, so that a gzip file arrives slower than the decoder
# follows it. Reads of only what is in memory already (preadv2) are
# answered as if nothing were after the first `warm` of them (all of them
# with `warm = Inf`); with `warm = -1` the first finds nothing and the rest
# are answered, as from storage that delivers faster than the decoder
# follows. With `cpus` ("0"), the child may run on those CPUs
# only. `reads` is a list of list(path, n_trans, n_boot), each
# with `limit` (an elapsed time limit in seconds) or `warn2` (options(warn =
# 2)) if wanted. Returns each read's outcome (value or failure, and
# warnings), the child's threads before and after it and its process id
# (its calling thread's), and the trace's lines (its reads and the threads
# it starts, and its readahead hints).
slow_reads <- function(reads, delay = 0.04, warm = 0, cpus = NULL) {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  if (!on_ci()) skip_if(Sys.which("strace") == "", "no strace")
  if (!on_ci() && !is.null(cpus)) skip_if(Sys.which("taskset") == "", "no taskset")
  log <- tempfile(fileext = ".strace")
  code <- quote({
    suppressMessages(library(quobrel))
    tasks <- function() length(list.files("/proc/self/task"))
    # A thread that has ended stays listed until the tracer has seen it go.
    settled <- function(than) {
      for (k in 1:100) {
        n <- tasks()
        if (n <= than) break
        Sys.sleep(0.005)
      }
      n
    }
    read <- function(k) .Call("calc_boot_row_vals", k$path, k$n_trans, k$n_boot, NULL, PACKAGE = "quobrel")
    output <- lapply(input, function(k) {
      before <- settled(1L)
      warnings <- character(0)
      old <- options(warn = if (isTRUE(k$warn2)) 2 else 0)
      if (!is.null(k$limit)) setTimeLimit(elapsed = k$limit, transient = TRUE)
      failed <- function(e) structure(list(conditionMessage(e)), class = "failure")
      value <- if (isTRUE(k$warn2)) tryCatch(read(k), error = failed) else withCallingHandlers(
        tryCatch(read(k), error = failed),
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      setTimeLimit(elapsed = Inf)
      options(old)
      list(value = value, warnings = warnings, tasks = c(before, settled(before)), pid = Sys.getpid())
    })
  })
  # -y names the file each read is of.
  child <- run_child_r(code, input = reads, wrapper = c(if (!is.null(cpus)) c("taskset", "-c", cpus),
                                         "strace", "-f", "-qq", "-y", "--seccomp-bpf",
                                         "-e", "trace=pread64,preadv2,fadvise64,clone,clone3",
                                         if (delay > 0)
                                           c("-e", sprintf("inject=pread64:delay_exit=%d", round(delay * 1e6))),
                                         if (warm < 0)
                                           c("-e", "inject=preadv2:error=EAGAIN:when=1")
                                         else if (is.finite(warm))
                                           c("-e", sprintf("inject=preadv2:error=EAGAIN:when=%d+", warm + 1)),
                                         "-o", log))
  list(outcomes = expect_child_ok(child), trace = readLines(log))
}

# The calls of `syscall` in a slow_reads() trace that ended: their threads,
# the files they read, the `bytes` asked for, the offset and what they got.
# strace splits a call that another thread's output interrupts in two,
# "<unfinished ...>" and "<... resumed>", each line led by the thread's id;
# the file is named on the first.
trace_calls <- function(trace, syscall) {
  thread <- sub(" .*", "", trace)
  started <- grepl(sprintf(" %s\\(", syscall), trace)
  resumed <- grepl(sprintf(" %s resumed>", syscall), trace)
  ended <- (started | resumed) & grepl("\\) += ", trace)
  first <- vapply(which(ended), function(i) {
    if (started[[i]]) return(i)
    before <- which(started[seq_len(i - 1)] & thread[seq_len(i - 1)] == thread[[i]])
    before[[length(before)]]
  }, integer(1))
  lines <- trace[ended]
  data.frame(thread = thread[ended],
             file = sub(sprintf(".* %s\\([0-9]+<([^>]*)>.*", syscall), "\\1", trace[first]),
             bytes = as.numeric(ifelse(grepl("iov_len=", lines), sub(".*iov_len=([0-9]+).*", "\\1", lines),
                                       sub(".*, ([0-9]+), [0-9]+\\) += .*", "\\1", lines))),
             at = as.numeric(sub(".*, ([0-9]+)(, RWF_NOWAIT)?\\) += .*", "\\1", lines)),
             got = suppressWarnings(as.numeric(sub(".*\\) += (-?[0-9]+).*", "\\1", lines))))
}

# The calls of trace_calls() that read `path`.
reads_of <- function(trace, syscall, path) {
  calls <- trace_calls(trace, syscall)
  calls[calls$file == normalizePath(path), ]
}

# A read's outcome from slow_reads() as a call would end: its warnings,
# then its value or its error.
replay <- function(outcome) {
  for (w in outcome$warnings) warning(w, call. = FALSE)
  if (inherits(outcome$value, "failure")) stop(outcome$value[[1]], call. = FALSE)
  outcome$value
}
