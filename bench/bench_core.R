# One build of the package against another, side by side in one run, on both
# kinds of bootstrap matrix of common.R (count-like values and full-precision
# doubles, 200,000 x 100): warm and cold reads of the gzip and the plain
# file, and the two slips whose cost should follow the file, not the claim
# (a 160-byte file read as 10 x 50,000,000; the gzip file read with ten
# times its replicates), beside the right count.
#   Rscript bench/bench_core.R [base ref] [repetitions]
# (defaults: the commit before the core took its current rooms, 7). Run from
# the root. The base is built from `git archive` of the ref, the other from
# the working tree, each into a library of its own.
#
# Each repetition runs a fresh child R per build, in turn (base, this, base,
# ...), that times every configuration: warm, the median of 5 calls after
# one untimed call; cold, one call after bench/evict.c has dropped the file
# from the page cache (fsync and POSIX_FADV_DONTNEED, no root needed). The
# child's very first call, before all of those, is a cold read of the
# count-like gzip file ("first"): the process has started no thread yet. The
# slips run in a child of their own per build, which reports the growth of
# its peak resident memory (VmHWM, reset through /proc/self/clear_refs) and
# the call's time.
args <- commandArgs(trailingOnly = TRUE)
base_ref <- if (length(args) >= 1) args[[1]] else "bb6b281"
reps <- if (length(args) >= 2) as.integer(args[[2]]) else 7L
source(file.path("bench", "common.R"))
work <- tempfile("bench-core")
dir.create(work)
libs <- c(base = install_build(base_ref, work, label = "base"), this = install_build(".", work, label = "this"))
evict_bin <- bench_program("evict")

files <- list()
for (kind in boot_kinds) {
  gz <- normalizePath(boot_file(kind))
  files[[paste(kind, "gzip")]] <- gz
  files[[paste(kind, "plain")]] <- sub("\\.gz$", "", gz)
}
tiny <- file.path(bench_dir, "tiny_160.bin")
writeBin(as.double(1:20), tiny)

# Child code: one timed call per configuration, printed as "name seconds".
timing_code <- function(lib) {
  calls <- vapply(names(files), function(name) {
    p <- files[[name]]
    sprintf(paste0('f <- function() calc_boot_row_vals("%s", %dL, %dL); f(); ',
                   'cat("%s warm", median(replicate(5, took(f()))), "\\n"); ',
                   'system2("%s", "%s", stdout = FALSE); cat("%s cold", took(f()), "\\n")'),
            p, n_trans, n_boot, name, evict_bin, p, name)
  }, "")
  gz <- files[["counts gzip"]]
  first <- sprintf('system2("%s", "%s", stdout = FALSE); cat("counts gzip first", took(calc_boot_row_vals("%s", %dL, %dL)), "\\n")',
                   evict_bin, gz, gz, n_trans, n_boot)
  # Seconds to the microsecond (system.time() gives milliseconds, a twentieth
  # of a plain read).
  took <- 'took <- function(code) { s <- Sys.time(); force(code); as.numeric(Sys.time() - s, units = "secs") }'
  c(sprintf('suppressMessages(library(quobrel, lib.loc = "%s"))', lib), took, first, calls)
}

run_child <- run_r

times <- list()
for (r in seq_len(reps)) {
  for (build in names(libs)) {
    out <- run_child(timing_code(libs[[build]]))
    for (line in grep(" (first|warm|cold) ", out, value = TRUE)) {
      parts <- strsplit(trimws(line), " ")[[1]]
      key <- paste(build, paste(parts[1:3], collapse = " "))
      times[[key]] <- c(times[[key]], as.numeric(parts[[4]]))
    }
  }
}

cat(sprintf("machine: %s CPUs, %s; %d repetitions, medians (min)\n", sh("nproc", character())[[1]],
            R.version.string, reps))
cat(sprintf("base: %s; this: the working tree\n", base_ref))
cat(sprintf("%-22s %18s %18s %8s\n", "call", "base", "this", "this/base"))
for (name in names(files)) for (temp in c("first", "warm", "cold")) {
  b <- times[[paste("base", name, temp)]]
  t <- times[[paste("this", name, temp)]]
  if (is.null(b)) next
  cat(sprintf("%-22s %8.4f (%.4f) %8.4f (%.4f) %8.3f\n", paste(name, temp),
              median(b), min(b), median(t), min(t), median(t) / median(b)))
}

# ---- the slips: peak memory and time against the right count ---------------
slip_code <- function(lib) {
  gz <- files[["counts gzip"]]
  c(sprintf('suppressMessages(library(quobrel, lib.loc = "%s"))', lib),
    'kb <- function(f) { s <- readLines("/proc/self/status"); as.numeric(sub("\\\\D*(\\\\d+).*", "\\\\1", grep(paste0("^", f, ":"), s, value = TRUE))) }',
    'peak <- function(name, code) { gc(); start <- kb("VmRSS"); cat("5", file = "/proc/self/clear_refs");',
    '  t <- system.time(v <- tryCatch(force(code), error = function(e) "error"))[["elapsed"]];',
    '  cat(name, (kb("VmHWM") - start) / 1024, t, "\\n") }',
    sprintf('for (i in 1:2) {'),
    sprintf('  peak("gzip_right_count", calc_boot_row_vals("%s", %dL, %dL))', gz, n_trans, n_boot),
    sprintf('  peak("gzip_ten_times", calc_boot_row_vals("%s", %dL, %dL))', gz, n_trans, 10L * n_boot),
    sprintf('  peak("tiny_10_x_50000000", calc_boot_row_vals("%s", 10L, 50000000L))', tiny),
    '}')
}
cat("\npeak memory growth (MB) and time (s) of one call, second of two in a fresh child R\n")
cat(sprintf("%-22s %20s %20s\n", "call", "base", "this"))
slips <- lapply(libs, function(lib) {
  out <- run_child(slip_code(lib))
  out <- tail(out, 3)
  parts <- strsplit(trimws(out), " ")
  setNames(lapply(parts, function(p) as.numeric(p[2:3])), vapply(parts, `[[`, "", 1))
})
for (name in names(slips$base)) {
  b <- slips$base[[name]]
  t <- slips$this[[name]]
  cat(sprintf("%-22s %9.0f MB %6.2f s %9.0f MB %6.2f s\n", name, b[1], b[2], t[1], t[2]))
}
