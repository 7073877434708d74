# Times a study through future.batchtools on a private single-node Slurm
# (the one the tests start: munged, slurmctld and slurmd under a temporary
# directory, stopped by process id at the end): 200 small samples of 50,000
# transcripts by 50 count-like replicates (gzip), with the default chunking
# and at several chunk_size, with the number of jobs each took, against the
# same study read in this session, in turn in one run.
#   Rscript bench/bench_slurm.R [samples] [reps]
# Defaults: 200 samples, best of 2. The plan's workers are batchtools'
# default (100 jobs at once). Needs slurm-wlm, munge, future.batchtools and
# parallelly.
suppressMessages(library(quobrel))
for (p in c("future", "future.batchtools", "parallelly")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("bench_slurm.R needs the package ", p)
}
source(file.path("bench", "common.R"))
source(file.path("tests", "testthat", "helper-slurm.R"))
args <- commandArgs(trailingOnly = TRUE)
n_samples <- if (length(args) >= 1) as.integer(args[[1]]) else 200L
reps <- if (length(args) >= 2) as.integer(args[[2]]) else 2L

# One small sample, count-like, written once; every sample a copy of it in
# its own directory.
small_trans <- 50000L
small_boot <- 50L
root <- file.path(bench_dir, sprintf("slurm_%d", n_samples))
boot_files <- file.path(root, sprintf("S%03d", seq_len(n_samples)), "boot.gz")
names_files <- file.path(dirname(boot_files), "names.tsv.gz")
if (!all(file.exists(boot_files, names_files))) {
  set.seed(44)
  zero <- runif(small_trans) < 0.4
  mu <- rexp(small_trans, 1 / 40) * !zero
  x <- as.vector(vapply(seq_len(small_boot), function(b) round(rpois(small_trans, mu) * 1.0), numeric(small_trans)))
  first <- tempfile(fileext = ".gz")
  con <- gzfile(first, "wb", compression = 6)
  writeBin(x, con, size = 8, endian = "little")
  close(con)
  ids <- sprintf("ENST%011d.%d", sample.int(1e9, small_trans), sample.int(15, small_trans, TRUE))
  first_names <- tempfile(fileext = ".tsv.gz")
  con <- gzfile(first_names, "wb", compression = 6)
  writeChar(paste0(paste(ids, collapse = "\t"), "\n"), con, eos = NULL)
  close(con)
  for (d in unique(dirname(boot_files))) dir.create(d, recursive = TRUE, showWarnings = FALSE)
  stopifnot(file.copy(first, boot_files, overwrite = TRUE), file.copy(first_names, names_files, overwrite = TRUE))
}
names(boot_files) <- basename(dirname(boot_files))
cat(sprintf("study: %d samples of %d x %d (%.1f MB gzip each); %d cores\n", n_samples, small_trans, small_boot,
            file.size(boot_files[[1]]) / 1e6, parallel::detectCores()))

timed <- function(f) {
  gc()
  system.time(f())[["elapsed"]]
}
# In this session (the first, untimed pass brings the files into the page
# cache).
here <- boot_dispersion(boot_files, names_files)
t_here <- min(replicate(reps, timed(function() boot_dispersion(boot_files, names_files))))
cat(sprintf("one session:          %6.2f s (%.3f s a sample), best of %d\n", t_here, t_here / n_samples, reps))

slurm <- start_slurm()
on.exit(slurm$stop())
tryCatch({
  options(future.cache.path = file.path(slurm$dir, "jobs"))
  future::plan(future.batchtools::batchtools_slurm, template = slurm$template)
  sizes <- list(NULL, 10L, 25L, 50L, 100L, 200L)
  # Each setting in turn, `reps` rounds, so that a drift of the machine
  # falls on all of them.
  times <- matrix(NA_real_, reps, length(sizes))
  jobs <- integer(length(sizes))
  for (r in seq_len(reps)) {
    for (k in seq_along(sizes)) {
      before <- slurm$jobs()
      got <- NULL
      times[r, k] <- timed(function() got <<- boot_dispersion(boot_files, names_files, chunk_size = sizes[[k]]))
      jobs[[k]] <- length(setdiff(slurm$jobs(), before))
      stopifnot(identical(got, here))
    }
  }
  best <- apply(times, 2, min)
  for (k in seq_along(sizes)) {
    cat(sprintf("Slurm, %-14s %6.2f s, %3d jobs (%.2f x the session's time)\n",
                if (is.null(sizes[[k]])) "default:" else sprintf("chunk_size %3d:", sizes[[k]]),
                best[[k]], jobs[[k]], best[[k]] / t_here))
  }
  cat(sprintf("default against the best chunk_size tried: %.2fx\n", best[[1]] / min(best[-1])))
}, finally = {
  future::plan(future::sequential)
  slurm$stop()
})
