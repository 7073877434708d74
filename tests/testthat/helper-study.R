# Study fixtures: one directory per sample, study/<sample>/boot.gz beside
# study/<sample>/names.tsv.gz.

write_names <- function(trans, path = tempfile(fileext = ".tsv.gz"), gzip = TRUE) {
  bytes <- charToRaw(paste0(paste(trans, collapse = "\t"), "\n"))
  write_raw(if (gzip) gzip_raw(bytes) else bytes, path)
}

transcript_ids <- function(n, seed = 1) {
  set.seed(seed)
  sprintf("ENST%011d.%d", sample.int(1e9, n), sample.int(15, n, TRUE))
}

# Writes samples under one root; returns boot and names paths and the
# matrices, so tests can build the expected values. `form` is a form of
# content_forms(): "plain", "gzip" (one member) or "gzip_2", "gzip_3".
make_study <- function(samples, n_trans = 50, n_boot = 10, trans = transcript_ids(n_trans),
                       form = "gzip") {
  root <- file.path(tempfile("study"), "study")
  n_boot <- rep_len(n_boot, length(samples))
  out <- list(boot = character(), names = character(), m = list(), trans = trans)
  for (i in seq_along(samples)) {
    dir <- file.path(root, samples[[i]])
    dir.create(dir, recursive = TRUE)
    m <- bootstrap_matrix(length(trans), n_boot[[i]], seed = i)
    out$boot[[i]] <- write_form(doubles_raw(m), form, file.path(dir, "boot.gz"))
    out$names[[i]] <- write_names(trans, file.path(dir, "names.tsv.gz"))
    out$m[[i]] <- m
  }
  out
}

# Writes bytes in one of the forms of content_forms().
write_form <- function(bytes, form, path = tempfile()) {
  content <- content_forms(bytes, splits = if (form %in% c("gzip_2", "gzip_3")) 2:3 else integer(0))
  write_raw(unlist(content[[form]]), path)
}

expected_matrix <- function(study, samples) {
  want <- vapply(study$m, reference_dispersion, numeric(length(study$trans)))
  dimnames(want) <- list(study$trans, samples)
  with_n_boot(want, stats::setNames(vapply(study$m, ncol, integer(1)), samples))
}

# x with the replicate counts a result carries.
with_n_boot <- function(x, n_boot) {
  attr(x, "n_boot") <- n_boot
  x
}

# A study's result with the failed samples' columns and counts NA, and their
# failures on it, as a study error's `result` carries it.
kept_without <- function(want, failed, failures) {
  want[, failed] <- NA_real_
  attr(want, "n_boot")[failed] <- NA_integer_
  attr(want, "failures") <- failures
  want
}

# Every warning an expression signals, the expression's value and any error
# it ends with, as condition objects.
collect_conditions <- function(expr) outcome_of(expr, conditions = TRUE)

# Runs fun() with every set of names files worth summing on the workers,
# however small.
sums_anywhere <- function(fun) {
  ns <- asNamespace("quobrel")
  least <- get("sums_min_bytes", envir = ns)
  unlockBinding("sums_min_bytes", ns)
  assign("sums_min_bytes", 0, envir = ns)
  on.exit({
    assign("sums_min_bytes", least, envir = ns)
    lockBinding("sums_min_bytes", ns)
  }, add = TRUE)
  fun()
}

# Runs fun() under a future plan: "sequential", "multisession" (two
# background sessions) or "cluster" (a two-worker PSOCK cluster of separate R
# processes). Workers get this session's library paths, so they load the
# same installed quobrel.
under_plan <- function(kind, fun) {
  cl <- NULL
  old <- switch(kind,
    sequential = future::plan(future::sequential),
    multisession = future::plan(future::multisession, workers = 2),
    cluster = {
      cl <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
      future::plan(future::cluster, workers = cl)
    })
  on.exit({
    future::plan(old)
    if (!is.null(cl)) parallel::stopCluster(cl)
  }, add = TRUE)
  fun()
}

# A FIFO nobody writes, which holds whoever reads it, and a forked process
# that waits for that reader and then calls stop_it(pid) on the reading
# process. The FIFO is opened for writing first so that the reader gets
# past open() and shows the FIFO among its open files. Returns the FIFO's
# path and the forked process's id, for end_process().
stop_reader_of_fifo <- function(stop_it) {
  fifo <- tempfile("fifo")
  stopifnot(system2("mkfifo", fifo) == 0)
  fifo <- normalizePath(fifo)
  job <- parallel::mcparallel({
    con <- file(fifo, "wb")
    me <- Sys.getpid()
    repeat {
      fds <- Sys.glob("/proc/[0-9]*/fd/*")
      hold <- fds[which(Sys.readlink(fds) == fifo)]
      pids <- setdiff(as.integer(sub("^/proc/([0-9]+)/.*", "\\1", hold)), me)
      if (length(pids)) break
      Sys.sleep(0.05)
    }
    stop_it(pids[[1]])
    # The FIFO stays open until the reader is gone, so that it never reads
    # an end of file instead of being stopped.
    gone <- function() {
      stat <- file.path("/proc", pids[[1]], "stat")
      !file.exists(stat) || grepl("^[0-9]+ \\(.*\\) Z", readLines(stat, warn = FALSE)[[1]])
    }
    for (k in 1:600) if (!isTRUE(tryCatch(gone(), error = function(e) TRUE))) Sys.sleep(0.05) else break
    close(con)
    pids[[1]]
  }, silent = TRUE)
  list(fifo = fifo, pid = job$pid, job = job)
}

# Ends a forked process by its id, whether or not it is done, and reaps it.
end_process <- function(stopper) {
  tools::pskill(stopper$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(stopper$job, wait = TRUE))
  invisible()
}

# The job id of a Slurm job's process, from its environment.
slurm_job_of <- function(pid) {
  env <- readBin(file.path("/proc", pid, "environ"), "raw", 1e6)
  vars <- strsplit(rawToChar(replace(env, env == as.raw(0), as.raw(10))), "\n")[[1]]
  sub("^SLURM_JOB_ID=", "", grep("^SLURM_JOB_ID=", vars, value = TRUE))
}
