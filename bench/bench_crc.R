# The package's CRC-32 against libdeflate's and zlib's, in memory, one
# thread, in one run: over 160 MB at once, and over pieces of the sizes the
# decoders hand their running CRC (4 KiB to 4 MiB, the piece in the cache),
# up to 160 MB. bench/crc.cpp times each way, best of its rounds; it is
# built with the compiler and flags R builds the package with. Each kernel
# of the package's this CPU runs is shown (the first is the one it takes),
# the 128-bit one after the 512-bit one, as it would run after it.
#   Rscript bench/bench_crc.R [rounds]     (default 9; run from the root)
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[[1]]) else 9L
source(file.path("bench", "common.R"))
r_config <- function(name) system2(file.path(R.home("bin"), "R"), c("CMD", "config", name), stdout = TRUE)
crc <- file.path(bench_dir, "crc")
sources <- c(file.path("bench", "crc.cpp"), file.path("src", c("crc32.cpp", "crc32.h")))
if (!file.exists(crc) || file.mtime(crc) < max(file.mtime(sources))) {
  flags <- c(strsplit(paste(r_config("CXXFLAGS"), r_config("CXXPICFLAGS")), " +")[[1]], "-std=c++17")
  cxx <- strsplit(r_config("CXX"), " +")[[1]]
  res <- system2(cxx[[1]], c(cxx[-1], flags, shQuote(sources[[1]]), "-o", shQuote(crc), "-lz", "-ldeflate"))
  if (res != 0) stop("could not build ", crc)
}
got <- read.table(text = system2(crc, rounds, stdout = TRUE), col.names = c("piece", "way", "seconds"))
ways <- unique(got$way)
t <- tapply(got$seconds, list(got$piece, got$way), identity)[, ways, drop = FALSE]
own <- ways[startsWith(ways, "own")]
cat("ms per 160 MB (best of", rounds, "rounds)\n")
cat(sprintf("%-12s", "piece"), sprintf("%12s", ways), sprintf("%16s", c("own/libdeflate", "own/zlib")), "\n", sep = "")
for (piece in rownames(t)) {
  label <- if (piece == "0") "160 MB" else sprintf("%.0f KiB", as.numeric(piece) / 1024)
  cat(sprintf("%-12s", label), sprintf("%12.2f", 1000 * t[piece, ]),
      sprintf("%16.3f", t[piece, own[[1]]] / t[piece, c("libdeflate", "zlib")]), "\n", sep = "")
}
