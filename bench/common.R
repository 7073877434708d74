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

# ---- builds, and the programs beside them ----------------------------------

sh <- function(cmd, args, ...) suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE, ...))

# Installs one build of the package into a library of its own under `work`
# and returns the library: `build` is "." for the working tree (its files
# that git tracks or would track, copied, so that nothing is built in place)
# or a git ref (through git archive). `env` is given to R CMD INSTALL
# ("QUOBREL_ZLIB_ONLY=1" for the zlib-only build). Prints what configure says
# of the gzip decoders.
install_build <- function(build, work = tempdir(), env = character(), label = build) {
  slug <- gsub("[^A-Za-z0-9]", "_", label)
  lib <- file.path(work, paste0("lib-", slug))
  tree <- file.path(work, paste0("tree-", slug))
  unlink(c(lib, tree), recursive = TRUE)
  dir.create(lib, recursive = TRUE)
  dir.create(tree, recursive = TRUE)
  if (build == ".") {
    files <- system2("git", c("ls-files", "--cached", "--others", "--exclude-standard"), stdout = TRUE)
    files <- files[file.exists(files)]
    for (d in unique(dirname(files))) dir.create(file.path(tree, d), showWarnings = FALSE, recursive = TRUE)
    stopifnot(all(file.copy(files, file.path(tree, files), copy.mode = TRUE)))
  } else {
    stopifnot(system(sprintf("git archive %s | tar -x -C %s", shQuote(build), shQuote(tree))) == 0)
  }
  out <- sh("env", c(env, "R", "CMD", "INSTALL", "--preclean", "-l", shQuote(lib), shQuote(tree)))
  if (!is.null(attr(out, "status"))) stop("installing ", label, " failed:\n", paste(out, collapse = "\n"))
  said <- grep("^configure: (gzip|zlib only)", out, value = TRUE)
  cat(sprintf("build %s: %s\n", label, paste(sub("^configure: ", "", said), collapse = "; ")))
  lib
}

# The programs of bench/, built into bench/data when missing or older than
# their sources:
#   evict      drops a file from the page cache (bench/evict.c);
#   decoders   the gzip decoders alone on one file (bench/decoders.cpp, which
#              builds in the package's own decoder and CRC-32 from src/).
bench_program <- function(name) {
  out <- file.path(bench_dir, name)
  if (name == "evict") {
    sources <- file.path("bench", "evict.c")
    build <- c("gcc", "-O2", sources, "-o", out)
  } else if (name == "decoders") {
    sources <- c(file.path("bench", "decoders.cpp"),
                 file.path("src", c("deflate_decode.cpp", "deflate_decode.h", "crc32.cpp", "crc32.h")))
    build <- c("g++", "-O2", "-std=c++17", sources[[1]], "-o", out, "-lz", "-ldeflate")
  } else {
    stop("no bench program ", name)
  }
  if (!file.exists(out) || any(file.mtime(out) < file.mtime(sources))) {
    if (system2(build[[1]], shQuote(build[-1])) != 0) stop("could not build ", out)
  }
  out
}

# Drops `path` from the page cache (or with count_only, only counts); its
# resident pages before and after, and its pages.
evict <- function(path, count_only = FALSE) {
  out <- sh(bench_program("evict"), c(if (count_only) "-n", shQuote(path)))
  v <- as.numeric(strsplit(out[[1]], " ")[[1]])
  if (length(v) != 3 || anyNA(v)) stop("evict failed on ", path, ": ", paste(out, collapse = " "))
  c(before = v[[1]], after = v[[2]], pages = v[[3]])
}

# The decoders alone on the gzip file `path` of `content` bytes, best of
# `rounds`, in seconds: zlib, own (the package's decoder, as its road for
# slow storage runs it), libdeflate_memory and libdeflate_map.
decoders_alone <- function(path, content, rounds) {
  out <- sh(bench_program("decoders"), c(shQuote(path), sprintf("%.0f", content), rounds))
  if (!is.null(attr(out, "status"))) stop("the decoders failed on ", path, ": ", paste(out, collapse = " "))
  stats::setNames(as.numeric(sub("^\\S+ ", "", out)), sub(" .*", "", out))
}

# Runs R code (lines) in a fresh Rscript; returns what it printed, or stops
# with it when the child fails.
run_r <- function(code, dir = tempdir()) {
  script <- tempfile(fileext = ".R", tmpdir = dir)
  writeLines(code, script)
  out <- sh(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)))
  if (!is.null(attr(out, "status"))) stop("a child R failed:\n", paste(out, collapse = "\n"))
  out
}

# The machine, in one line.
machine_line <- function() {
  mem <- as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)))
  cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
  fs <- strsplit(trimws(sh("df", c("--output=source,fstype", shQuote(bench_dir)))[[2]]), "\\s+")[[1]]
  sprintf("%s CPUs (%s), %.1f GiB; data on %s (%s); %s", sh("nproc", character())[[1]], cpu, mem / 2^20,
          fs[[1]], fs[[2]], R.version.string)
}
