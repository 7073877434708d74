# Times boot_dispersion() over a study of realistic samples (200,000
# transcripts by 100 replicates, gzip, each sample with its own copy of the
# matrix and of a names file of 200,000 names, study/S01/boot.gz beside
# study/S01/names.tsv.gz), read one after the other and under
# plan(multisession), and reports the speed-up, the peak memory of the
# workers and what the names read first cost the main session. Then times
# one sample through boot_dispersion(), with n_boot given and found from the
# file, against parse_trans_names() plus calc_boot_row_vals() by hand.
#   Rscript bench/bench_study.R [samples] [workers] [repetitions]
# Defaults: twice the workers (at least 12) samples, one worker per core
# (parallelly::availableCores()), 7 repetitions of the one-sample timing.
# Also times, on Unix, what the machine allows at that many processes with no
# framework at all: the bare routine in as many forked processes, nothing
# sent back. The ceiling the study is held against is those forks reading on
# the thread budget the plan gives each worker (asked of a worker: one
# thread under multisession), so that the ceiling uses no more CPU than the
# plan allows; the forks reading as this session does, on up to four
# threads each, are reported beside it. QUOBREL_BENCH_NODELAY=1 sets the
# plan up with options(socketOptions = "no-delay"), as the README advises,
# so that this session's ends of the workers' sockets send at once. Needs
# future, future.apply and parallelly; the data goes to bench/data/ (about
# 30 MB a sample).
suppressMessages(library(quobrel))
for (p in c("future", "future.apply", "parallelly")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("bench_study.R needs the package ", p)
}
source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args) >= 2) as.integer(args[[2]]) else parallelly::availableCores()
n_samples <- if (length(args) >= 1) as.integer(args[[1]]) else max(12L, 2L * workers)
reps <- if (length(args) >= 3) as.integer(args[[3]]) else 7L

# The study: one directory per sample.
st <- study_files(n_samples)
gz <- st$gz
names_src <- st$names_src
samples <- st$samples
boot_files <- st$boot_files
names_files <- st$names_files
cat(sprintf("study: %d samples of %d x %d (%.0f MB gzip and %.1f MB of names each), %d workers, %d cores\n",
            n_samples, n_trans, n_boot, file.size(gz) / 1e6, file.size(names_src) / 1e6, workers,
            parallel::detectCores()))

timed <- function(f) {
  gc()
  system.time(f())[["elapsed"]]
}
study_reps <- 3L
par_reps <- 5L

# The bare routine over a share of the samples, nothing kept: in this
# session over all of them, and in as many forked processes as there are
# workers for what the machine allows at that many processes (on Unix).
bare_share <- function(ix) {
  for (i in ix) calc_boot_row_vals(boot_files[[i]], n_trans, n_boot)
  NULL
}
share <- split(seq_len(n_samples), rep_len(seq_len(workers), n_samples))
in_forks <- function(f) {
  parallel::mclapply(share, f, mc.cores = workers, mc.preschedule = FALSE)
}
forks <- .Platform$OS.type == "unix"

# Sequential, in this session (the first, untimed pass brings every file into
# the page cache). The study is read as users call it, n_boot found from
# each file, in turn with the bare routine, so that both see the same load.
seq_result <- boot_dispersion(boot_files, names_files)
stopifnot(identical(seq_result, boot_dispersion(boot_files, names_files, n_boot)))
seq_times <- replicate(study_reps, c(
  study = timed(function() boot_dispersion(boot_files, names_files)),
  bare = timed(function() bare_share(seq_len(n_samples)))
))
t_seq <- min(seq_times["study", ])
t_bare_here <- min(seq_times["bare", ])
cat(sprintf("sequential:   %6.2f s (%.3f s a sample), best of %d; the bare routine %.2f s, in turn\n",
            t_seq, t_seq / n_samples, study_reps, t_bare_here))
# What the names cost the main session, before any sample goes out under
# every plan: one parse, and a checksum of each other names file of the
# same size.
t_names <- min(replicate(5L, timed(function() quobrel:::study_names(names_files, samples))))
t_parse <- min(replicate(5L, timed(function() parse_trans_names(names_files[[1]]))))
cat(sprintf("names, in the main session: %.3f s for %d names files (one parse alone: %.3f s), best of 5\n",
            t_names, n_samples, t_parse))

# One multisession worker per core, started and given one untimed pass
# outside the timing (a fresh process's first touch of its memory is slow on
# a virtual machine).
no_delay <- identical(Sys.getenv("QUOBREL_BENCH_NODELAY"), "1")
if (no_delay) options(socketOptions = "no-delay")
future::plan(future::multisession, workers = workers)
pids <- unique(unlist(future.apply::future_lapply(seq_len(4 * workers), function(i) {
  suppressMessages(library(quobrel))
  Sys.sleep(0.05)
  Sys.getpid()
}, future.chunk.size = 1)))
hwm_mb <- function(pid) {
  status <- readLines(file.path("/proc", pid, "status"))
  as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^VmHWM:", status, value = TRUE))) / 1024
}
idle <- vapply(pids, hwm_mb, numeric(1))
# The threads a read may run on in a worker of the plan (NA: no limit but
# the core's).
budget <- future::value(future::future(quote(quobrel:::read_threads()), substitute = FALSE,
                                       globals = list(), seed = FALSE))
par_result <- boot_dispersion(boot_files, names_files)
peak <- vapply(pids, hwm_mb, numeric(1))
stopifnot(identical(seq_result, par_result))
# In turn: the study; the bare routine the same way, values only sent back,
# for what the framework itself allows; and the bare routine in forks.
bare <- function(i) quobrel::calc_boot_row_vals(boot_files[[i]], 200000L, 100L)
# A worker's reads run on its share of the CPUs (under multisession one
# thread: parallelly::availableCores() there is 1); the forks read as this
# session does, on up to four threads each, and on the worker's budget.
budget_share <- function(ix) {
  if (!is.na(budget)) options(quobrel.threads = budget)
  bare_share(ix)
}
par_times <- replicate(par_reps, c(
  study = timed(function() boot_dispersion(boot_files, names_files)),
  futures = timed(function() future.apply::future_lapply(seq_len(n_samples), bare)),
  forks = if (forks) timed(function() in_forks(bare_share)) else NA_real_,
  forks_budget = if (forks) timed(function() in_forks(budget_share)) else NA_real_,
  names = timed(function() quobrel:::study_names(names_files, samples))
))
t_par <- min(par_times["study", ])
t_bare <- min(par_times["futures", ])
t_bare_forks <- min(par_times["forks", ])
t_bare_forks_budget <- min(par_times["forks_budget", ])
t_names_plan <- min(par_times["names", ])
# The framework alone: as many futures doing nothing, and sending back a
# sample's worth of values each.
t_nothing <- min(replicate(par_reps, timed(function() future.apply::future_lapply(seq_len(n_samples), function(i) NULL))))
t_send <- min(replicate(par_reps, timed(function() {
  future.apply::future_lapply(seq_len(n_samples), function(i) numeric(n_trans) + i)
})))
future::plan(future::sequential)
speed_up <- t_seq / t_par
cat(sprintf("multisession: %6.2f s, best of %d (%d worker processes seen; this session's socket ends %s)\n",
            t_par, par_reps, length(pids), if (no_delay) "no-delay" else "as R makes them"))
cat(sprintf("speed-up over one worker: %.2fx with %d workers = %.2f x the worker count\n",
            speed_up, workers, speed_up / workers))
cat(sprintf("calc_boot_row_vals alone through future_lapply on the same workers, best of %d: %.2f s (%.2fx)\n",
            par_reps, t_bare, t_seq / t_bare))
cat(sprintf("names under the plan, before any sample goes out: %.3f s, best of %d (%.3f s in the main session alone)\n",
            t_names_plan, par_reps, t_names))
cat(sprintf("the framework alone, best of %d: %d futures returning nothing %.2f s, returning %.1f MB each %.2f s\n",
            par_reps, n_samples, t_nothing, 8 * n_trans / 1e6, t_send))
cat(sprintf("worker peak resident memory (VmHWM): %.0f to %.0f MB, median %.0f MB; %.0f to %.0f MB before any sample\n",
            min(peak), max(peak), stats::median(peak), min(idle), max(idle)))
cat(sprintf("scratch matrix of one sample: %.0f MB; its gzip file: %.0f MB; the study's result matrix: %.0f MB\n",
            8 * n_trans * n_boot / 1e6, file.size(gz) / 1e6, 8 * n_trans * n_samples / 1e6))

# What the machine itself allows at this many processes: the files shared
# among as many forked processes as there are workers, read by the bare
# routine with nothing sent back, against the same in this session; and
# the same for R arithmetic alone, which touches no memory to speak of.
if (forks) {
  spin_share <- function(ix) {
    for (i in ix) {
      x <- 0
      for (j in seq_len(1e6)) x <- x + j %% 7
    }
    NULL
  }
  t_spin_here <- min(replicate(study_reps, timed(function() spin_share(seq_len(n_samples)))))
  t_spin_forks <- min(replicate(3L, timed(function() in_forks(spin_share))))
  cat(sprintf(paste("the machine at %d processes (forks, nothing sent back): calc_boot_row_vals",
                    "%.2f s here, %.2f s in forks (%.2fx = %.2f x the processes);",
                    "R arithmetic alone %.2f s, %.2f s (%.2fx = %.2f)\n"),
              workers, t_bare_here, t_bare_forks, t_bare_here / t_bare_forks,
              t_bare_here / t_bare_forks / workers, t_spin_here, t_spin_forks,
              t_spin_here / t_spin_forks, t_spin_here / t_spin_forks / workers))
  cat(sprintf(paste("the ceiling: the bare routine in %d forks on the worker's thread budget (%s) %.2f s;",
                    "the study against it: %.2f (futures of the bare routine: %.2f)\n"),
              workers, if (is.na(budget)) "no limit" else sprintf("%d thread%s", budget, if (budget == 1) "" else "s"),
              t_bare_forks_budget, t_bare_forks_budget / t_par, t_bare_forks_budget / t_bare))
  cat(sprintf("beside it, forks on up to four threads each (more CPU than the plan gives): %.2f s; the study against them: %.2f\n",
              t_bare_forks, t_bare_forks / t_par))
}

# One sample: the function, with n_boot given and found from the file,
# against the two readers called by hand, interleaved so that all see the
# same load.
one_boot <- unname(boot_files[[1]])
by_hand <- function() {
  trans <- parse_trans_names(names_files[[1]])
  disp <- calc_boot_row_vals(one_boot, length(trans), n_boot)
  names(disp) <- trans
  disp
}
# c() leaves the values and their names, without the count the result carries.
stopifnot(identical(by_hand(), c(boot_dispersion(one_boot, names_files[[1]], n_boot))),
          identical(by_hand(), c(boot_dispersion(one_boot, names_files[[1]]))))
times <- replicate(reps, c(
  by_hand = { gc(); system.time(by_hand())[["elapsed"]] },
  given = { gc(); system.time(boot_dispersion(one_boot, names_files[[1]], n_boot))[["elapsed"]] },
  found = { gc(); system.time(boot_dispersion(one_boot, names_files[[1]]))[["elapsed"]] }
))
best <- apply(times, 1, min)
mid <- apply(times, 1, stats::median)
against <- function(x, base) sprintf("%+.3f s (%+.1f%%)", x - base, 100 * (x / base - 1))
cat(sprintf(paste("one sample, best of %d: parse_trans_names + calc_boot_row_vals %.3f s |",
                  "boot_dispersion, n_boot given %.3f s, %s | n_boot found %.3f s, %s\n"),
            reps, best[["by_hand"]], best[["given"]], against(best[["given"]], best[["by_hand"]]),
            best[["found"]], against(best[["found"]], best[["by_hand"]])))
cat(sprintf("one sample, median of %d: %.3f s | %.3f s, %s | %.3f s, %s\n", reps,
            mid[["by_hand"]], mid[["given"]], against(mid[["given"]], mid[["by_hand"]]),
            mid[["found"]], against(mid[["found"]], mid[["by_hand"]])))

# What a call costs besides the reading, on the shipped example (12
# transcripts), and the line-break check on a realistic sample's names.
ex_boot <- system.file("extdata", "example_boot.bin.gz", package = "quobrel")
ex_names <- system.file("extdata", "example_names.tsv.gz", package = "quobrel")
ex_by_hand <- function() {
  trans <- parse_trans_names(ex_names)
  disp <- calc_boot_row_vals(ex_boot, length(trans), 20L)
  names(disp) <- trans
  disp
}
calls <- 500L
per_call <- function(f) min(replicate(3L, system.time(for (i in seq_len(calls)) f())[["elapsed"]])) / calls
ex_hand <- per_call(ex_by_hand)
ex_bd <- per_call(function() boot_dispersion(ex_boot, ex_names, 20L))
ex_found <- per_call(function() boot_dispersion(ex_boot, ex_names))
trans <- parse_trans_names(names_files[[1]])
t_check <- min(replicate(20L, system.time(quobrel:::warn_line_breaks(trans, names_files[[1]], NA))[["elapsed"]]))
cat(sprintf(paste("shipped example, best of 3 x %d calls: by hand %.3f ms | boot_dispersion %.3f ms a call,",
                  "%.3f ms with n_boot found; the line-break check on %d names: %.1f ms\n"),
            calls, 1e3 * ex_hand, 1e3 * ex_bd, 1e3 * ex_found, length(trans), 1e3 * t_check))
