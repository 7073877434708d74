# Times a study through future.batchtools on a private single-node Slurm
# (the one the tests start: munged, slurmctld and slurmd under a temporary
# directory, stopped by process id at the end): 48 samples of 200,000
# transcripts by 100 replicates (gzip, the layout of bench_study.R), at
# chunk_size 1, 4 and 12, with the number of jobs each took, against the
# same study read in this session.
#   Rscript bench/bench_slurm.R [samples] [workers]
# Defaults: 48 samples; as many jobs at once as the machine has cores.
# Needs slurm-wlm, munge, future.batchtools and parallelly.
suppressMessages(library(quobrel))
for (p in c("future", "future.batchtools", "parallelly")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("bench_slurm.R needs the package ", p)
}
source(file.path("bench", "common.R"))
source(file.path("tests", "testthat", "helper-slurm.R"))
args <- commandArgs(trailingOnly = TRUE)
n_samples <- if (length(args) >= 1) as.integer(args[[1]]) else 48L
workers <- if (length(args) >= 2) as.integer(args[[2]]) else parallelly::availableCores()

st <- study_files(n_samples)
gz <- st$gz
samples <- st$samples
boot_files <- st$boot_files
names_files <- st$names_files
cat(sprintf("study: %d samples of %d x %d (%.0f MB gzip each); Slurm jobs at once: %d; %d cores\n",
            n_samples, n_trans, n_boot, file.size(gz) / 1e6, workers, parallel::detectCores()))

timed <- function(f) {
  gc()
  system.time(f())[["elapsed"]]
}
# In this session (the first, untimed pass brings the files into the page
# cache).
here <- boot_dispersion(boot_files, names_files)
t_here <- min(replicate(2L, timed(function() boot_dispersion(boot_files, names_files))))
cat(sprintf("one session:        %6.2f s (%.3f s a sample), best of 2\n", t_here, t_here / n_samples))

slurm <- start_slurm()
on.exit(slurm$stop())
tryCatch({
  options(future.cache.path = file.path(slurm$dir, "jobs"))
  future::plan(future.batchtools::batchtools_slurm, template = slurm$template, workers = workers)
  for (size in c(1L, 4L, 12L)) {
    before <- slurm$jobs()
    got <- NULL
    t <- timed(function() got <<- boot_dispersion(boot_files, names_files, chunk_size = size))
    jobs <- length(setdiff(slurm$jobs(), before))
    stopifnot(identical(got, here))
    cat(sprintf("Slurm, chunk_size %2d: %6.2f s, %2d jobs (%.2f x the session's time)\n",
                size, t, jobs, t / t_here))
  }
}, finally = {
  future::plan(future::sequential)
  slurm$stop()
})
