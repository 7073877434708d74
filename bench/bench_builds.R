# Runs the default build (gzip decoded by the package's own decoder, with
# its own CRC-32) and the zlib-only build side by side on both
# kinds of gzip matrix of common.R (count-like values, full-precision
# doubles), with plain R beside them.
#   Rscript bench/bench_builds.R [repetitions]
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 5L
source(file.path("bench", "common.R"))
files <- c(counts = boot_file("counts"), doubles = boot_file("doubles"))

work <- tempfile("bench-builds")
dir.create(work)
libs <- c(fast = install_build(".", work, "QUOBREL_ZLIB_ONLY=0", label = "default"),
          zlib = install_build(".", work, "QUOBREL_ZLIB_ONLY=1", label = "zlib-only"))

time_build <- function(lib, path) {
  code <- sprintf(
    'suppressMessages(library(quobrel, lib.loc = "%s")); source("bench/common.R"); cat(best_of(%d, function() calc_boot_row_vals("%s", n_trans, n_boot)))',
    lib, reps, path)
  as.numeric(run_r(code))
}
cat(sprintf("%d x %d doubles, gzip level 6; best of %d runs\n", n_trans, n_boot, reps))
for (k in names(files)) {
  fast <- time_build(libs[["fast"]], files[[k]])
  zlib <- time_build(libs[["zlib"]], files[[k]])
  r <- best_of(reps, function() plain_r(files[[k]]))
  cat(sprintf("%-15s default build %.3f s | zlib only %.3f s | plain R %.3f s | %.2fx over zlib only, %.2fx over plain R\n",
              k, fast, zlib, r, zlib / fast, r / fast))
}
