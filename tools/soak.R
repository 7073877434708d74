# 10,000 calls across every road of both routines in one R process; prints
# open file descriptors and resident memory at the start and the end.
#   Rscript tools/soak.R [calls]
library(quobrel)
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args)) as.integer(args[[1]]) else 10000L
fds <- function() length(list.files("/proc/self/fd"))
rss_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("\\D*(\\d+).*", "\\1", line)) / 1024
}
put <- function(bytes) { path <- tempfile(); writeBin(bytes, path); path }
gz_of <- function(bytes) {
  path <- tempfile()
  con <- gzfile(path, "wb")
  writeBin(bytes, con)
  close(con)
  readBin(path, "raw", file.size(path))
}
set.seed(1)
m <- writeBin(runif(2000 * 20), raw(), size = 8, endian = "little")
gz <- gz_of(m)
damaged <- gz; damaged[11] <- as.raw(7)
names_text <- charToRaw(paste(sprintf("ENST%011d.1", 1:20000), collapse = "\t"))
names_gz <- gz_of(names_text)
f <- list(plain = put(m), gz = put(gz), short = put(m[1:1000]), cut = put(gz[1:(length(gz) %/% 2)]),
          damaged = put(damaged), surplus = put(c(m, as.raw(1))), names = put(names_text),
          names_gz = put(names_gz), names_cut = put(names_gz[1:(length(names_gz) - 30)]),
          no_tab = put(charToRaw("abc")), nul = put(as.raw(c(0x61, 9, 0))), empty = put(raw(0)))
boot <- function(path, a = 2000L, b = 20L)
  .Call("calc_boot_row_vals", path, a, b, NULL, PACKAGE = "quobrel")
tn <- function(path) .Call("parse_trans_names", path, PACKAGE = "quobrel")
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
start <- c(fds = fds(), rss = rss_mb())
t0 <- proc.time()[["elapsed"]]
for (i in seq_len(calls)) try(roads[[(i - 1L) %% length(roads) + 1L]](), silent = TRUE)
invisible(gc())
end <- c(fds = fds(), rss = rss_mb())
cat(sprintf("%d calls over %d roads in %.1f s\n", calls, length(roads), proc.time()[["elapsed"]] - t0))
cat(sprintf("open descriptors: %d at the start, %d at the end\n", start[["fds"]], end[["fds"]]))
cat(sprintf("resident memory: %.1f MB at the start, %.1f MB at the end\n", start[["rss"]], end[["rss"]]))
if (end[["fds"]] != start[["fds"]] || end[["rss"]] - start[["rss"]] > 50) {
  cat("soak: descriptors or memory grew\n")
  quit(status = 1)
}
