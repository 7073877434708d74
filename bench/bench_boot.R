# Times calc_boot_row_vals on both kinds of bootstrap matrix of common.R
# (200,000 transcripts by 100 replicates, count-like values and
# full-precision doubles, gzip level 6) against plain R and against gzip's
# own decoding.
#   Rscript bench/bench_boot.R [repetitions]
suppressMessages(library(quobrel))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 5L
source(file.path("bench", "common.R"))
for (kind in boot_kinds) {
  gz <- boot_file(kind)
  plain <- sub("\\.gz$", "", gz)
  best <- function(f) best_of(reps, f)

  stopifnot(identical(calc_boot_row_vals(gz, n_trans, n_boot),
                      calc_boot_row_vals(plain, n_trans, n_boot)))

  t <- c(
    quobrel_gzip = best(function() calc_boot_row_vals(gz, n_trans, n_boot)),
    quobrel_plain = best(function() calc_boot_row_vals(plain, n_trans, n_boot)),
    plain_r_gzip = best(function() plain_r(gz)),
    plain_r_plain = best(function() plain_r(plain)),
    gzip_dc = best(function() system(paste("gzip -dc", shQuote(gz), "> /dev/null")))
  )
  mb <- file.size(plain) / 1e6
  cat(sprintf("%s matrix: %d x %d, %.0f MB plain, %.0f MB gzip; best of %d runs\n",
              kind, n_trans, n_boot, mb, file.size(gz) / 1e6, reps))
  for (k in names(t)) cat(sprintf("%-14s %6.3f s  %6.0f MB/s\n", k, t[[k]], mb / t[[k]]))
  cat(sprintf("speed-up over plain R: gzip %.2fx, plain %.2fx\n",
              t[["plain_r_gzip"]] / t[["quobrel_gzip"]], t[["plain_r_plain"]] / t[["quobrel_plain"]]))
  cat(sprintf("quobrel on gzip vs gzip -dc: %.2fx the time\n", t[["quobrel_gzip"]] / t[["gzip_dc"]]))
}
