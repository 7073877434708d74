# Times parse_trans_names on 200,000 realistic transcript names (gzip level 6)
# against the two ways plain R reads such a file, and bounds what a faster
# gzip decoder could gain: the names reader decodes with zlib, and a road
# through libdeflate could save at most the difference between the two
# decoders alone on the same file (bench/decoders.cpp, in the same run).
#   Rscript bench/bench_names.R [repetitions]     (default 15; run from the root)
suppressMessages(library(quobrel))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 15L

source(file.path("bench", "common.R"))
path <- names_file(200000L)
med <- function(f) median_min_of(reps, f)[["median"]]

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

content <- sum(nchar(parse_trans_names(path), "bytes")) + 200000L  # the TABs and the final LF
dec_s <- decoders_alone(path, content, reps)

t <- c(quobrel = med(function() parse_trans_names(path)), scan = med(with_scan),
       strsplit_readLines = med(with_strsplit))
cat(sprintf("200,000 names, %.2f MB gzip, %.2f MB of content; medians of %d runs\n",
            file.size(path) / 1e6, content / 1e6, reps))
for (k in names(t)) cat(sprintf("%-18s %6.3f s\n", k, t[[k]]))
cat(sprintf("speed-up over the faster plain R way: %.2fx\n",
            min(t[["scan"]], t[["strsplit_readLines"]]) / t[["quobrel"]]))
saving <- dec_s[["zlib"]] - dec_s[["libdeflate_memory"]]
cat(sprintf("decoders alone on the file: zlib %.4f s, libdeflate %.4f s: a libdeflate road saves at most %.4f s,\n",
            dec_s[["zlib"]], dec_s[["libdeflate_memory"]], saving))
cat(sprintf("  %.1f%% of parse_trans_names end to end\n", 100 * saving / t[["quobrel"]]))
