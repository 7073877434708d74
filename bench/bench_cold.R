# Warm against cold reads, the gzip decoder ceiling, and peak memory, in one
# run, on the realistic bootstrap matrix of common.R (200,000 transcripts by
# 100 replicates: 160 MB plain, about 91 MB gzip -6).
#   Rscript bench/bench_cold.R [repetitions]     (default 7; run from the root)
#
# Times: median and min of the repetitions per configuration.
#   warm  one untimed call first, so the file sits in the page cache.
#   cold  before every timed call (untimed) the file is dropped from the page
#         cache by bench/evict.c: fsync, then posix_fadvise(POSIX_FADV_DONTNEED),
#         which needs no root. It counts the file's resident pages with
#         mincore before and after; the script prints whether the kernel
#         really dropped them before each cold call.
# Ceiling: bench/decoders.cpp (g++ -O2, -lz -ldeflate -lisal) decodes the gzip
#   file from memory alone; the best of its libdeflate rounds, in seconds for
#   the 160 MB content, against the warm gzip end-to-end time.
# Memory: one fresh child R per road (gzip, plain, and names: parse_trans_names
#   on 200,000 gzip names). The child prints VmHWM right after
#   library(quobrel) ("R alone") and after one call. Meanwhile this process
#   samples the child's /proc/<pid>/status every ~2 ms for the peaks of VmRSS,
#   RssAnon and RssFile: a memory-mapped input counts in RssFile, not RssAnon.
# Also prints the machine: cores, and what the data sits on, since cold reads
# mean little on tmpfs or on a disk the host keeps in its own RAM.
suppressMessages(library(quobrel))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 7L
source(file.path("bench", "common.R"))
gz <- boot_file()
plain <- sub("\\.gz$", "", gz)
names_gz <- names_file(200000L)
content_mb <- file.size(plain) / 1e6

sh <- function(cmd, args) suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE))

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
  cat("  WARNING: this file system may live in RAM; cold reads are not disk reads here\n")
}

# ---- helpers compiled on first use, kept in bench/data ---------------------
build <- function(src, out, cc, flags) {
  if (!file.exists(out) || file.mtime(out) < file.mtime(src)) {
    res <- system2(cc, c("-O2", flags, shQuote(src), "-o", shQuote(out), if (cc == "g++") c("-lz", "-ldeflate", "-lisal")))
    if (res != 0) stop("could not build ", out)
  }
  out
}
evict_bin <- build(file.path("bench", "evict.c"), file.path(bench_dir, "evict"), "gcc", character())
decoders_bin <- build(file.path("bench", "decoders.cpp"), file.path(bench_dir, "decoders"), "g++", "-std=c++17")

# Resident pages of `path` before and after; drops them unless count_only.
evict <- function(path, count_only = FALSE) {
  out <- sh(evict_bin, c(if (count_only) "-n", shQuote(path)))
  v <- as.numeric(strsplit(out[[1]], " ")[[1]])
  if (length(v) != 3 || anyNA(v)) stop("evict failed on ", path, ": ", out)
  c(before = v[[1]], after = v[[2]], pages = v[[3]])
}

# Cold sequential read speed of the device, for scale (dd reports its own time).
invisible(evict(plain))
dd <- sh("dd", c(paste0("if=", plain), "of=/dev/null", "bs=1M"))
cat(sprintf("  cold read of the plain file with dd: %s\n", sub(".*copied, ", "", dd[length(dd)])))

stopifnot(identical(calc_boot_row_vals(gz, n_trans, n_boot),
                    calc_boot_row_vals(plain, n_trans, n_boot)))

# ---- times -----------------------------------------------------------------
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

cat(sprintf("\npage cache drop before each cold call (fsync + POSIX_FADV_DONTNEED, mincore count):\n"))
for (road in names(roads)) {
  r <- resid[[road]]
  ok <- all(r[, 2] == 0)
  cat(sprintf("  %-5s %s: resident pages before drop %s of %.0f, after drop max %.0f -> %s\n",
              road, basename(roads[[road]]), paste(unique(r[, 1]), collapse = "/"), r[1, 3], max(r[, 2]),
              if (ok) "kernel honoured it" else "kernel IGNORED it (cold times are not cold)"))
}

# Decoder-alone ceiling: best libdeflate round.
dec <- sh(decoders_bin, c(shQuote(gz), sprintf("%.0f", file.size(plain))))
ld <- as.numeric(sub(".*libdeflate ([0-9.]+) MB/s.*", "\\1", grep("libdeflate", dec, value = TRUE)))
ceiling_mbs <- max(ld)
ceiling_s <- content_mb / ceiling_mbs

cat(sprintf("\ncalc_boot_row_vals, %d x %d, %.0f MB content (gzip file %.0f MB); %d reps each\n",
            n_trans, n_boot, content_mb, file.size(gz) / 1e6, reps))
cat(sprintf("%-7s %10s %10s %10s %10s %12s %12s\n", "road", "warm med", "warm min",
            "cold med", "cold min", "warm MB/s", "cold MB/s"))
for (road in names(roads)) {
  w <- times[[paste(road, "warm")]]
  k <- times[[paste(road, "cold")]]
  cat(sprintf("%-7s %9.3fs %9.3fs %9.3fs %9.3fs %12.0f %12.0f\n", road, w[["median"]], w[["min"]],
              k[["median"]], k[["min"]], content_mb / w[["median"]], content_mb / k[["median"]]))
}
cat(sprintf("decoder alone (bench/decoders.cpp, in memory), best of %d rounds:\n", length(ld)))
for (line in dec) cat("  ", line, "\n", sep = "")
cat(sprintf("libdeflate ceiling: %.0f MB/s = %.3f s for the %.0f MB content\n", ceiling_mbs, ceiling_s, content_mb))

gw <- times[["gzip warm"]]
gc_ <- times[["gzip cold"]]
verdict <- function(ok) if (ok) "met" else "missed"
r1 <- ceiling_s / gw[["min"]]
cat(sprintf("warm gzip speed / libdeflate ceiling speed: %.2f (min), %.2f (median)   target >= 0.85: %s\n",
            r1, ceiling_s / gw[["median"]], verdict(r1 >= 0.85)))
r2 <- gc_[["median"]] / gw[["median"]]
cat(sprintf("cold gzip time / warm gzip time:            %.2f (median), %.2f (min)   target <= 1.15: %s\n",
            r2, gc_[["min"]] / gw[["min"]], verdict(r2 <= 1.15)))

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

mem_roads <- c(
  gzip = sprintf('calc_boot_row_vals("%s", %dL, %dL)', normalizePath(gz), n_trans, n_boot),
  plain = sprintf('calc_boot_row_vals("%s", %dL, %dL)', normalizePath(plain), n_trans, n_boot),
  names = sprintf('parse_trans_names("%s")', normalizePath(names_gz))
)
mem <- lapply(mem_roads, run_child)

mb <- function(kb) kb / 1024
cat(sprintf("\npeak memory, fresh child R per road (MiB; sampled every ~2 ms from outside)\n"))
cat(sprintf("%-6s %12s %12s %12s %12s %12s %12s %8s\n", "road", "R alone HWM", "HWM after",
            "peak total", "peak anon", "peak file", "anon-R", "samples"))
for (road in names(mem)) {
  m <- mem[[road]]
  cat(sprintf("%-6s %12.1f %12.1f %12.1f %12.1f %12.1f %12.1f %8d\n", road, mb(m[["base_hwm"]]), mb(m[["after_hwm"]]),
              mb(m[["peak_rss"]]), mb(m[["peak_anon"]]), mb(m[["peak_file"]]),
              mb(m[["peak_anon"]] - m[["base_anon"]]), as.integer(m[["samples"]])))
}
cat("  R alone HWM, HWM after: the child's VmHWM after library(quobrel), and after the call\n",
    "  peak total/anon/file: highest VmRSS/RssAnon/RssFile sampled; anon-R: peak anon less anon after library()\n",
    sep = "")
cat(sprintf("  (names road: %s, 200,000 names, %.1f MB gzip)\n", basename(names_gz), file.size(names_gz) / 1e6))
g <- mem[["gzip"]]
p <- mem[["plain"]]
r3 <- g[["after_hwm"]] / p[["after_hwm"]]
cat(sprintf("gzip peak / plain peak: total (VmHWM) %.3f, anonymous %.3f   target within 10%%: %s\n",
            r3, g[["peak_anon"]] / p[["peak_anon"]], verdict(abs(r3 - 1) <= 0.10)))
