# 10,000 calls across every road of both routines in one R process; prints
# open file descriptors and resident memory at the start and the end.
#   Rscript tools/soak.R [calls]
library(quobrel)
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args)) as.integer(args[[1]]) else 10000L
source(file.path("tests", "testthat", "helper-files.R"))
set.seed(1)
m <- writeBin(runif(2000 * 20), raw(), size = 8, endian = "little")
gz <- gzip_raw(m)
damaged <- gz; damaged[11] <- as.raw(7)
names_text <- charToRaw(paste(sprintf("ENST%011d.1", 1:20000), collapse = "\t"))
names_gz <- gzip_raw(names_text)
f <- list(plain = write_raw(m), gz = write_raw(gz), short = write_raw(m[1:1000]), cut = write_raw(gz[1:(length(gz) %/% 2)]),
          damaged = write_raw(damaged), surplus = write_raw(c(m, as.raw(1))), names = write_raw(names_text),
          names_gz = write_raw(names_gz), names_cut = write_raw(names_gz[1:(length(names_gz) - 30)]),
          no_tab = write_raw(charToRaw("abc")), nul = write_raw(as.raw(c(0x61, 9, 0))), empty = write_raw(raw(0)))
boot <- function(path, a = 2000L, b = 20L) boot_call(path, a, b)
tn <- names_call
roads <- list(
  function() boot(f$plain), function() boot(f$gz), function() boot(f$short), function() boot(f$cut),
  function() boot(f$damaged), function() suppressWarnings(boot(f$surplus)),
  function() { op <- options(warn = 2); on.exit(options(op)); boot(f$surplus) },
  function() boot(f$plain, 1L), function() boot("/no/such/file"), function() boot(f$plain, 1024L, .Machine$integer.max),
  function() tn(f$names), function() tn(f$names_gz), function() tn(f$names_cut), function() tn(f$no_tab),
  function() tn(f$nul), function() tn(f$empty), function() tn("/no/such/file"), function() tn(1)
)
for (r in roads) try(r(), silent = TRUE)
invisible(gc())
start <- c(fds = open_fds(), rss = resident_kb() / 1024)
t0 <- proc.time()[["elapsed"]]
for (i in seq_len(calls)) try(roads[[(i - 1L) %% length(roads) + 1L]](), silent = TRUE)
invisible(gc())
end <- c(fds = open_fds(), rss = resident_kb() / 1024)
cat(sprintf("%d calls over %d roads in %.1f s\n", calls, length(roads), proc.time()[["elapsed"]] - t0))
cat(sprintf("open descriptors: %d at the start, %d at the end\n", start[["fds"]], end[["fds"]]))
cat(sprintf("resident memory: %.1f MB at the start, %.1f MB at the end\n", start[["rss"]], end[["rss"]]))
if (end[["fds"]] != start[["fds"]] || end[["rss"]] - start[["rss"]] > 50) {
  cat("soak: descriptors or memory grew\n")
  quit(status = 1)
}
