# The figures the README's table and picture show, in one run, written to
# bench/figures.csv (bench/figure.R draws the picture from it):
#   - per sample, on both kinds of matrix of common.R (200,000 transcripts by
#     100 replicates: count-like values and full-precision doubles), plain
#     and gzip, warm and cold: calc_boot_row_vals, and plain R doing the same
#     (common.R's plain_r: readBin on gzfile, rowMeans, rowSums);
#   - on the gzip files, the decoders alone (bench/decoders.cpp: libdeflate
#     with its input in memory, and the package's own decoder);
#   - a study of count-like gzip samples (common.R's study_files) through
#     boot_dispersion() under plan(multisession) at 1, 2, 4, ... workers up
#     to the CPUs, against the same study read in this session; beside it
#     the machine's ceiling at as many processes: calc_boot_row_vals alone
#     over the same samples in as many forked processes, nothing sent back,
#     against the same in this session.
#   Rscript bench/bench_figures.R [repetitions] [samples]     (from the root)
# Defaults: 5 repetitions; twice the CPUs samples. Warm: one untimed call,
# then the median of the repetitions. Cold: the median of the repetitions,
# each call after the file is dropped from the page cache (bench/evict.c).
# The study's times: the best of 3 at each number of workers, after one
# untimed study that starts the workers. Needs future and parallelly.
suppressMessages(library(quobrel))
for (p in c("future", "parallelly")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("bench_figures.R needs the package ", p)
}
source(file.path("bench", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[[1]]) else 5L
cpus <- parallelly::availableCores()
n_samples <- if (length(args) >= 2) as.integer(args[[2]]) else 2L * cpus
out_file <- file.path("bench", "figures.csv")

rows <- list()
add <- function(figure, kind, form, cache, workers, seconds) {
  rows[[length(rows) + 1L]] <<- data.frame(figure = figure, kind = kind, form = form, cache = cache,
                                           workers = workers, seconds = seconds)
  cat(sprintf("%-18s %-8s %-6s %-5s %3d workers %8.3f s\n", figure, kind, form, cache, workers, seconds))
}
median_of <- function(f, cold_path = NULL) {
  f()
  stats::median(time_reps(reps, f, before = if (!is.null(cold_path)) function() evict(cold_path)))
}

cat("machine:", machine_line(), "\n")
for (kind in boot_kinds) {
  gz <- boot_file(kind)
  forms <- c(plain = sub("\\.gz$", "", gz), gzip = gz)
  for (form in names(forms)) {
    path <- forms[[form]]
    readers <- list(quobrel = function() calc_boot_row_vals(path, n_trans, n_boot),
                    `plain R` = function() plain_r(path))
    stopifnot(isTRUE(all.equal(readers$quobrel(), readers$`plain R`())))
    for (cache in c("warm", "cold")) for (reader in names(readers)) {
      add(reader, kind, form, cache, 1L, median_of(readers[[reader]], if (cache == "cold") path))
    }
  }
  dec <- decoders_alone(gz, 8 * n_trans * n_boot, reps)
  add("libdeflate alone", kind, "gzip", "warm", 1L, dec[["libdeflate_memory"]])
  add("own decoder alone", kind, "gzip", "warm", 1L, dec[["own"]])
}

# ---- a study against workers, and the machine's ceiling -----------------------
st <- study_files(n_samples)
timed <- function(f) {
  gc()
  system.time(f())[["elapsed"]]
}
study <- function() boot_dispersion(st$boot_files, st$names_files)
bare_share <- function(ix) {
  for (i in ix) calc_boot_row_vals(st$boot_files[[i]], n_trans, n_boot)
  NULL
}
here <- study()
add("study, one session", "counts", "gzip", "warm", 1L, min(replicate(3L, timed(study))))
add("bare, one session", "counts", "gzip", "warm", 1L,
    min(replicate(3L, timed(function() bare_share(seq_len(n_samples))))))
workers <- unique(c(2L^(0:floor(log2(cpus))), cpus))
for (w in workers) {
  future::plan(future::multisession, workers = w)
  stopifnot(identical(study(), here))
  add("study", "counts", "gzip", "warm", w, min(replicate(3L, timed(study))))
  future::plan(future::sequential)
  share <- split(seq_len(n_samples), rep_len(seq_len(w), n_samples))
  in_forks <- function() parallel::mclapply(share, bare_share, mc.cores = w, mc.preschedule = FALSE)
  in_forks()
  add("bare, in forks", "counts", "gzip", "warm", w, min(replicate(3L, timed(in_forks))))
}

figures <- do.call(rbind, rows)
header <- c(paste("# machine:", machine_line()),
            paste("# run:", format(Sys.time(), "%Y-%m-%d", tz = "UTC"), "with", reps, "repetitions and",
                  n_samples, "samples in the study"),
            "# seconds: one sample's call (study: the whole study), median of the repetitions (study: best of 3)")
writeLines(header, out_file)
suppressWarnings(utils::write.table(figures, out_file, sep = ",", row.names = FALSE, append = TRUE))
cat("figures written to", out_file, "\n")
