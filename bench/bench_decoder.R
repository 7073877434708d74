# The package's own deflate decoder against libdeflate and zlib, input in
# memory, one thread, in one run: the two bootstrap matrices of common.R
# (count-like values and full-precision doubles, gzip level 6), the
# count-like one deflated again with a sync flush every 4 KiB and every
# 32 KiB (as writers that flush often make streams of many small dynamic
# blocks), and its first 16 MB with a partial flush after every value (a
# fixed block of 8 bytes and an empty fixed block after it: 4 million
# blocks). bench/reflush.cpp writes those; bench/decoders.cpp times the
# decoders (the package's with its own CRC-32 after it, as the road takes
# it), best of its rounds.
#   Rscript bench/bench_decoder.R [rounds]     (default 7; run from the root)
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[[1]]) else 7L
source(file.path("bench", "common.R"))
# decoders.cpp is built as R builds the package (R CMD config, and the
# -ffp-contract=off that configure adds), so that the figures are those of
# the decoder users get; a build with other flags is made again.
r_config <- function(name) system2(file.path(R.home("bin"), "R"), c("CMD", "config", name), stdout = TRUE)
package_cxx <- paste(r_config("CXX17"), r_config("CXX17STD"), r_config("CXX17FLAGS"), r_config("CXX17PICFLAGS"),
                     "-ffp-contract=off")
build <- function(src, out, cxx) {
  command <- paste(cxx, shQuote(src), "-o", shQuote(out), "-lz -ldeflate")
  stamp <- paste0(out, ".built")
  if (!file.exists(out) || !file.exists(stamp) || !identical(readLines(stamp), command) ||
      file.mtime(out) < max(file.mtime(c(src, file.path("src", c("deflate_decode.cpp", "deflate_decode.h", "crc32.cpp", "crc32.h")))))) {
    if (system(command) != 0) stop("could not build ", out)
    writeLines(command, stamp)
  }
  out
}
reflush <- build(file.path("bench", "reflush.cpp"), file.path(bench_dir, "reflush"), "g++ -O2 -std=c++17")
decoders <- build(file.path("bench", "decoders.cpp"), file.path(bench_dir, "decoders"), package_cxx)
cat("decoders built with:", package_cxx, "\n")
counts <- boot_file("counts")
plain <- sub("[.]gz$", "", counts)
flushed <- function(name, every, how, most = NULL) {
  out <- file.path(bench_dir, name)
  if (!file.exists(out)) {
    stopifnot(system2(reflush, c(shQuote(plain), shQuote(out), every, how, 6,
                              if (!is.null(most)) sprintf("%.0f", most))) == 0)
  }
  out
}
files <- list(
  counts = list(path = counts, content = 160e6),
  doubles = list(path = boot_file("doubles"), content = 160e6),
  `counts, sync flush every 4 KiB` = list(path = flushed("counts_sync4k.gz", 4096, "sync"), content = 160e6),
  `counts, sync flush every 32 KiB` = list(path = flushed("counts_sync32k.gz", 32768, "sync"), content = 160e6),
  `16 MB of counts, partial flush after each value` = list(path = flushed("counts_partial8.gz", 8, "partial", 16e6), content = 16e6)
)
cat(sprintf("%-48s %9s %11s %9s %15s %9s\n", "stream", "own (s)", "libdeflate", "zlib", "own/libdeflate", "own/zlib"))
for (name in names(files)) {
  f <- files[[name]]
  got <- system2(decoders, c(shQuote(f$path), sprintf("%.0f", f$content), rounds), stdout = TRUE)
  t <- setNames(as.numeric(sub(".* ", "", got)), sub(" .*", "", got))
  cat(sprintf("%-48s %9.4f %11.4f %9.4f %15.3f %9.3f\n", name, t[["own"]], t[["libdeflate_memory"]], t[["zlib"]],
              t[["own"]] / t[["libdeflate_memory"]], t[["own"]] / t[["zlib"]]))
}
