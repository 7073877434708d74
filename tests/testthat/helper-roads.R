# The forms an input file comes in, the ways a gzip member is spoilt, and the
# list of every road out of both routines; shared by the tests and by
# tools/soak.R and tools/valgrind-roads.R (which source helper-files.R first).

# Ways to spoil one gzip member's bytes.
gzip_damaged <- function(gz) {
  gz[11] <- as.raw(0x07) # first deflate block: final, of the reserved type
  gz
}
gzip_bad_crc <- function(gz) {
  n <- length(gz)
  gz[n - 7] <- xor(gz[n - 7], as.raw(0xff))
  gz
}
gzip_cut <- function(gz) gz[seq_len(length(gz) %/% 2)]
# The same member with a header CRC, right or wrong.
with_header_crc <- function(gz, right = TRUE) {
  header <- gz[1:10]
  header[4] <- as.raw(bitwOr(as.integer(header[4]), 2L))
  crc <- crc32(header) %% 65536
  if (!right) crc <- bitwXor(crc, 1L)
  c(header, writeBin(as.integer(crc), raw(), size = 2, endian = "little"), gz[-(1:10)])
}
# The member coded again: a first block whose code for literals and lengths
# is incomplete (two codes of two bits, a zero byte and the end of the
# block), which zlib refuses but a decoder that never meets the missing
# codes reads as the member's first 8 bytes, zeros; then the rest in stored
# blocks. The header and the trailer are the member's own.
gzip_incomplete_code <- function(gz) {
  content <- memDecompress(gz, "gzip")
  stopifnot(length(content) > 8, all(content[1:8] == as.raw(0)))
  bits <- integer(0)
  put <- function(value, n) bits <<- c(bits, bitwAnd(bitwShiftR(value, seq_len(n) - 1L), 1L))
  code <- function(value, n) bits <<- c(bits, bitwAnd(bitwShiftR(value, rev(seq_len(n)) - 1L), 1L))
  put(0, 1); put(2, 2)              # a dynamic block, not the last
  put(0, 5); put(0, 5); put(12, 4)  # 257 literal/length codes, one distance code, 16 code-length codes
  for (len in c(0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2)) put(len, 3)  # 0: "0", 2: "10", 18: "11"
  code(2, 2); code(3, 2); put(127, 7); code(3, 2); put(106, 7); code(2, 2)  # lengths 2, 255 zeros, 2
  code(0, 1)                        # no distance code
  for (i in 1:8) code(0, 2)         # eight zero bytes
  code(1, 2)                        # the end of the block
  rest <- content[-(1:8)]
  starts <- seq(1, length(rest), by = 65535)
  out <- vector("list", 2 * length(starts))
  for (k in seq_along(starts)) {
    piece <- rest[starts[[k]]:min(length(rest), starts[[k]] + 65534)]
    put(as.integer(k == length(starts)), 1); put(0, 2)  # a stored block
    bits <- c(bits, integer((8 - length(bits) %% 8) %% 8))
    n <- length(piece)
    out[[2 * k - 1]] <- c(packBits(bits, "raw"), as.raw(c(n %% 256, n %/% 256, (65535 - n) %% 256, (65535 - n) %/% 256)))
    out[[2 * k]] <- piece
    bits <- integer(0)
  }
  c(gz[1:10], unlist(out), utils::tail(gz, 8))
}
gzip_no_trailer <- function(gz) gz[seq_len(length(gz) - 8)]
gzip_header_only <- function(gz) gz[1:10]
# Another member begun after this one, its writer stopped 9 bytes into it.
gzip_cut_start_after <- function(gz) c(gz, gzip_raw(as.raw(1))[1:9])

# Odd byte offsets at the given shares of n bytes (n at most).
odd_offsets <- function(n, shares) pmin(n, floor(n * shares) %/% 2 * 2 + 1)

# Splits bytes at the offsets (taken in order, at most the length) and gzips
# each piece as its own member. Returns the members, with the content length
# of each as attribute "sizes".
gzip_members <- function(bytes, offsets, level = 6) {
  offsets <- sort(pmin(offsets, length(bytes)))
  ends <- c(offsets, length(bytes))
  starts <- c(0, offsets)
  piece <- function(a, b) if (b > a) bytes[(a + 1):b] else raw(0)
  pieces <- if (length(offsets)) Map(piece, starts, ends) else list(bytes)
  structure(lapply(pieces, gzip_raw, level = level), sizes = lengths(pieces))
}

# A content in every form, not yet on disk: plain bytes, one gzip member, and
# (for each of `splits`) 2 and 3 members split at odd offsets; the 3-member
# split cuts 13 bytes in, inside the first double.
content_forms <- function(bytes, level = 6, splits = 2:3) {
  n <- length(bytes)
  offsets <- list(`2` = odd_offsets(n, 1 / 3), `3` = c(13, odd_offsets(n, 2 / 3)))
  forms <- list(plain = bytes, gzip = gzip_members(bytes, integer(0), level))
  for (k in splits) forms[[paste0("gzip_", k)]] <- gzip_members(bytes, offsets[[as.character(k)]], level)
  forms
}

# Writes a content (bytes, or the result of content_forms()) in each form and
# returns a named list of list(path, kept). With `spoil`, only the gzip forms
# are written, the first or last member passed through spoil(); `kept` is
# then the content held by the members before that one.
input_forms <- function(content, spoil = NULL, member = c("last", "first")) {
  member <- match.arg(member)
  if (is.raw(content)) content <- content_forms(content)
  forms <- list()
  if (is.null(spoil)) forms$plain <- list(path = write_raw(content$plain), kept = 0)
  for (form in setdiff(names(content), "plain")) {
    members <- content[[form]]
    k <- if (member == "last") length(members) else 1L
    if (!is.null(spoil)) members[[k]] <- spoil(members[[k]])
    forms[[form]] <- list(path = write_raw(unlist(members)),
                          kept = sum(attr(content[[form]], "sizes")[seq_len(k - 1)]))
  }
  forms
}

input_paths <- function(content, ...) lapply(input_forms(content, ...), `[[`, "path")

# Every road out of both routines, on small files in the session's temporary
# directory: each a call and how it ends ("value", "warning" or "error"), with
# the start of its message.
reader_roads <- function() {
  m <- bootstrap_matrix(300, 10, seed = 9)
  bytes <- doubles_raw(m)
  boot <- input_paths(bytes)
  short <- write_raw(bytes[1:100])
  spoilt <- function(spoil) input_paths(bytes, spoil)$gzip_2
  surplus <- write_raw(c(bytes, as.raw(1)))
  text <- charToRaw(paste(sprintf("ENST%011d.1", 1:2000), collapse = "\t"))
  names <- input_paths(text)
  names_spoilt <- function(spoil) input_paths(text, spoil)$gzip_2
  missing <- file.path(tempdir(), "missing")

  road <- function(call, ends = "error", message = NULL) list(call = call, ends = ends, message = message)
  reads <- function(path, n_trans = 300L, n_boot = 10L) function() boot_call(path, n_trans, n_boot)
  reads_names <- function(path) function() names_call(path)
  with_warn2 <- function(code) {
    old <- options(warn = 2)
    on.exit(options(old))
    code
  }
  roads <- list(
    boot_short = road(reads(short), "error", "Incomplete read: expected 24000 bytes, got 100"),
    boot_cut = road(reads(spoilt(gzip_cut)), "error", "Incomplete read: expected 24000 bytes, got"),
    boot_damaged = road(reads(spoilt(gzip_damaged)), "error", "Error reading from file:"),
    boot_bad_crc = road(reads(spoilt(gzip_bad_crc)), "error", "Error reading from file:"),
    boot_missing = road(reads(missing), "error", "Failed to open file"),
    boot_n_trans = road(reads(boot$plain, 1L), "error", "Invalid number of transcripts"),
    boot_n_boot = road(reads(boot$plain, 300L, 0L), "error", "Invalid number of bootstraps"),
    boot_overflow = road(reads(boot$plain, .Machine$integer.max, .Machine$integer.max),
                         "error", "Memory size overflow"),
    boot_path_type = road(reads(character(0)), "error", "Filename must be a single character string"),
    boot_n_trans_type = road(reads(boot$plain, 300, 10L), "error", "n_trans must be a single integer"),
    boot_n_boot_type = road(reads(boot$plain, 300L, 10), "error", "n_boot must be a single integer"),
    # The matrix vector cannot be allocated while the stream is open.
    boot_no_memory = road(reads(short, 1024L, .Machine$integer.max), "error", "cannot allocate"),
    boot_surplus = road(reads(surplus), "warning", "Additional data exists in file after expected matrix data"),
    # The surplus warning turned into an error.
    boot_surplus_error = road(function() with_warn2(reads(surplus)()), "error", "(converted from warning) Additional data"),
    names_short_matrix = road(reads_names(short), "error", "No tabs found in the file"),
    names_cut = road(reads_names(names_spoilt(gzip_cut)), "error", "Gzip error:"),
    names_damaged = road(reads_names(names_spoilt(gzip_damaged)), "error", "Gzip error:"),
    names_no_tab = road(reads_names(write_raw(charToRaw("abc"))), "error", "No tabs found in the file"),
    names_empty = road(reads_names(write_raw(raw(0))), "error", "Empty file"),
    names_nul = road(reads_names(write_raw(as.raw(c(0x61, 0x09, 0x00)))), "error", "Embedded NUL byte"),
    names_missing = road(reads_names(missing), "error", "Failed to open file"),
    names_path_type = road(reads_names(1), "error", "Filename must be a single character string")
  )
  for (form in names(boot)) roads[[paste0("boot_", form)]] <- road(reads(boot[[form]]), "value")
  for (form in names(names)) roads[[paste0("names_", form)]] <- road(reads_names(names[[form]]), "value")
  roads
}

# NULL when the road ends as it should, else what happened instead. A road
# meant to end in an error is run without a warning handler, so that a
# warning R turns into an error (options(warn = 2)) reaches it as one.
road_mismatch <- function(road) {
  as_error <- function(e) list(ends = "error", message = conditionMessage(e))
  run <- function() {
    road$call()
    list(ends = "value", message = NULL)
  }
  got <- if (identical(road$ends, "error")) {
    tryCatch(run(), error = as_error)
  } else {
    tryCatch(run(), warning = function(w) list(ends = "warning", message = conditionMessage(w)),
             error = as_error)
  }
  if (identical(got$ends, road$ends) &&
      (is.null(road$message) || startsWith(got$message, road$message))) return(NULL)
  sprintf("ended in %s '%s', not %s '%s'", got$ends, paste(got$message, collapse = ""),
          road$ends, paste(road$message, collapse = ""))
}

# Runs a road for its effects only: no error stops it, no warning is shown.
run_road <- function(road) {
  if (identical(road$ends, "warning")) {
    try(suppressWarnings(road$call()), silent = TRUE)
  } else {
    try(road$call(), silent = TRUE)
  }
  invisible()
}

# What a call gave: its value (NULL after an error), its warnings and its
# error (NULL when none); as messages, or with `conditions` as the condition
# objects themselves.
outcome_of <- function(code, conditions = FALSE) {
  warnings <- list()
  error <- NULL
  value <- withCallingHandlers(
    tryCatch(code, error = function(e) {
      error <<- e
      NULL
    }),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  if (conditions) return(list(value = value, error = error, warnings = warnings))
  list(value = value, warnings = vapply(warnings, conditionMessage, ""),
       error = if (!is.null(error)) conditionMessage(error))
}

# expect_identical() for long vectors: a difference is told by its first
# index and the two values there, never by printing the vectors.
expect_same <- function(got, want, info = NULL) {
  if (identical(got, want)) return(succeed())
  at <- if (is.atomic(got) && is.atomic(want) && length(got) == length(want) && typeof(got) == typeof(want)) {
    Position(isFALSE, Map(identical, as.list(got), as.list(want)))
  }
  what <- if (is.null(at) || is.na(at)) {
    sprintf("a %s of length %d, not a %s of length %d (or their attributes differ)",
            typeof(got), length(got), typeof(want), length(want))
  } else {
    sprintf("element %d is %s, not %s", at, encodeString(format(got[[at]]), quote = "'"),
            encodeString(format(want[[at]]), quote = "'"))
  }
  fail(paste0(if (!is.null(info)) paste0(info, ": "), what))
}

# Each form's outcome against the one wanted, form by form: `call(path)`'s
# value, warnings and error. In `error`, {path} stands for the form's path
# and {kept} for the content of the members before a spoilt one; with
# `regex`, the error is a pattern.
expect_forms <- function(label, forms, call, value = NULL, warnings = character(0), error = NULL,
                         regex = FALSE) {
  for (form in names(forms)) {
    info <- paste(label, "/", form)
    path <- forms[[form]]$path
    got <- outcome_of(call(path))
    expect_same(got$value, value, info = info)
    expect_identical(got$warnings, warnings, info = info)
    if (is.null(error)) {
      expect_null(got$error, info = info)
      next
    }
    want <- gsub("{kept}", forms[[form]]$kept, gsub("{path}", path, error, fixed = TRUE), fixed = TRUE)
    if (regex) expect_match(got$error %||% "no error", want, info = info) else expect_identical(got$error, want, info = info)
  }
}

# A content read as a matrix of the given dimensions, from each form of the
# file (plain, one gzip member, 2 and 3 members split at odd offsets), or
# with `spoil`, only the gzip forms with one member spoilt. The outcome is a
# value (the reference dispersion of the first n_trans x n_boot doubles), a
# value with the surplus warning, or an error. In a message, {path} stands
# for the file's path and {kept} for the content of the members before the
# spoilt one; `regex` marks a message that is a pattern. check_boot_case()
# reads each form with call(path, n_trans, n_boot), boot_call() or another.
boot_case <- function(label, content, n_trans, n_boot, ends = "value", message = NULL,
                      spoil = NULL, member = "last", regex = FALSE) {
  list(label = label, content = content, n_trans = as.integer(n_trans), n_boot = as.integer(n_boot),
       ends = ends, message = message, spoil = spoil, member = member, regex = regex)
}

check_boot_case <- function(case, forms, call = boot_call) {
  need <- 8 * case$n_trans * case$n_boot
  want <- NULL
  if (case$ends != "error") {
    x <- readBin(case$content[seq_len(need)], "double", n = need / 8, size = 8, endian = "little")
    want <- reference_dispersion(matrix(x, case$n_trans, case$n_boot))
  }
  surplus <- "Additional data exists in file after expected matrix data"
  expect_forms(case$label, forms, function(path) call(path, case$n_trans, case$n_boot),
               value = want, warnings = if (case$ends == "warning") surplus else character(0),
               error = case$message, regex = case$regex)
}

`%||%` <- function(a, b) if (is.null(a)) b else a
