# Shared by the benchmarks: the realistic bootstrap files and a timer.
n_trans <- 200000L
n_boot <- 100L
bench_dir <- file.path("bench", "data")
dir.create(bench_dir, showWarnings = FALSE, recursive = TRUE)

# 200,000 transcripts by 100 replicates, in one of two kinds:
#   "counts"   what quantifiers write: about 40% of transcripts all zero, the
#              others whole numbers and some fractions around exponential
#              means (gzip keeps 15 to 25% of it);
#   "doubles"  full-precision gamma-like values, 20% of transcripts all zero
#              (gzip keeps 60 to 95%).
# Returns the gzip path (level 6); the plain file sits beside it.
boot_kinds <- c("counts", "doubles")
boot_file <- function(kind = "counts") {
  kind <- match.arg(kind, boot_kinds)
  plain <- file.path(bench_dir, sprintf("boot_%s_200k_100.bin", kind))
  gz <- paste0(plain, ".gz")
  if (!file.exists(gz)) {
    set.seed(42)
    zero <- runif(n_trans) < if (kind == "counts") 0.4 else 0.2
    mu <- rexp(n_trans, 1 / 40) * !zero
    shape <- runif(n_trans, 2, 30)
    # Counts: a fraction in one value of eight, at two decimals.
    fractional <- runif(n_trans) < 0.125
    con <- file(plain, "wb")
    for (b in seq_len(n_boot)) {
      x <- ifelse(mu > 0, rgamma(n_trans, shape = shape, rate = shape / pmax(mu, 1e-9)), 0)
      if (kind == "counts") x <- ifelse(fractional, round(x, 2), round(x))
      writeBin(x, con, size = 8, endian = "little")
    }
    close(con)
    system2("gzip", c("-6", "-k", "-f", shQuote(plain)))
  }
  gz
}

# Elapsed seconds of `reps` calls of f(), each after gc() and then
# before() (untimed; e.g. dropping a file from the page cache).
time_reps <- function(reps, f, before = NULL) {
  vapply(seq_len(reps), function(i) {
    gc()
    if (!is.null(before)) before()
    system.time(f())[["elapsed"]]
  }, numeric(1))
}

best_of <- function(reps, f) min(time_reps(reps, f))

# Median and min of `reps` timed calls.
median_min_of <- function(reps, f, before = NULL) {
  t <- time_reps(reps, f, before)
  c(median = median(t), min = min(t))
}

# `n` realistic transcript names, TAB-separated on one line, gzip level 6.
names_file <- function(n = 300000L) {
  path <- file.path(bench_dir, sprintf("names_%dk.tsv.gz", n %/% 1000L))
  if (!file.exists(path)) {
    set.seed(43)
    ids <- sprintf("ENST%011d.%d", sample.int(1e9, n), sample.int(15, n, TRUE))
    con <- gzfile(path, "wb", compression = 6)
    writeChar(paste0(paste(ids, collapse = "\t"), "\n"), con, eos = NULL)
    close(con)
  }
  path
}

# What a user writes in plain R for the same values.
plain_r <- function(path) {
  con <- gzfile(path, "rb")
  x <- readBin(con, "double", n = n_trans * n_boot, size = 8, endian = "little")
  close(con)
  m <- matrix(x, n_trans, n_boot)
  mu <- rowMeans(m)
  v <- rowSums((m - mu)^2) / mu
  v[abs(mu) < .Machine$double.eps] <- 0
  v
}

# A study of `n_samples` samples, one directory each, every one a copy of
# the count-like gzip matrix and of a names file of n_trans names; made once
# under bench/data/study.
study_files <- function(n_samples) {
  gz <- boot_file()
  study <- normalizePath(file.path(bench_dir, "study"), mustWork = FALSE)
  names_src <- names_file(n_trans)
  samples <- sprintf("S%02d", seq_len(n_samples))
  boot_files <- stats::setNames(file.path(study, samples, "boot.gz"), samples)
  names_files <- file.path(study, samples, "names.tsv.gz")
  for (i in seq_len(n_samples)) {
    dir.create(dirname(boot_files[[i]]), showWarnings = FALSE, recursive = TRUE)
    if (!file.exists(boot_files[[i]])) file.copy(gz, boot_files[[i]])
    if (!file.exists(names_files[[i]])) file.copy(names_src, names_files[[i]])
  }
  list(gz = gz, names_src = names_src, samples = samples, boot_files = boot_files,
       names_files = names_files)
}
