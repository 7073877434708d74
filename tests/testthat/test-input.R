# How both readers meet their input: a file opened once (pipes and FIFOs
# keep every byte), the whole-member gzip road held to zlib's outcome
# (header CRC, bytes after the last member), paths in any encoding, and a
# routine table of exactly three exports.

test_that("both readers take every byte of a FIFO, plain or gzip", {
  skip_without_fifos()
  ids <- sprintf("ENST%011d.%d", 1:20000, 1:20000 %% 9)
  text <- charToRaw(paste(ids, collapse = "\t"))
  m <- bootstrap_matrix(1000, 21, seed = 11)
  bytes <- doubles_raw(m)
  for (gz in c(FALSE, TRUE)) {
    form <- function(x) write_raw(if (gz) gzip_raw(x) else x)
    label <- if (gz) "gzip" else "plain"
    expect_identical(names_call(fifo_from(form(text))), ids, label = label)
    expect_identical(names_call(fifo_from(form(charToRaw("a\tb\tc")))), c("a", "b", "c"), label = label)
    expect_identical(boot_call(fifo_from(form(bytes)), 1000L, 21L), reference_dispersion(m), label = label)
    expect_warning(got <- boot_call(fifo_from(form(bytes[1:40])), 2L, 2L),
                   "^Additional data exists in file after expected matrix data$")
    expect_identical(got, reference_dispersion(matrix(m[1:4], 2)), label = label)
    expect_error(boot_call(fifo_from(form(bytes[1:24])), 2L, 2L),
                 "Incomplete read: expected 32 bytes, got 24", fixed = TRUE)
  }
})

test_that("zlib's reading through the package's own reads keeps gzread's outcome on every file", {
  set.seed(51)
  text <- charToRaw(strrep("ENST00000456328.2\t", 20))
  noise <- as.raw(sample(0:255, 300000, replace = TRUE))
  counts <- doubles_raw(round(rexp(200000, 1 / 20)))
  # A member written field by field: extra field, file name, comment and
  # header CRC, right or wrong.
  with_fields <- function(gz, crc_right = TRUE) {
    header <- c(gz[1:3], as.raw(0x1e), gz[5:10], as.raw(c(4, 0)), charToRaw("abcd"),
                charToRaw("name"), as.raw(0), charToRaw("comment"), as.raw(0))
    crc <- crc32(header) %% 65536
    if (!crc_right) crc <- bitwXor(crc, 1L)
    c(header, writeBin(as.integer(crc), raw(), size = 2, endian = "little"), gz[-(1:10)])
  }
  files <- list(empty = raw(0), one_magic_byte = as.raw(0x1f), one_byte = charToRaw("a"),
                magic = as.raw(c(0x1f, 0x8b)), magic_and_method = as.raw(c(0x1f, 0x8b, 8)),
                plain = text, plain_after_0x1f = c(as.raw(c(0x1f, 0)), text), plain_large = counts)
  for (kind in c("text", "noise", "counts")) {
    content <- get(kind)
    gz <- gzip_raw(content)
    n <- length(gz)
    flip <- function(at, bits = 0x10) {
      gz[at] <- xor(gz[at], as.raw(bits))
      gz
    }
    forms <- list(
      whole = gz, two_members = c(gz, gzip_raw(content[1:1000])), junk_after = c(gz, charToRaw("junk bytes")),
      byte_after = c(gz, as.raw(0x1f)), magic_after = c(gz, as.raw(c(0x1f, 0x8b))),
      header_after = c(gz, gz[1:12]), zeros_after = c(gz, raw(100)),
      cut_1 = gz[1:(n - 1)], cut_4 = gz[1:(n - 4)], cut_8 = gz[1:(n - 8)], cut_9 = gz[1:(n - 9)],
      cut_12 = gz[1:(n - 12)], cut_half = gz[1:(n %/% 2)], cut_header = gz[1:5],
      second_cut = c(gz, gzip_raw(content[1:1000])[1:30]),
      bad_crc = flip(n - 7, 1), bad_length = flip(n, 1), flipped = flip(n %/% 2),
      bad_method = { g <- gz; g[3] <- as.raw(7); g }, bad_flags = { g <- gz; g[4] <- as.raw(0xe0); g },
      empty_before = c(gzip_raw(raw(0)), gz), empty_after = c(gz, gzip_raw(raw(0))),
      fields = with_fields(gz), fields_bad_crc = with_fields(gz, FALSE))
    names(forms) <- paste(kind, names(forms))
    files <- c(files, forms)
  }
  # Large requests decoded straight into the caller's memory, small ones
  # through the output buffer, and each side of twice the input buffer.
  patterns <- list(mib = c(rep(2^20, 3), 1), names = 5 * 2^20, mixed = c(7, 300000, 13, 262144, 262143),
                   bytes = 1)
  for (name in names(files)) {
    path <- write_raw(files[[name]])
    for (buffer in c(8, 8192, 131072)) for (p in names(patterns)) {
      if (p == "bytes" && length(files[[name]]) > 20000) next
      label <- sprintf("%s, buffer %d, requests %s", name, buffer, p)
      zlib <- zlib_reads(path, buffer, patterns[[p]], TRUE)
      ours <- zlib_reads(path, buffer, patterns[[p]], FALSE)
      expect_identical(ours[c("got", "crc")], zlib[c("got", "crc")], label = label)
      # One rule more than gzread's: a member that the content ends inside is
      # "unexpected end of file" wherever the last decoding stopped.
      differ <- ours$failed != zlib$failed | ours$message != zlib$message
      cut_short <- !zlib$failed & ours$failed & ours$message == paste0(path, ": unexpected end of file")
      expect_true(all(!differ | cut_short), label = label)
      if (any(differ)) expect_false(any(zlib$failed), label = label)
    }
  }
})

test_that("a read from a slow pipe stops at an interrupt", {
  skip_without_fifos()
  chunk <- write_raw(charToRaw(strrep("ENST00000456328.2\t", 58255)))  # 1 MiB
  finished <- tempfile()
  writer <- sprintf("for i in $(seq 40); do cat '%s'; sleep 0.1; done; touch '%s'", chunk, finished)
  reads <- list(names = names_call, boot = function(path) boot_call(path, 1048576L, 40L))
  for (read in names(reads)) {
    fifo <- fifo_from(NULL, writer)
    expect_error(within_seconds(0.5, reads[[read]](fifo)), "time limit", label = read)
    # The writer needs four seconds; the call left long before it was done.
    expect_false(file.exists(finished), label = read)
  }
})

test_that("a read that waits on a stalled FIFO stops at Ctrl-C, and the session reads again at once", {
  skip_without_fifos()
  skip_without_proc()
  m <- bootstrap_matrix(200, 10, seed = 41)
  bytes <- doubles_raw(m)
  text <- charToRaw(paste(sprintf("ENST%011d.1", 1:2000), collapse = "\t"))
  # Each writer sends the first half of a file and then holds the FIFO open
  # for a minute, sending nothing.
  half <- function(x) write_raw(x[seq_len(length(x) %/% 2)])
  cases <- list(list(what = "boot", source = half(bytes)), list(what = "boot", source = half(gzip_raw(bytes))),
                list(what = "names", source = half(text)), list(what = "names", source = half(gzip_raw(text))))
  again <- list(boot = write_raw(gzip_raw(bytes)), names = write_raw(gzip_raw(text)))
  child <- run_child_r(input = list(cases = cases, again = again), quote({
    suppressMessages(library(quobrel))
    call <- function(what, path) {
      if (what == "boot") .Call("calc_boot_row_vals", path, 200L, 10L, NULL, PACKAGE = "quobrel")
      else .Call("parse_trans_names", path, PACKAGE = "quobrel")
    }
    holding <- function(path) sum(Sys.readlink(list.files("/proc/self/fd", full.names = TRUE)) == path, na.rm = TRUE)
    tasks <- function() length(list.files("/proc/self/task"))
    output <- lapply(input$cases, function(k) {
      fifo <- tempfile("fifo")
      stopifnot(system2("mkfifo", fifo) == 0)
      fifo <- normalizePath(fifo)
      pid <- tempfile()
      system2("sh", c("-c", shQuote(sprintf("(cat '%s'; exec sleep 60) > '%s' & echo $! > '%s'", k$source, fifo, pid))))
      # Ctrl-C, half a second into the read.
      system2("sh", c("-c", shQuote(sprintf("(sleep 0.5; kill -INT %d) &", Sys.getpid()))))
      threads <- tasks()
      start <- Sys.time()
      ended <- tryCatch({
        call(k$what, fifo)
        "value"
      }, interrupt = function(e) "interrupted", error = conditionMessage)
      took <- as.numeric(Sys.time() - start, units = "secs")
      left <- c(holding(fifo), tasks() - threads)
      # Read again at once, before the writer is gone.
      value <- call(k$what, input$again[[k$what]])
      tools::pskill(as.integer(readLines(pid)))
      list(ended = ended, took = took, left = left, value = value)
    })
  }))
  got <- expect_child_ok(child)
  for (i in seq_along(cases)) {
    label <- sprintf("%s from %s", cases[[i]]$what, basename(cases[[i]]$source))
    expect_identical(got[[i]]$ended, "interrupted", label = label)
    # The writer holds on for a minute; the call leaves soon after the interrupt.
    expect_lt(got[[i]]$took, 5, label = label)
    expect_identical(got[[i]]$left, c(0L, 0L), label = label)
    want <- if (cases[[i]]$what == "boot") reference_dispersion(m) else sprintf("ENST%011d.1", 1:2000)
    expect_identical(got[[i]]$value, want, label = label)
  }
})

test_that("making many names stops at an interrupt, plain or gzip", {
  text <- charToRaw(paste(sprintf("ENST%011d.1", seq_len(1e6)), collapse = "\t"))
  paths <- list(write_raw(text), write_raw(gzip_raw(text, level = 1)))
  rm(text)
  for (path in paths) {
    # Names already in R's string cache would be made too fast to stop.
    gc()
    completed <- FALSE
    expect_error(within_seconds(0.05, {
      names_call(path)
      completed <- TRUE
    }), "time limit")
    expect_false(completed)
  }
})

test_that("bytes after the last member cost nothing, however many", {
  skip_on_os(c("windows", "mac"))
  skip_without_proc()
  # A member and then zeros to 3 GiB, held sparse on disk.
  pad <- function(bytes) {
    path <- write_raw(gzip_raw(bytes))
    con <- file(path, "r+b")
    seek(con, 3 * 2^30 - 1, rw = "write")
    writeBin(as.raw(0), con)
    close(con)
    path
  }
  boot <- pad(doubles_raw(c(2, 1, 4, 1)))
  names_file <- pad(charToRaw("a\tb"))
  expect_equal(file.size(boot), 3 * 2^30)
  expect_lt(peak_growth_mb(expect_identical(boot_call(boot, 2L, 2L), c(2 / 3, 0))), 64)
  expect_lt(peak_growth_mb(expect_identical(names_call(names_file), c("a", "b"))), 64)
})

test_that("a member's header CRC is checked", {
  m <- bootstrap_matrix(300, 4, seed = 12)
  bytes <- doubles_raw(m)
  text <- charToRaw("ENST1\tENST2\tENST3")
  expect_identical(boot_call(write_raw(with_header_crc(gzip_raw(bytes))), 300L, 4L), reference_dispersion(m))
  expect_identical(names_call(write_raw(with_header_crc(gzip_raw(text)))), c("ENST1", "ENST2", "ENST3"))
  # Wrong in the first member, or in the second of two.
  for (second in c(FALSE, TRUE)) {
    bad_boot <- if (second) c(gzip_raw(bytes[1:100]), with_header_crc(gzip_raw(bytes[-(1:100)]), FALSE))
                else with_header_crc(gzip_raw(bytes), FALSE)
    bad_boot <- write_raw(bad_boot)
    expect_error(boot_call(bad_boot, 300L, 4L),
                 sprintf("Error reading from file: %s: header crc mismatch", bad_boot), fixed = TRUE)
    bad_names <- if (second) c(gzip_raw(text[1:3]), with_header_crc(gzip_raw(text[-(1:3)]), FALSE))
                 else with_header_crc(gzip_raw(text), FALSE)
    bad_names <- write_raw(bad_names)
    expect_error(names_call(bad_names), sprintf("Gzip error: %s: header crc mismatch", bad_names), fixed = TRUE)
  }
})

test_that("a path in another encoding reaches the file it names", {
  if (!isTRUE(l10n_info()[["UTF-8"]])) {
    old <- Sys.setlocale("LC_CTYPE", "C.UTF-8")
    on.exit(Sys.setlocale("LC_CTYPE", old), add = TRUE)
  }
  skip_if_not(isTRUE(l10n_info()[["UTF-8"]]), "no UTF-8 locale")
  dir <- tempfile("enc")
  dir.create(dir)
  boot <- file.path(dir, "\u00e9chantillon \u00fc.bin")
  names_file <- file.path(dir, "\u00e9chantillon \u00fc.tsv")
  writeBin(doubles_raw(c(2, 1, 4, 1)), boot)
  writeBin(charToRaw("a\tb"), names_file)
  for (to in c("UTF-8", "latin1")) {
    b <- iconv(boot, "UTF-8", to)
    n <- iconv(names_file, "UTF-8", to)
    expect_identical(boot_call(b, 2L, 2L), c(2 / 3, 0), label = to)
    expect_identical(names_call(n), c("a", "b"), label = to)
    expect_identical(calc_boot_row_vals(b, 2, 2), c(2 / 3, 0), label = to)
  }
  missing <- iconv(file.path(dir, "\u00e9t\u00e9.bin"), "UTF-8", "latin1")
  expect_error(boot_call(missing, 2L, 2L),
               sprintf("Failed to open file '%s': No such file or directory", enc2native(missing)), fixed = TRUE)
})

test_that("the shared object exports its three functions and nothing else", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "reads an ELF symbol table")
  skip_if(Sys.which("nm") == "", "no nm")
  so <- getLoadedDLLs()[["quobrel"]][["path"]]
  table <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  symbols <- vapply(strsplit(trimws(table), "[[:space:]]+"), function(f) f[length(f)], "")
  # A sanitizer build adds its own instrumentation symbols.
  symbols <- grep("^_*(asan|odr_asan|ubsan|lsan|sancov)", symbols, value = TRUE, invert = TRUE)
  expect_setequal(symbols, c("R_init_mypackage", "calc_boot_row_vals", "parse_trans_names"))
})

test_that("an error late in the first read fails it whole, as one zlib request would", {
  # The first TAB comes after 2.5 MiB, and the check value at the end is
  # wrong: zlib refuses the whole 5 MiB request, so no count of TABs is made.
  text <- c(rep(charToRaw("x"), 2.5 * 2^20), charToRaw("\tA\tB"))
  gz <- gzip_raw(text)
  n <- length(gz)
  gz[n - 7] <- xor(gz[n - 7], as.raw(0xff))
  path <- write_raw(gz)
  expect_error(names_call(path), sprintf("Gzip error: %s: incorrect data check", path), fixed = TRUE)
})

test_that("a gzip file longer than one piece of the whole-file read reads whole", {
  # Fractional doubles compress little: 18 MB of gzip, read in pieces of
  # 8 MiB.
  set.seed(15)
  m <- matrix(runif(32768 * 100), 32768, 100)
  gz <- gzip_raw(doubles_raw(m), level = 1)
  expect_gt(length(gz), 16 * 2^20)
  expect_identical(boot_call(write_raw(gz), 32768L, 100L), reference_dispersion(m))
  ids <- sprintf("%08x%08x%08x", sample.int(2^30, 6e5, TRUE), sample.int(2^30, 6e5, TRUE),
                 sample.int(2^30, 6e5, TRUE))
  names_gz <- gzip_raw(charToRaw(paste(ids, collapse = "\t")), level = 1)
  expect_gt(length(names_gz), 8 * 2^20)
  expect_identical(names_call(write_raw(names_gz)), ids)
})
