# Times parse_trans_names on 300,000 realistic transcript names (gzip level 6)
# against the two ways plain R reads such a file.
#   Rscript bench/bench_names.R [repetitions]
suppressMessages(library(quobrel))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 7L

source(file.path("bench", "common.R"))
path <- names_file(300000L)
best <- function(f) best_of(reps, f)

with_scan <- function() {
  con <- gzfile(path)
  on.exit(close(con))
  scan(con, what = "", sep = "\t", quote = "", quiet = TRUE)
}
with_strsplit <- function() {
  con <- gzfile(path)
  on.exit(close(con))
  strsplit(readLines(con), "\t", fixed = TRUE)[[1]]
}

stopifnot(identical(parse_trans_names(path), with_scan()),
          identical(parse_trans_names(path), with_strsplit()))

t <- c(
  quobrel = best(function() parse_trans_names(path)),
  scan = best(with_scan),
  strsplit_readLines = best(with_strsplit)
)
cat(sprintf("300,000 names, %.1f MB gzip; best of %d runs\n", file.size(path) / 1e6, reps))
for (k in names(t)) cat(sprintf("%-18s %6.3f s\n", k, t[[k]]))
cat(sprintf("speed-up over the faster plain R way: %.2fx\n",
            min(t[["scan"]], t[["strsplit_readLines"]]) / t[["quobrel"]]))
