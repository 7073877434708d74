# Runs the libdeflate build and the zlib-only build side by side on both
# kinds of gzip matrix of common.R (count-like values, full-precision
# doubles), with plain R beside them.
#   Rscript bench/bench_builds.R [repetitions]
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 5L
source(file.path("bench", "common.R"))
files <- c(counts = boot_file("counts"), doubles = boot_file("doubles"))

libs <- c(fast = tempfile("lib-fast"), zlib = tempfile("lib-zlib"))
for (build in names(libs)) {
  dir.create(libs[[build]])
  src <- tempfile("src")
  dir.create(src)
  tracked <- system2("git", c("ls-files"), stdout = TRUE)
  for (f in tracked) {
    dir.create(dirname(file.path(src, f)), showWarnings = FALSE, recursive = TRUE)
    file.copy(f, file.path(src, f))
  }
  Sys.chmod(file.path(src, c("configure", "cleanup")), "0755")
  env <- if (build == "zlib") "QUOBREL_ZLIB_ONLY=1" else "QUOBREL_ZLIB_ONLY=0"
  out <- system2("env", c(env, "R", "CMD", "INSTALL", "-l", libs[[build]], src),
                 stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop("installing the ", build, " build failed:\n", paste(out, collapse = "\n"))
  cat(build, "build:", grep("^configure: (gzip|zlib|libdeflate)", out, value = TRUE), "\n")
}

time_build <- function(lib, path) {
  code <- sprintf(
    'library(quobrel, lib.loc = "%s"); source("bench/common.R"); cat(best_of(%d, function() calc_boot_row_vals("%s", n_trans, n_boot)))',
    lib, reps, path)
  as.numeric(system2("Rscript", c("-e", shQuote(code)), stdout = TRUE))
}
cat(sprintf("%d x %d doubles, gzip level 6; best of %d runs\n", n_trans, n_boot, reps))
for (k in names(files)) {
  fast <- time_build(libs[["fast"]], files[[k]])
  zlib <- time_build(libs[["zlib"]], files[[k]])
  r <- best_of(reps, function() plain_r(files[[k]]))
  cat(sprintf("%-15s libdeflate %.3f s | zlib only %.3f s | plain R %.3f s | %.2fx over zlib only, %.2fx over plain R\n",
              k, fast, zlib, r, zlib / fast, r / fast))
}
