# ---- The matrices, read where the plan puts them ----------------------------
#
# Samples go out in chunks, one future a chunk, and each future is collected
# on its own: a worker that dies or a scheduler job that vanishes fails the
# samples of its chunk, and every other chunk is kept. A future is made only
# when the plan has a worker free for it, so that making one never waits on
# another's worker (whose failure would then surface as this one's).

# Reads the samples `todo` (indices into the vectors of `args`): for each,
# its values or the condition it failed with, in the order of `todo`. In this
# session when the plan is sequential or the future package is missing;
# otherwise in chunks of chunk_size samples (NULL: spread evenly over the
# plan's workers). One progress step a sample, when progressr is installed.
# With `keep`, each chunk's results go to keep(samples, results) as soon as
# they are in, and what it returns stands for them: a study stores its
# values while the other chunks are still being read. ready() runs once the
# first chunks are out, so that what it prepares overlaps the workers' reads.
read_samples <- function(todo, args, chunk_size = NULL, keep = function(ix, r) r,
                         ready = function() invisible()) {
  if (!length(todo)) return(list())
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(todo))
  }
  if (!plan_elsewhere()) {
    return(lapply(todo, function(i) {
      keep(i, read_chunk(args$boot_file[i], args$n_trans, args$n_boot[i], args$label[i], progress))[[1]]
    }))
  }
  chunks <- split_chunks(todo, chunk_size, future::nbrOfWorkers())
  read <- run_chunks(chunks, args, progress, keep, ready)
  unlist(read, recursive = FALSE, use.names = FALSE)
}

# Whether the plan reads elsewhere than in this session.
plan_elsewhere <- function() {
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan("next"), "sequential")
}

# `todo` cut into contiguous chunks: of chunk_size samples (the last one
# shorter), or, without it, as many chunks of near-equal size as there are
# workers (every sample its own chunk when the workers are unbounded).
split_chunks <- function(todo, chunk_size, workers) {
  n <- length(todo)
  if (is.null(chunk_size)) {
    k <- if (is.finite(workers)) max(1, min(n, workers)) else n
    unname(split(todo, ((seq_len(n) - 1) * k) %/% n))
  } else {
    unname(split(todo, (seq_len(n) - 1) %/% chunk_size))
  }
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
# one progress step each; a sample's failure is its result, not an error.
read_chunk <- function(boot_file, n_trans, n_boot, label, progress) {
  lapply(seq_along(boot_file), function(i) {
    r <- read_sample(i, boot_file, n_trans, n_boot, label)
    if (!is.null(progress)) progress()
    r
  })
}

# The futures of all chunks, each made when a worker is free for it and
# collected on its own as soon as it is done; a list of each chunk's
# results, as keep() leaves them. ready() runs once the first chunks are out.
run_chunks <- function(chunks, args, progress, keep, ready) {
  slots <- future::nbrOfWorkers()
  out <- vector("list", length(chunks))
  running <- list()
  prepared <- FALSE
  pause <- 0.002
  k <- 0L
  while (k < length(chunks) || length(running)) {
    while (k < length(chunks) && length(running) < slots) {
      k <- k + 1L
      f <- launch_chunk(chunks[[k]], args, progress, k, length(chunks))
      if (inherits(f, "Future")) running[[as.character(k)]] <- f
      else out[[k]] <- f
    }
    if (!prepared) {
      ready()
      prepared <- TRUE
    }
    # A worker must free up before the next chunk can go out. Once all are
    # out, those done are collected, or else the oldest is waited for.
    done <- vapply(running, function(f) tryCatch(future::resolved(f), error = function(e) TRUE),
                   logical(1))
    if (k == length(chunks) && !any(done)) done[[1]] <- TRUE
    for (key in names(running)[done]) {
      ix <- chunks[[as.integer(key)]]
      got <- collect_chunk(running[[key]], ix, args)
      out[[as.integer(key)]] <- keep(ix, got)
      running[[key]] <- NULL
    }
    if (any(done)) pause <- 0.002 else {
      Sys.sleep(pause)
      pause <- min(2 * pause, 0.1)
    }
  }
  out
}

# A future reading chunk `ix`, given only what its samples need; or, when
# the plan refuses it, the chunk's samples failed with the plan's words.
# What it runs loads the worker's own quobrel and finds read_chunk() there
# (declaring the package would cost each future a few milliseconds); its label,
# a scheduler job's name, has no spaces for templates that do not quote it.
launch_chunk <- function(ix, args, progress, k, of) {
  globals <- list(boot_file = args$boot_file[ix], n_trans = args$n_trans,
                  n_boot = args$n_boot[ix], label = args$label[ix], progress = progress)
  expr <- quote(get("read_chunk", envir = asNamespace("quobrel"), inherits = FALSE)(
    boot_file, n_trans, n_boot, label, progress))
  tryCatch(
    future::future(expr, substitute = FALSE, envir = globalenv(), globals = globals,
                   seed = FALSE, label = sprintf("quobrel-%d-of-%d", k, of)),
    error = function(e) chunk_failed(ix, args, "could not be sent to a worker", e)
  )
}

# The results of a chunk's future: its samples' values and failures, or, when
# the future itself failed, every sample of the chunk failed with why.
collect_chunk <- function(f, ix, args) {
  got <- tryCatch(future::value(f), error = function(e) e)
  if (inherits(got, "FutureError")) return(chunk_failed(ix, args, "stopped", got))
  if (inherits(got, "error")) return(chunk_failed(ix, args, "failed", got))
  if (!is.list(got) || length(got) != length(ix)) {
    return(chunk_failed(ix, args, "failed",
                        simpleError("its future gave something other than the chunk's results")))
  }
  got
}

# Each sample of chunk `ix` failed because its worker `what` ("stopped",
# "failed", ...), with the framework's own words.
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
           path = path, sample = sample, future_message = words)
    )
  })
}
