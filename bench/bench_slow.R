# Cold reads from storage of a chosen speed, builds side by side, on both
# kinds of bootstrap matrix of common.R (200,000 x 100: count-like values and
# full-precision doubles, gzip level 6), and on the count-like matrix
# deflated again with a sync flush every 4 KiB (bench/reflush.cpp), a stream
# of many small blocks; each with every CPU and with one (`taskset -c 0`).
#   sudo Rscript bench/bench_slow.R [repetitions] [build ...]     (from the root)
# With QUOBREL_BENCH_CPU=n the one CPU is CPU n (away from others' work on
# CPU 0); with QUOBREL_BENCH_CPUS=one only the runs on one CPU are made.
# (defaults: 9; the commit this branch left main at, "origin/main" if it is
# known, and "." for the working tree). A build is a git ref or ".".
#
# Root only (it skips elsewhere): it makes an ext4 image in bench/data,
# attaches it with `losetup --direct-io=on` (so that reads reach the disk
# below and not the host's page cache of the image), marks its queue
# non-rotational (so that the throttle works in small slices), mounts it,
# copies the gzip files there, and makes a cgroup v1 blkio group with a
# read_bps_device limit on the loop device. Everything it made is removed at
# the end, whatever happens.
#
# Each repetition runs, for every speed (100 MB/s, 250 MB/s, unthrottled):
#   disk alone     `dd bs=4M` of the gzip file;
#   each build     one call of calc_boot_row_vals, in a fresh child R per
#                  build, CPU count and repetition, in turn;
# each after a call of the same build on the same file (whatever its pages in
# the cache), the file's pages dropped (bench/evict.c: fsync and
# POSIX_FADV_DONTNEED, checked with mincore) and the speed's limit written
# again. A virtual machine that hands the host memory it has freed a while
# (free page reporting) pays for the first touch of that memory again: the
# call's system time, in the page faults of its buffers, then moves from 4 to
# 280 ms from one call to the next, which one CPU cannot hide behind the
# decoder. The call just before takes and gives back the very buffers (huge
# pages, which memory touched by R itself does not give back whole), so that
# every call starts from memory in hand. With QUOBREL_BENCH_SETTLE=s each cold
# call first waits s seconds, longer than such a machine waits before it hands
# freed memory back (2 s on Linux), so that no call's figure depends on how
# long the call before it took. Every child joins the group before it reads.
# The builds' warm calls (file in the page cache; the median of 5 calls) are
# timed in the same children. The system time of each cold call, mostly its page
# faults, is printed beside the figures. The decoders alone (bench/decoders.cpp, input in
# memory, best of the repetitions) and the statistic's pass (the plain input's
# warm call of the last build) give the bound max(disk, decoder + pass) the
# figures are set against, with the package's own decoder, which a read from
# slow storage runs as the file arrives, as the decoder; it is also timed once
# in each repetition, and each repetition's call set against its own bound.
# With one CPU the pass is timed on one CPU too.
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[[1]]) else 9L
builds <- if (length(args) >= 2) args[-1] else {
  base <- suppressWarnings(system2("git", c("merge-base", "HEAD", "origin/main"), stdout = TRUE, stderr = FALSE))
  c(if (length(base) == 1 && is.null(attr(base, "status"))) substr(base, 1, 7) else "HEAD~1", ".")
}
source(file.path("bench", "common.R"))
if (Sys.info()[["sysname"]] != "Linux" || Sys.info()[["effective_user"]] != "root" ||
    !file.exists("/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device")) {
  cat("bench_slow.R: needs root on Linux with cgroup v1's blkio controller mounted; skipped\n")
  quit(status = 0)
}
speeds <- c(`100 MB/s` = 100e6, `250 MB/s` = 250e6, unthrottled = 0)
one_cpu <- Sys.getenv("QUOBREL_BENCH_CPU", "0")
settle <- as.numeric(Sys.getenv("QUOBREL_BENCH_SETTLE", "0"))
stopifnot(!is.na(settle), settle >= 0)
stopifnot(grepl("^[0-9]+$", one_cpu))

# ---- what is made, and its removal ------------------------------------------
made <- new.env()
cleanup <- function() {
  if (!is.null(made$mount)) sh("umount", made$mount)
  if (!is.null(made$loop)) sh("losetup", c("-d", made$loop))
  if (!is.null(made$group)) for (i in 1:50) if (!dir.exists(made$group) || file.remove(made$group)) break else Sys.sleep(0.1)
  if (!is.null(made$image)) unlink(made$image)
  if (!is.null(made$work)) unlink(made$work, recursive = TRUE)
}
invisible(reg.finalizer(made, function(e) cleanup(), onexit = TRUE))
run_all <- function() {
  made$work <- tempfile("bench-slow")
  dir.create(made$work)

  # ---- the builds and the programs beside them ----------------------------
  libs <- vapply(builds, install_build, "", work = made$work)
  evict_bin <- bench_program("evict")
  reflush_bin <- file.path(made$work, "reflush")
  stopifnot(system2("g++", c("-O2", "-std=c++17", file.path("bench", "reflush.cpp"), "-o", reflush_bin, "-lz")) == 0)

  # ---- the throttled device ------------------------------------------------
  sources <- vapply(boot_kinds, boot_file, "")
  flushed <- file.path(made$work, "boot_counts_flush4k_200k_100.bin.gz")
  stopifnot(system2(reflush_bin, c(shQuote(sub("\\.gz$", "", sources[["counts"]])), shQuote(flushed), 4096, "sync", 6)) == 0)
  sources <- c(sources, flush = flushed)
  kinds <- names(sources)
  made$image <- file.path(bench_dir, "slow.img")
  image_mb <- ceiling(sum(file.size(sources)) / 1e6 * 1.2) + 64
  stopifnot(system2("truncate", c("-s", paste0(image_mb, "M"), made$image)) == 0)
  stopifnot(system2("mkfs.ext4", c("-q", "-F", made$image)) == 0)
  made$loop <- sh("losetup", c("--direct-io=on", "-f", "--show", made$image))[[1]]
  stopifnot(startsWith(made$loop, "/dev/loop"))
  loop <- basename(made$loop)
  writeLines("0", file.path("/sys/block", loop, "queue", "rotational"))
  made$mount <- file.path(made$work, "mnt")
  dir.create(made$mount)
  stopifnot(system2("mount", c(made$loop, made$mount)) == 0)
  files <- setNames(file.path(made$mount, basename(sources)), kinds)
  file.copy(sources, files)
  sh("sync", character())
  device <- readLines(file.path("/sys/block", loop, "dev"))
  made$group <- file.path("/sys/fs/cgroup/blkio", paste0("quobrel-bench-", Sys.getpid()))
  dir.create(made$group)
  limit_file <- file.path(made$group, "blkio.throttle.read_bps_device")
  cat(sprintf("device: %s (%s, direct I/O, rotational 0) on %s; group %s\n", made$loop, device,
              sh("df", c("--output=source", shQuote(bench_dir)))[[2]], made$group))

  # Child code: joins the group; then per kind and speed, drops the file's
  # pages, writes the limit and times one call ("kind speed seconds"); then
  # the warm calls.
  child_code <- function(lib) {
    c(sprintf('writeLines(as.character(Sys.getpid()), "%s")', file.path(made$group, "cgroup.procs")),
      sprintf('suppressMessages(library(quobrel, lib.loc = "%s"))', lib),
      sprintf('files <- c(%s)', paste(sprintf('%s = "%s"', names(files), files), collapse = ", ")),
      sprintf('speeds <- c(%s)', paste(sprintf('`%s` = %.0f', names(speeds), speeds), collapse = ", ")),
      'limit <- function(bps) writeLines(sprintf("%s %.0f", DEVICE, bps), LIMIT)',
      sprintf('DEVICE <- "%s"; LIMIT <- "%s"', device, limit_file),
      'for (kind in names(files)) for (speed in names(speeds)) {',
      '  limit(0); gc()',
      sprintf('  invisible(calc_boot_row_vals(files[[kind]], %dL, %dL)); invisible(gc())', n_trans, n_boot),
      sprintf('  ev <- system2("%s", shQuote(files[[kind]]), stdout = TRUE)', evict_bin),
      '  if (as.numeric(strsplit(ev, " ")[[1]][2]) != 0) stop("pages not dropped")',
      if (settle > 0) sprintf('  Sys.sleep(%g)', settle),
      '  limit(speeds[[speed]])',
      sprintf('  t <- system.time(v <- calc_boot_row_vals(files[[kind]], %dL, %dL))', n_trans, n_boot),
      '  cat(kind, speed, "cold", t[["elapsed"]], "\\n"); cat(kind, speed, "sys", t[["sys.self"]], "\\n")',
      '}',
      'limit(0)',
      'for (kind in names(files)) {',
      sprintf('  f <- function() calc_boot_row_vals(files[[kind]], %dL, %dL); f(); gc()', n_trans, n_boot),
      '  cat(kind, "warm", "warm", median(replicate(5, system.time(f())[["elapsed"]])), "\\n")',
      '}')
  }
  # Every CPU, or one alone (the first, or QUOBREL_BENCH_CPU's); only the
  # one with QUOBREL_BENCH_CPUS=one.
  cpu_counts <- list(all = character(), one = c("taskset", "-c", one_cpu))
  if (identical(Sys.getenv("QUOBREL_BENCH_CPUS"), "one")) cpu_counts$all <- NULL
  run_child <- function(code, cpus = "all") {
    wrap <- cpu_counts[[cpus]]
    if (length(wrap) == 0) return(run_r(code, dir = made$work))
    script <- tempfile(fileext = ".R", tmpdir = made$work)
    writeLines(code, script)
    out <- sh(wrap[[1]], c(wrap[-1], file.path(R.home("bin"), "Rscript"), "--vanilla", shQuote(script)))
    if (!is.null(attr(out, "status"))) stop("a child R failed:\n", paste(out, collapse = "\n"))
    out
  }
  limit <- function(bps) writeLines(sprintf("%s %.0f", device, bps), limit_file)
  # The disk alone: dd in the group, after the same drop and limit.
  dd_code <- function(path, bps) {
    sprintf("echo $$ > %s; %s %s >/dev/null; echo '%s %.0f' > %s; exec dd if=%s of=/dev/null bs=4M 2>&1 | tail -1",
            file.path(made$group, "cgroup.procs"), evict_bin, shQuote(path), device, bps, limit_file, shQuote(path))
  }
  dd_seconds <- function(path, bps) {
    line <- sh("sh", c("-c", shQuote(dd_code(path, bps))))
    limit(0)
    as.numeric(sub(".*copied, ([0-9.]+) s.*", "\\1", line[length(line)]))
  }

  times <- list()
  add <- function(key, t) times[[key]] <<- c(times[[key]], t)
  for (r in seq_len(reps)) {
    for (kind in names(files)) for (speed in names(speeds)) add(paste("disk", kind, speed), dd_seconds(files[[kind]], speeds[[speed]]))
    for (cpus in names(cpu_counts)) for (b in builds) {
      for (line in grep(" (cold|warm|sys) ", run_child(child_code(libs[[b]]), cpus), value = TRUE)) {
        p <- strsplit(trimws(line), " ")[[1]]
        what <- p[[length(p) - 1]]
        speed <- if (what == "warm") "warm" else paste(p[2:(length(p) - 2)], collapse = " ")
        key <- paste(c(b, cpus, if (what == "sys") "sys", p[[1]], speed), collapse = " ")
        add(key, as.numeric(p[[length(p)]]))
      }
    }
    # The package's decoder alone in the same repetition: this host's speed
    # moves by a third within an hour, and the throttled disk's does not.
    for (kind in names(files)) {
      add(paste("own", kind), decoders_alone(files[[kind]], 8 * n_trans * n_boot, 1)[["own"]])
    }
  }
  # The decoders alone and the statistic's pass.
  dec <- lapply(names(files), function(kind) decoders_alone(files[[kind]], 8 * n_trans * n_boot, reps))
  names(dec) <- names(files)
  plain <- vapply(boot_kinds, function(kind) sub("\\.gz$", "", sources[[kind]]), "")
  plain <- c(plain, flush = plain[["counts"]])
  pass_code <- c(sprintf('suppressMessages(library(quobrel, lib.loc = "%s"))', libs[[length(libs)]]),
                 sprintf('for (p in c("%s")) { f <- function() calc_boot_row_vals(p, %dL, %dL); f();',
                         paste(plain, collapse = '", "'), n_trans, n_boot),
                 sprintf('  cat("pass", median(replicate(%d, system.time(f())[["elapsed"]])), "\\n") }', reps))
  pass <- lapply(names(cpu_counts), function(cpus) {
    stats::setNames(as.numeric(sub("pass ", "", grep("^pass ", run_child(pass_code, cpus), value = TRUE))), kinds)
  })
  names(pass) <- names(cpu_counts)

  cat(sprintf("\nmachine: %s CPUs, %s; %d repetitions, medians (min)\n", sh("nproc", character())[[1]], R.version.string, reps))
  columns <- as.vector(outer(builds, names(cpu_counts), paste))
  last <- builds[[length(builds)]]
  first <- builds[[1]]
  for (kind in names(files)) {
    cat(sprintf("\n==== %s: gzip file %.1f MB; the package's decoder alone %.3f s, libdeflate alone %.3f s, zlib %.3f s (in memory, best of %d); the statistic's pass (plain warm call) %.3f s, on one CPU %.3f s\n",
                kind, file.size(files[[kind]]) / 1e6, dec[[kind]][["own"]],
                dec[[kind]][["libdeflate_memory"]], dec[[kind]][["zlib"]], reps, if (is.null(pass$all)) NA else pass$all[[kind]], pass$one[[kind]]))
    cat(sprintf("%-14s %16s %s\n", "", "disk alone", paste(sprintf("%18s", sub(" all$", "", sub(" one$", " 1 CPU", columns))), collapse = "")))
    for (speed in c(names(speeds), "warm")) {
      disk <- if (speed != "warm") times[[paste("disk", kind, speed)]] else NA
      row <- vapply(columns, function(col) {
        t <- times[[paste(col, kind, speed)]]
        sprintf("%9.3f (%.3f)", median(t), min(t))
      }, "")
      cat(sprintf("%-14s %16s %s\n", speed, if (speed != "warm") sprintf("%8.3f (%.3f)", median(disk), min(disk)) else "",
                  paste(sprintf("%18s", row), collapse = "")))
    }
    # The system time of a call is mostly the page faults of its buffers:
    # what the machine charges for fresh memory, the same for every build.
    for (cpus in names(cpu_counts)) {
      cells <- vapply(names(speeds), function(speed) {
        paste(vapply(builds, function(b) {
          s <- times[[paste(b, cpus, "sys", kind, speed)]]
          sprintf("%.3f (%.3f)", median(s), max(s))
        }, ""), collapse = " / ")
      }, "")
      cat(sprintf("system time of the cold calls, %s CPU, %s, median (max): %s\n", cpus,
                  paste(builds, collapse = " / "), paste(names(speeds), cells, collapse = "; ")))
    }
    for (cpus in names(cpu_counts)) {
      for (speed in names(speeds)[1:2]) {
        bound <- max(median(times[[paste("disk", kind, speed)]]), dec[[kind]][["own"]] + pass[[cpus]][[kind]])
        got <- median(times[[paste(last, cpus, kind, speed)]])
        cat(sprintf("%s %s, %s CPU: %s against max(disk, decoder alone + pass) = %.3f s: %.2fx; against %s %.2f\n",
                    kind, speed, cpus, last, bound, got / bound, first, got / median(times[[paste(first, cpus, kind, speed)]])))
        each <- times[[paste(last, cpus, kind, speed)]] /
          pmax(times[[paste("disk", kind, speed)]], times[[paste("own", kind)]] + pass[[cpus]][[kind]])
        cat(sprintf("  the same, each repetition against its own disk and decoder alone: median %.2fx (%.2f to %.2f)\n",
                    median(each), min(each), max(each)))
      }
      for (speed in c("unthrottled", "warm")) {
        cat(sprintf("%s %s, %s CPU: %s / %s = %.3f\n", kind, speed, cpus, last, first,
                    median(times[[paste(last, cpus, kind, speed)]]) / median(times[[paste(first, cpus, kind, speed)]])))
      }
    }
  }
}
tryCatch(run_all(), finally = cleanup())
