# Warm against cold reads, the gzip decoders alone, and peak memory, in one
# run, on both kinds of bootstrap matrix of common.R (200,000 transcripts by
# 100 replicates, 160 MB plain: count-like values and full-precision doubles).
#   Rscript bench/bench_cold.R [repetitions]     (default 7; run from the root)
#
# Times: median and min of the repetitions per configuration.
#   warm  one untimed call first, so the file sits in the page cache.
#   cold  before every timed call (untimed) the file is dropped from the page
#         cache by bench/evict.c: fsync, then posix_fadvise(POSIX_FADV_DONTNEED),
#         which needs no root. It counts the file's resident pages with
#         mincore before and after; the script prints whether the kernel
#         really dropped them before each cold call.
# Decoders alone: bench/decoders.cpp decodes the gzip file on one thread into
#   a buffer already touched: zlib, the package's own decoder, libdeflate
#   with its input in memory, and libdeflate on a fresh map of the file; the
#   best of its rounds, in the same run as the end-to-end calls.
# Memory: one fresh child R per road (gzip, plain, and names: parse_trans_names
#   on 200,000 gzip names). The child prints VmHWM right after
#   library(quobrel) ("R alone") and after one call. Meanwhile this process
#   samples the child's /proc/<pid>/status every ~2 ms for the peaks of VmRSS,
#   RssAnon and RssFile.
# Also prints the machine: cores, and what the data sits on, since cold reads
# mean little on tmpfs or on a disk the host keeps in its own RAM.
suppressMessages(library(quobrel))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 7L
source(file.path("bench", "common.R"))
names_gz <- names_file(200000L)

# ---- the machine -----------------------------------------------------------
fs <- sh("df", c("--output=source,fstype,target", shQuote(bench_dir)))[[2]]
fs <- strsplit(trimws(fs), "\\s+")[[1]]
cat(sprintf("machine: %s cores (nproc), %.1f GB RAM\n", sh("nproc", character())[[1]],
            as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE))) / 1e6 * 1.024))
cat(sprintf("data: %s on %s (%s), mounted at %s\n", bench_dir, fs[[1]], fs[[2]], fs[[3]]))
if (startsWith(fs[[1]], "/dev/")) {
  cat(paste0("  ", sh("lsblk", c("-d", "-o", "NAME,TYPE,SIZE,ROTA,TRAN,MODEL", fs[[1]])), collapse = "\n"), "\n")
}
if (grepl("^/dev/vd", fs[[1]])) {
  cat("  note: a virtio disk (ROTA means nothing there); the host may serve it from its own page cache\n")
}
if (fs[[2]] %in% c("tmpfs", "ramfs", "overlay", "squashfs") || grepl("zram|loop", fs[[1]])) {
  cat("  note: this file system may live in RAM; cold reads are not disk reads here\n")
}

for (kind in boot_kinds) {
  gz <- boot_file(kind)
  plain <- sub("\\.gz$", "", gz)
  content_mb <- file.size(plain) / 1e6
  invisible(evict(plain))
  dd <- sh("dd", c(paste0("if=", plain), "of=/dev/null", "bs=1M"))
  cat(sprintf("\n==== %s: %.0f MB content, gzip file %.1f MB (%.0f%%); cold dd of the plain file: %s\n",
              kind, content_mb, file.size(gz) / 1e6, 100 * file.size(gz) / file.size(plain),
              sub(".*copied, ", "", dd[length(dd)])))
  stopifnot(identical(calc_boot_row_vals(gz, n_trans, n_boot), calc_boot_row_vals(plain, n_trans, n_boot)))

  roads <- c(gzip = gz, plain = plain)
  times <- list()
  resid <- list()
  for (road in names(roads)) {
    path <- roads[[road]]
    f <- function() calc_boot_row_vals(path, n_trans, n_boot)
    f()
    times[[paste(road, "warm")]] <- median_min_of(reps, f)
    resid[[road]] <- matrix(numeric(0), 0, 3)
    times[[paste(road, "cold")]] <- median_min_of(reps, f, before = function() {
      resid[[road]] <<- rbind(resid[[road]], evict(path))
    })
  }
  for (road in names(roads)) {
    r <- resid[[road]]
    cat(sprintf("  page cache drop, %s: resident pages before %s of %.0f, after max %.0f -> %s\n",
                road, paste(unique(r[, 1]), collapse = "/"), r[1, 3], max(r[, 2]),
                if (all(r[, 2] == 0)) "dropped" else "NOT dropped (cold times are not cold)"))
  }
  dec_s <- decoders_alone(gz, file.size(plain), reps)
  cat(sprintf("%-28s %10s %10s %10s %10s\n", "calc_boot_row_vals", "warm med", "warm min", "cold med", "cold min"))
  for (road in names(roads)) {
    w <- times[[paste(road, "warm")]]
    k <- times[[paste(road, "cold")]]
    cat(sprintf("%-28s %9.3fs %9.3fs %9.3fs %9.3fs\n", paste(road, "input"), w[["median"]], w[["min"]],
                k[["median"]], k[["min"]]))
  }
  cat(sprintf("decoders alone, best of %d: zlib %.3f s, the package's own %.3f s, libdeflate %.3f s (in memory), %.3f s (on a map)\n",
              reps, dec_s[["zlib"]], dec_s[["own"]], dec_s[["libdeflate_memory"]], dec_s[["libdeflate_map"]]))
  gw <- times[["gzip warm"]]
  gk <- times[["gzip cold"]]
  r1 <- dec_s[["libdeflate_memory"]] / gw
  r2 <- dec_s[["libdeflate_map"]] / gw
  r3 <- gk / gw
  cat(sprintf("warm gzip speed / libdeflate alone, in memory: %.2f (median), %.2f (min)\n", r1[["median"]], r1[["min"]]))
  cat(sprintf("warm gzip speed / libdeflate on a map:         %.2f (median), %.2f (min)\n", r2[["median"]], r2[["min"]]))
  cat(sprintf("cold gzip time / warm gzip time:               %.2f (median), %.2f (min)\n", r3[["median"]], r3[["min"]]))
  # A read that decodes the whole member first can at best take the decoder's
  # time plus the statistic's own pass over the matrix, which is what the
  # plain input's warm call costs.
  bound <- dec_s[["libdeflate_memory"]] + times[["plain warm"]][["median"]]
  cat(sprintf("libdeflate alone + the plain input's warm call: %.3f s; warm gzip speed against it: %.2f (median)\n",
              bound, bound / gw[["median"]]))
}

# ---- peak memory, one fresh child R per road -------------------------------
status_kb <- function(lines, key) {
  v <- grep(paste0("^", key, ":"), lines, value = TRUE)
  if (length(v)) as.numeric(sub("\\D*(\\d+).*", "\\1", v[[1]])) else NA_real_
}
keys <- c("VmRSS", "RssAnon", "RssFile", "RssShmem", "VmHWM")

child_code <- function(call) paste0(
  'suppressMessages(library(quobrel)); ',
  'st <- function(tag) { s <- readLines("/proc/self/status"); ',
  'k <- c("VmHWM", "VmRSS", "RssAnon", "RssFile"); ',
  'v <- sapply(k, function(x) sub("\\\\D*(\\\\d+).*", "\\\\1", grep(paste0("^", x, ":"), s, value = TRUE))); ',
  'cat(tag, paste(k, v, collapse = " "), "\\n"); flush(stdout()) }; ',
  'st("base"); invisible(', call, '); st("after"); cat("end\\n")')

run_child <- function(call) {
  pidf <- tempfile()
  outf <- tempfile()
  cmd <- sprintf("echo $$ > %s; exec Rscript -e %s > %s 2>&1", pidf, shQuote(child_code(call)), outf)
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
  pid <- NA
  for (i in 1:5000) {
    if (file.exists(pidf) && length(p <- readLines(pidf, warn = FALSE)) && nzchar(p)) { pid <- as.integer(p); break }
    Sys.sleep(0.001)
  }
  if (is.na(pid)) stop("child did not start")
  peak <- setNames(rep(0, length(keys)), keys)
  n <- 0L
  repeat {
    s <- tryCatch(suppressWarnings(readLines(sprintf("/proc/%d/status", pid), warn = FALSE)),
                  error = function(e) character())
    if (!length(s) || any(grepl("^State:\\s+Z", s)) || is.na(status_kb(s, "VmRSS"))) break
    v <- vapply(keys, function(k) status_kb(s, k), numeric(1))
    peak <- pmax(peak, v, na.rm = TRUE)
    n <- n + 1L
    Sys.sleep(0.002)
  }
  for (i in 1:5000) {
    if (file.exists(outf) && any(readLines(outf, warn = FALSE) == "end")) break
    Sys.sleep(0.002)
  }
  out <- readLines(outf, warn = FALSE)
  get <- function(tag, key) {
    l <- grep(paste0("^", tag, " "), out, value = TRUE)
    if (!length(l)) stop("child failed:\n", paste(out, collapse = "\n"))
    as.numeric(sub(paste0(".*", key, " (\\d+).*"), "\\1", l[[1]]))
  }
  unlink(c(pidf, outf))
  c(base_hwm = get("base", "VmHWM"), base_anon = get("base", "RssAnon"), base_file = get("base", "RssFile"),
    after_hwm = get("after", "VmHWM"), peak_rss = peak[["VmRSS"]], peak_anon = peak[["RssAnon"]],
    peak_file = peak[["RssFile"]], samples = n)
}

mem_roads <- c(unlist(lapply(boot_kinds, function(kind) {
  gz <- normalizePath(boot_file(kind))
  setNames(c(sprintf('calc_boot_row_vals("%s", %dL, %dL)', gz, n_trans, n_boot),
             sprintf('calc_boot_row_vals("%s", %dL, %dL)', sub("\\.gz$", "", gz), n_trans, n_boot)),
           paste(kind, c("gzip", "plain")))
})), names = sprintf('parse_trans_names("%s")', normalizePath(names_gz)))
mem <- lapply(mem_roads, run_child)

mb <- function(kb) kb / 1024
cat(sprintf("\npeak memory, fresh child R per road (MiB; sampled every ~2 ms from outside)\n"))
cat(sprintf("%-14s %12s %12s %12s %12s %12s %12s %8s\n", "road", "R alone HWM", "HWM after",
            "peak total", "peak anon", "peak file", "anon-R", "samples"))
for (road in names(mem)) {
  m <- mem[[road]]
  cat(sprintf("%-14s %12.1f %12.1f %12.1f %12.1f %12.1f %12.1f %8d\n", road, mb(m[["base_hwm"]]), mb(m[["after_hwm"]]),
              mb(m[["peak_rss"]]), mb(m[["peak_anon"]]), mb(m[["peak_file"]]),
              mb(m[["peak_anon"]] - m[["base_anon"]]), as.integer(m[["samples"]])))
}
cat("  R alone HWM, HWM after: the child's VmHWM after library(quobrel), and after the call\n",
    "  peak total/anon/file: highest VmRSS/RssAnon/RssFile sampled; anon-R: peak anon less anon after library()\n",
    sep = "")
for (kind in boot_kinds) {
  g <- mem[[paste(kind, "gzip")]]
  p <- mem[[paste(kind, "plain")]]
  cat(sprintf("%s: gzip peak %.1f MiB; plain peak %.1f MiB, and the gzip file %.1f MiB\n",
              kind, mb(g[["after_hwm"]]), mb(p[["after_hwm"]]), file.size(boot_file(kind)) / 2^20))
}
