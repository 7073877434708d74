# ---- The matrices, read where the plan puts them ----------------------------
#
# Samples go out in chunks, one future a chunk, and each future is collected
# on its own: a worker that dies or a scheduler job that vanishes fails the
# samples of its chunk, and every other chunk is kept. A future is made only
# when the plan has a worker free for it, so that making one never waits on
# another's worker (whose failure would then surface as this one's). Every
# future made is resolved or cancelled, and its scheduler registry removed,
# before the call ends, so that nothing of a study is left to print or to
# fill the disk once it has returned.

# Reads the samples `todo` (indices into the vectors of `args`: boot_file,
# n_boot and label, with n_trans and `threads`, the session's thread limit):
# for each, its values or the condition it failed with, in the order of
# `todo`. In this session when the plan is sequential or the future package
# is missing; otherwise in chunks of chunk_size samples (NULL: see
# split_chunks()). Progress, when
# progressr is installed, is reported in this session, a step a sample, as
# each sample (here) or chunk (elsewhere) is done. Each chunk's results go
# to keep(samples, results) as soon as they are in, and what it returns
# stands for them: a study stores its values while the other chunks are
# still being read. ready() runs once the first chunks are out, so that what
# it prepares overlaps the workers' reads.
read_samples <- function(todo, args, chunk_size = NULL, keep = function(ix, r) r,
                         ready = function() invisible()) {
  if (!length(todo)) return(list())
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(todo))
  }
  if (!plan_elsewhere()) {
    threads <- read_threads(args$threads)
    return(lapply(todo, function(i) {
      r <- read_sample(i, args$boot_file, args$n_trans, args$n_boot, args$label, threads)
      if (!is.null(progress)) progress()
      keep(i, list(r))[[1]]
    }))
  }
  sizes <- if (is.null(chunk_size) && on_scheduler()) {
    file_probe(args$boot_file[todo])$size
  }
  chunks <- split_chunks(todo, chunk_size, future::nbrOfWorkers(), sizes)
  read <- run_chunks(chunks, args, progress, keep, ready)
  unlist(read, recursive = FALSE, use.names = FALSE)
}

# Whether the plan reads elsewhere than in this session.
plan_elsewhere <- function() {
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan("next"), "sequential")
}

# Whether the plan's workers are processes of this machine, which see its
# files as this session does: multisession and multicore.
plan_on_this_machine <- function() {
  plan_elsewhere() && inherits(future::plan("next"), c("multisession", "multicore"))
}

# Whether the plan's workers are scheduler jobs (a future.batchtools plan
# other than those that run in this session or in its forks).
on_scheduler <- function() {
  strategy <- future::plan("next")
  inherits(strategy, "batchtools") &&
    !inherits(strategy, c("batchtools_uniprocess", "batchtools_multicore"))
}

# What a scheduler job is given at least, unless the study holds less: a job
# costs its submission (a second of this session's time: batchtools waits
# out the scheduler's latency after each), its wait in the queue and an R
# session's start, seconds, so it is given that much work at the least:
# 1 GiB of files (about 30 samples of 200,000 transcripts by 100 count-like
# replicates, gzip, some ten seconds of reading) or 100 samples (small ones:
# 100 of 50,000 by 50 take 1.4 s to read). On the private Slurm of the
# tests, 200 such small samples took 4.8 s in 2 jobs of 100, 6.0 s in 4
# of 50, 6.7 s in 1 job and 10.3 s in 8 (bench/bench_slurm.R).
job_min_bytes <- 2^30
job_min_samples <- 100L

# `todo` cut into contiguous chunks: of chunk_size samples (the last one
# shorter); without it, under a scheduler (`sizes`, the samples' file sizes,
# given), as many chunks as give each at least job_min_bytes of files or
# job_min_samples samples, no more than the workers, split into near-equal
# bytes; otherwise near-equal shares, one a worker (every sample its own
# chunk when the workers are unbounded), each share in two chunks when it
# holds two samples or more (see staggered()).
split_chunks <- function(todo, chunk_size, workers, sizes = NULL) {
  n <- length(todo)
  if (!is.null(chunk_size)) return(unname(split(todo, (seq_len(n) - 1) %/% chunk_size)))
  if (!is.null(sizes)) {
    sizes <- as.numeric(sizes)
    sizes[is.na(sizes) | sizes <= 0] <- 1
    total <- sum(sizes)
    k <- max(1, min(n, workers, max(n %/% job_min_samples, floor(total / job_min_bytes))))
    # Each sample goes to the chunk where the middle of its bytes falls.
    ends <- cumsum(sizes)
    at <- pmin(k - 1, floor((ends - sizes / 2) / total * k))
    return(unname(split(todo, at)))
  }
  k <- if (is.finite(workers)) max(1, min(n, workers)) else n
  shares <- near_equal_shares(todo, k)
  if (n < 2 * k) return(shares)
  staggered(lengths(shares), todo)
}

# `x` cut into k runs, in order, whose lengths differ by at most one.
near_equal_shares <- function(x, k) {
  unname(split(x, ((seq_along(x) - 1) * k) %/% max(1, length(x))))
}

# The samples `todo`, in near-equal shares of `share` samples, one a
# worker, cut into two rounds of chunks. A worker's results come back when
# its chunk is done, and this session takes them in one after the other (a
# chunk of 15 samples of 200,000 transcripts, 24 MB, takes some 30 ms): when
# every worker ends at once, the last waits for all the others'. So the first
# round's chunks, one a worker, run from half a share to nearly all of it,
# and end one after the other while the others still read; the second round
# holds the rest of each share, largest first, for the worker free first, so
# that every worker still reads its share and all end about together, with
# little left to take in. Of 120 samples on 8 workers: 8, 8, 9, ..., 14,
# then 7, 7, 6, ..., 1; the study then took 2.30 s against 2.44 s in 8
# chunks of 15.
staggered <- function(share, todo) {
  k <- length(share)
  first <- pmin(share, pmax(1, round(share * (0.5 + (seq_len(k) - 1) / (2 * k)))))
  rest <- sort(share - first, decreasing = TRUE)
  sizes <- c(first, rest[rest > 0])
  unname(split(todo, rep(seq_along(sizes), sizes)))
}

# Checks chunk_size: NULL or one whole number of at least 1.
check_chunk_size <- function(x) {
  if (is.null(x)) return(NULL)
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && x >= 1 &&
    x <= .Machine$integer.max && x == trunc(x)
  if (!ok) {
    stop("'chunk_size' must be NULL or one whole number of at least 1 (samples per worker's task)",
         call. = FALSE)
  }
  as.integer(x)
}

# What a worker runs: the samples of one chunk, read one after the other,
# each read on at most the threads the worker is given (its own share of
# the CPUs, lowered to the calling session's limit); a sample's failure is
# its result, not an error.
read_chunk <- function(boot_file, n_trans, n_boot, label, threads = NULL) {
  threads <- read_threads(threads)
  lapply(seq_along(boot_file), function(i) read_sample(i, boot_file, n_trans, n_boot, label, threads))
}

# The futures of all chunks, each made when a worker is free for it and
# collected on its own as soon as it is done, also between the submissions
# of others; a list of each chunk's results, as keep() leaves them. ready()
# runs once the first chunks are out. However the call ends, no future is
# left behind: those still running when it is interrupted or fails are
# cancelled where the backend can cancel them, and said so.
run_chunks <- function(chunks, args, progress, keep, ready) {
  slots <- future::nbrOfWorkers()
  out <- vector("list", length(chunks))
  running <- list()
  pause <- 0.002
  looked <- Sys.time()
  prepared <- FALSE
  k <- 0L
  on.exit(for (f in running) drop_future(f, live = TRUE))
  # Collects the chunks whose futures are done, each as soon as it is found
  # done, or with `wait` the oldest when none is; whether any was. `timeout`
  # is how long resolved() may wait on each (NULL: the framework's own).
  collect <- function(wait = FALSE, timeout = NULL) {
    any_done <- FALSE
    for (key in names(running)) {
      f <- running[[key]]
      done <- tryCatch(future::resolved(f, timeout = timeout), error = function(e) TRUE)
      if (!isTRUE(done)) next
      take(key)
      any_done <- TRUE
    }
    if (wait && !any_done && length(running)) {
      take(names(running)[[1]])
      any_done <- TRUE
    }
    looked <<- Sys.time()
    any_done
  }
  take <- function(key) {
    ix <- chunks[[as.integer(key)]]
    got <- collect_chunk(running[[key]], ix, args)
    running[[key]] <<- NULL
    out[[as.integer(key)]] <<- keep(ix, got)
    if (!is.null(progress)) progress(amount = length(ix))
  }
  withCallingHandlers({
    while (k < length(chunks) || length(running)) {
      while (k < length(chunks) && length(running) < slots) {
        k <- k + 1L
        # An interrupt waits until the future is made and kept, so that a job
        # submitted is among those it cancels; the waits inside a submission
        # take it at once, and being_made() finds that future.
        suspendInterrupts({
          f <- launch_chunk(chunks[[k]], args, k, length(chunks))
          if (inherits(f, "Future")) running[[as.character(k)]] <- f
        })
        if (!inherits(f, "Future")) {
          out[[k]] <- keep(chunks[[k]], f)
          if (!is.null(progress)) progress(amount = length(chunks[[k]]))
        }
        # A submission can take a second: chunks done meanwhile are
        # collected (and reported) between them.
        if (k < length(chunks) && length(running) &&
            difftime(Sys.time(), looked, units = "secs") > 0.5) collect()
      }
      if (!prepared) {
        ready()
        prepared <- TRUE
      }
      # A worker must free up before the next chunk can go out. Workers
      # reached by sockets are waited on all at once, and the first done is
      # collected as soon as its result comes in. Otherwise, once all chunks
      # are out, those done are collected, or else the oldest is waited for.
      cons <- worker_connections(running)
      if (!is.null(cons)) {
        if (!collect(timeout = 0)) await_any(cons)
      } else if (collect(wait = k == length(chunks))) pause <- 0.002 else {
        Sys.sleep(pause)
        pause <- min(2 * pause, 0.1)
      }
    }
  }, interrupt = function(cond) {
    dropped <- vapply(c(running, being_made()), drop_future, logical(1), live = TRUE)
    running <<- list()
    if (any(dropped)) {
      message(sprintf("Interrupted: %d scheduler %s of this study cancelled, and %s registries removed",
                      sum(dropped), if (sum(dropped) == 1L) "job" else "jobs",
                      if (sum(dropped) == 1L) "its" else "their"))
    }
  })
  out
}

# The socket connections of the workers running `futures` when each is a
# cluster future (multisession, cluster) on a worker reached by a socket,
# so that one wait covers them all; NULL otherwise. The framework keeps
# them on the future (its workers and the node it runs on).
worker_connections <- function(futures) {
  if (!length(futures)) return(NULL)
  cons <- lapply(futures, function(f) {
    if (!inherits(f, "ClusterFuture") || !identical(f$state, "running")) return(NULL)
    node <- tryCatch(f$workers[[f$node]], error = function(e) NULL)
    con <- if (is.list(node)) node$con
    if (inherits(con, "sockconn") && isTRUE(tryCatch(isOpen(con), error = function(e) FALSE))) con
  })
  if (any(vapply(cons, is.null, logical(1)))) NULL else unname(cons)
}

# Waits until a worker of `cons` has sent something, or a second has gone
# by (so that an interrupt is taken and the futures looked at again).
await_any <- function(cons) {
  ok <- tryCatch({
    socketSelect(cons, write = FALSE, timeout = 1)
    TRUE
  }, error = function(e) FALSE)
  if (!ok) Sys.sleep(0.01)
  invisible()
}

# The scheduler futures being made when an interrupt comes: a submission
# waits for the scheduler (batchtools sleeps its latency once the job is
# submitted), and an interrupt there ends it before the future is handed
# back. Its frames are still on the stack while the interrupt's handlers run;
# the future is found there, in the framework's own frames, as the variable
# that holds it.
being_made <- function() {
  found <- list()
  for (i in seq_len(sys.nframe())) {
    owner <- environmentName(environment(sys.function(i)))
    if (!owner %in% c("future", "future.batchtools")) next
    f <- get0("future", envir = sys.frame(i), inherits = FALSE)
    if (inherits(f, "BatchtoolsFuture") && !any(vapply(found, identical, logical(1), f))) {
      found[[length(found) + 1L]] <- f
    }
  }
  found
}

# A future reading chunk `ix`, given only what its samples need; or, when
# the plan refuses it, the chunk's samples failed with the plan's words.
# What it runs loads the worker's own quobrel and finds read_chunk() there
# (declaring the package would cost each future a few milliseconds); its label,
# a scheduler job's name, has no spaces for templates that do not quote it.
launch_chunk <- function(ix, args, k, of) {
  globals <- list(boot_file = args$boot_file[ix], n_trans = args$n_trans,
                  n_boot = args$n_boot[ix], label = args$label[ix], threads = args$threads)
  expr <- quote(get("read_chunk", envir = asNamespace("quobrel"), inherits = FALSE)(
    boot_file, n_trans, n_boot, label, threads))
  tryCatch(
    future::future(expr, substitute = FALSE, envir = globalenv(), globals = globals,
                   seed = FALSE, label = sprintf("quobrel-%d-of-%d", k, of)),
    error = function(e) chunk_failed(ix, args, "could not be sent to a worker", e)
  )
}

# The results of a chunk's future: its samples' values and failures, or, when
# the future itself failed, every sample of the chunk failed with why. The
# future is let go of as it is collected.
collect_chunk <- function(f, ix, args) {
  got <- tryCatch(future::value(f), error = function(e) e)
  drop_future(f)
  if (inherits(got, "FutureError")) return(chunk_failed(ix, args, "stopped", got))
  if (inherits(got, "error")) return(chunk_failed(ix, args, "failed", got))
  if (!is.list(got) || length(got) != length(ix)) {
    return(chunk_failed(ix, args, "failed",
                        simpleError("its future gave something other than the chunk's results")))
  }
  got
}

# Lets a future go: a scheduler job's (future.batchtools) registry is
# removed, after the job is cancelled when it may still be queued or running
# (`live`), and the future is left with no registry, so that its finalizer
# finds nothing to ask the scheduler about, or to print, once the call has
# returned. TRUE when a job was cancelled. Other futures are the
# framework's to clean up once resolved.
drop_future <- function(f, live = FALSE) {
  reg <- if (inherits(f, "BatchtoolsFuture")) f$config$reg
  if (!inherits(reg, "Registry") || !requireNamespace("batchtools", quietly = TRUE)) return(FALSE)
  config <- f$config
  config$reg <- NULL
  f$config <- config
  if (!dir.exists(reg$file.dir)) return(FALSE)
  quietly <- function(expr) {
    tryCatch({
      utils::capture.output(got <- suppressMessages(suppressWarnings(expr)))
      got
    }, error = function(e) NULL)
  }
  cancelled <- live && isTRUE(quietly(nrow(batchtools::killJobs(reg = reg)) > 0L))
  quietly(batchtools::removeRegistry(wait = 0, reg = reg))
  unlink(reg$file.dir, recursive = TRUE)
  cancelled
}

# Each sample of chunk `ix` failed because its worker `what` ("stopped",
# "failed", ...), with the framework's own words: a failure of kind
# "worker", which reading the sample again may mend.
chunk_failed <- function(ix, args, what, e) {
  words <- conditionMessage(e)
  lapply(ix, function(i) {
    path <- args$boot_file[[i]]
    sample <- args$label[[i]]
    detail <- if (what == "could not be sent to a worker") {
      paste0("the sample could not be sent to a worker: ", words)
    } else {
      paste0("the worker reading this sample ", what, " before sending it back: ", words)
    }
    structure(
      class = c("quobrel_worker_error", "quobrel_error", "error", "condition"),
      list(message = sprintf("Reading %s: %s", where(path, sample), detail), call = NULL,
           path = path, sample = sample, future_message = words, kind = "worker")
    )
  })
}
