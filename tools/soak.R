# 10,000 calls across every road of both routines in one R process; prints
# open file descriptors and resident memory at the start and the end.
#   Rscript tools/soak.R [calls]
library(quobrel)
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args)) as.integer(args[[1]]) else 10000L
source(file.path("tests", "testthat", "helper-files.R"))
source(file.path("tests", "testthat", "helper-roads.R"))
roads <- reader_roads()
wrong <- Filter(Negate(is.null), lapply(roads, road_mismatch))
if (length(wrong)) {
  for (name in names(wrong)) cat(sprintf("soak: road %s %s\n", name, wrong[[name]]))
  quit(status = 1)
}
invisible(gc())
start <- c(fds = open_fds(), rss = resident_kb() / 1024)
t0 <- proc.time()[["elapsed"]]
for (i in seq_len(calls)) run_road(roads[[(i - 1L) %% length(roads) + 1L]])
invisible(gc())
end <- c(fds = open_fds(), rss = resident_kb() / 1024)
cat(sprintf("%d calls over %d roads in %.1f s\n", calls, length(roads), proc.time()[["elapsed"]] - t0))
cat(sprintf("open descriptors: %d at the start, %d at the end\n", start[["fds"]], end[["fds"]]))
cat(sprintf("resident memory: %.1f MB at the start, %.1f MB at the end\n", start[["rss"]], end[["rss"]]))
if (end[["fds"]] != start[["fds"]] || end[["rss"]] - start[["rss"]] > 50) {
  cat("soak: descriptors or memory grew\n")
  quit(status = 1)
}
