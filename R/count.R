# ---- Finding the count: a sample's matrix read as the replicates it holds ---

# Reads sample i's matrix: its values, or the quobrel_read_error it failed
# with, returned rather than raised so that one sample never stops the
# others. n_boot[[i]] is NA when the count is to be found from the file.
read_sample <- function(i, boot_file, n_trans, n_boot, label, threads = read_threads()) {
  path <- boot_file[[i]]
  sample <- label[[i]]
  tryCatch(
    if (is.na(n_boot[[i]])) read_found(path, n_trans, sample, threads)
    else read_counted(path, n_trans, n_boot[[i]], sample, threads),
    quobrel_read_error = function(e) e,
    error = function(e) read_error(path, sample, conditionMessage(e), conditionMessage(e))
  )
}

surplus_message <- "Additional data exists in file after expected matrix data"

# Evaluates a reader's call with R's limit on an error's length at its
# most (8170 bytes, not 1000): the reader's message names the path before
# the system's reason, and a long path would leave no room for the reason.
whole_message <- function(expr) {
  old <- options(warning.length = 8170L)
  on.exit(options(old))
  expr
}

# One read of the matrix as n_boot replicates: list(values), or how the
# content's length differs (surplus, or short with the bytes the reader got,
# which are then all the content there is); any other error of the reader is
# raised as the sample's. The surplus warning is taken before options(warn)
# can turn it into an error. `threads` is the most the read may run on.
try_read <- function(path, n_trans, n_boot, sample, threads) {
  r <- tryCatch(
    list(values = whole_message(read_matrix(path, as.integer(n_trans), as.integer(n_boot), threads))),
    warning = function(w) {
      msg <- conditionMessage(w)
      if (identical(msg, surplus_message)) list(surplus = TRUE, reader_message = msg)
      else list(error = msg)
    },
    error = function(e) {
      msg <- conditionMessage(e)
      got <- regmatches(msg, regexec("^Incomplete read: expected [0-9]+ bytes, got ([0-9]+)$", msg))[[1]]
      if (length(got)) list(short = as.numeric(got[[2]]), reader_message = msg)
      else list(error = msg)
    }
  )
  if (!is.null(r$error)) stop(read_error(path, sample, reader_detail(path, r$error), r$error))
  r
}

# A sample's values with the number of replicates they were read as, which
# the result keeps as its attribute "n_boot".
with_count <- function(values, n_boot) {
  attr(values, "n_boot") <- as.integer(n_boot)
  values
}

# The values of a file read as n_boot replicates, as the user gave them.
read_counted <- function(path, n_trans, n_boot, sample, threads) {
  r <- try_read(path, n_trans, n_boot, sample, threads)
  if (!is.null(r$values)) return(with_count(r$values, n_boot))
  # A plain file's size tells how much more it holds; a gzip file's length
  # is not decoded just to say so.
  if (isTRUE(r$surplus)) {
    stop(length_error(path, sample, n_trans, plain_size(path), n_boot, r$reader_message))
  }
  stop(content_error(path, sample, n_trans, r$short, n_boot, r$reader_message))
}

# The values of a file read as the replicates it holds. The count comes from
# the size of a plain file, and from the trailer of a gzip file (its last
# member's length, modulo 4 GiB), which the read confirms: it neither stops
# short nor finds more. Otherwise the content is counted by decoding it here
# with R's gzfile(), and the read then checks that count as well. R and zlib
# agree on several members and on bytes after the last member (both drop
# bytes that do not start another member), but R's decoder does not check a
# member's length field (the read then refuses the file in zlib's words).
# Where R's decoder complains, the reader counts the content and is asked
# for exactly that: a member cut short, before or in its trailer, then fails
# in the reader's words, as it does when the count is given. Wherever else
# they might differ, the read finds more or less than R counted, and the
# count is asked for.
read_found <- function(path, n_trans, sample, threads) {
  info <- file_probe(path)
  head <- if (!is.na(info$size) && !info$isdir && info$size > 0) file_ends(path, info$size)
  if (is.null(head)) {
    # A pipe shows no size, and opening it here would take its first bytes
    # from the reader (or wait for a writer); an empty file is read, which
    # says it is empty.
    if (isTRUE(info$size == 0 && !info$isdir)) {
      if (is_pipe(path)) stop(no_count(path, sample, "a pipe or a device, which shows no size"))
      r <- try_read(path, n_trans, 2L, sample, threads)
      if (isTRUE(r$short == 0)) stop(read_error(path, sample, "the file is empty (0 bytes)", NA_character_))
      stop(no_count(path, sample, "a device, which shows no size"))
    }
    # Missing, a directory, not readable: the reader says why.
    try_read(path, n_trans, 2L, sample, threads)
    stop(no_count(path, sample, "the file"))
  }
  per <- 8 * n_trans
  if (!head$gzip) return(read_confirmed(path, n_trans, info$size, sample, threads))
  guess <- head$length
  # A deflate stream gives at most 1032 bytes a byte: a longer "length" is
  # not a trailer, and a matrix of its size is not asked for.
  if (!is.na(guess) && guess %% per == 0 && guess >= 2 * per && guess <= 1032 * info$size) {
    r <- try_read(path, n_trans, guess / per, sample, threads)
    if (!is.null(r$values)) return(with_count(r$values, guess / per))
    # Short: the reader got all the content there is.
    if (!is.null(r$short)) return(read_confirmed(path, n_trans, r$short, sample, threads, r$reader_message, TRUE))
  }
  counted <- decoded_size(path)
  if (!is.null(counted$why)) {
    # R's decoder complains of damage, or of a stream that stops before its
    # end, whose content the reader then counts exactly; where the reader
    # fails too (damage, an I/O error), its words and the system's reason
    # are the sample's.
    held <- held_by_reader(path, n_trans, counted$bytes, sample, threads)
    if (is.na(held)) stop(no_count(path, sample, sprintf("the file (decoding it gave \"%s\")", counted$why)))
    # The reader is asked for the content it holds, and then counts it.
    return(read_confirmed(path, n_trans, held, sample, threads, gzip = TRUE))
  }
  read_confirmed(path, n_trans, counted$bytes, sample, threads, gzip = TRUE)
}

# The values of a file whose content is `bytes` long, read as the
# replicates that makes; reader_message is what told the length, if the
# reader did. The reader asked for a gzip file's content (or all but its
# last few bytes, when it is not whole replicates) reads on to the end of
# the member it ends in: a member cut short, before or in its trailer,
# fails in the reader's words, as when the count is given.
read_confirmed <- function(path, n_trans, bytes, sample, threads, reader_message = NA_character_,
                           gzip = FALSE) {
  per <- 8 * n_trans
  if (bytes %% per != 0 || bytes < 2 * per) {
    if (gzip) read_upto(path, bytes, sample, threads)
    stop(content_error(path, sample, n_trans, bytes, NULL, reader_message))
  }
  if (bytes / per > .Machine$integer.max) {
    stop(read_error(path, sample, sprintf(
      "the file holds %s of %s transcripts, more than the %s one read can take",
      replicates(bytes / per), fmt(n_trans), fmt(.Machine$integer.max)), reader_message))
  }
  r <- try_read(path, n_trans, bytes / per, sample, threads)
  if (!is.null(r$values)) return(with_count(r$values, bytes / per))
  stop(no_count(path, sample, sprintf("the file (it seemed to hold %s bytes; the read found %s)",
                                      fmt(bytes), if (isTRUE(r$surplus)) "more" else fmt(r$short)),
                r$reader_message))
}

# The content length of a gzip file as the reader finds it, asked for more
# than R's decoder counted before it complained (at most one piece of its
# count more); NA when the reader finds no shortfall. The reader's own
# errors are the sample's.
held_by_reader <- function(path, n_trans, counted, sample, threads) {
  per <- 8 * n_trans
  k <- (counted + decode_piece) %/% per + 1
  if (k > .Machine$integer.max) return(NA_real_)
  r <- try_read(path, n_trans, k, sample, threads)
  if (is.null(r$short)) NA_real_ else r$short
}

# Whether a gzip file's stream stops inside a member rather than at the end
# of one, given the `bytes` of content it decodes to: the reader asked for
# that content, or all but its last few bytes, reads on to the end of the
# member they end in, and fails it where it is cut short. FALSE when it
# cannot be told.
gzip_cut_short <- function(path, bytes) {
  size <- file_probe(path)$size
  ends <- if (isTRUE(size > 0)) file_ends(path, size)
  if (is.null(ends) || !ends$gzip) return(FALSE)
  if (isTRUE(ends$length == bytes %% 2^32)) return(FALSE)
  r <- tryCatch(read_upto(path, bytes, NA_character_, NA_integer_), quobrel_read_error = function(e) e)
  inherits(r, "quobrel_read_error") && !is.na(r$reader_message) &&
    identical(reader_detail(path, r$reader_message), "Error reading from file: unexpected end of file")
}

# Reads the most whole values of a file's content that `bytes` holds, as
# replicates of the fewest transcripts (2 or more) one read can take, so
# that the values kept are few: the byte after them is in the content's
# last value pair at the latest, and the reader checks the member that
# holds it to its end. TRUE when they are all the file holds, NA when the
# file holds more or `bytes` holds too few. The reader's errors are raised
# as the sample's.
read_upto <- function(path, bytes, sample, threads) {
  n_trans <- max(2, ceiling(bytes / 8 / .Machine$integer.max))
  n_boot <- bytes %/% (8 * n_trans)
  if (n_boot < 1) return(NA)
  r <- try_read(path, n_trans, n_boot, sample, threads)
  if (!is.null(r$values)) TRUE else NA
}

# Whether a regular file starts like gzip, and the length its last 4 bytes
# give as a gzip trailer (NA when there are not that many). NULL when R
# cannot open it.
file_ends <- function(path, size) {
  con <- tryCatch(suppressWarnings(file(path, "rb", raw = TRUE)), error = function(e) NULL)
  if (is.null(con)) return(NULL)
  on.exit(close(con))
  magic <- readBin(con, "raw", 2L)
  gzip <- identical(magic, as.raw(c(0x1f, 0x8b)))
  len <- NA_real_
  if (gzip && size >= 6) {
    seek(con, size - 4)
    trailer <- readBin(con, "raw", 4L)
    if (length(trailer) == 4L) len <- sum(as.numeric(trailer) * 256^(0:3))
  }
  list(gzip = gzip, length = len)
}

# What R's file functions tell of `paths`: their size and whether each is a
# directory, as file.info() gives them, without its warnings. R cuts a path
# it expands to its limit of 4096 bytes (with a warning) and would then look
# at another file: a path that long shows nothing here, and is left to the
# reader, which passes it to the system whole and says why it fails.
file_probe <- function(paths) {
  home <- if (any(startsWith(paths, "~"))) nchar(Sys.getenv("HOME"), type = "bytes") else 0L
  whole <- nchar(paths, type = "bytes") + ifelse(startsWith(paths, "~"), home, 0L) < 4095L
  info <- data.frame(size = rep(NA_real_, length(paths)), isdir = NA)
  if (any(whole)) info[whole, ] <- suppressWarnings(file.info(paths[whole], extra_cols = FALSE))[c("size", "isdir")]
  info
}

# Whether a path that shows no size is a pipe (a FIFO, or a process's pipe
# as /dev/fd/N names it). R's fifo() opened to write without waiting
# refuses anything else before opening it ("exists but is not a fifo"), and
# a pipe that no one reads refuses to open ("not ready"): no byte is taken
# or written either way, and no other process is started. Only a pipe that
# some process reads opens, and is closed again at once.
is_pipe <- function(path) {
  # No file system entry is a pipe on Windows.
  if (.Platform$OS.type == "windows") return(FALSE)
  not_fifo <- gettextf("'%s' exists but is not a fifo", path, domain = "R")
  said <- character()
  con <- tryCatch(withCallingHandlers(fifo(path, "wb", blocking = FALSE), warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) NULL)
  if (!is.null(con)) close(con)
  !not_fifo %in% said
}

# The size of a regular plain file, NA for a gzip file or one that shows
# no size.
plain_size <- function(path) {
  size <- file_probe(path)$size
  if (is.na(size) || size == 0) return(NA_real_)
  ends <- file_ends(path, size)
  if (is.null(ends) || ends$gzip) NA_real_ else size
}

decode_piece <- 4194304L

# The content length of a gzip file, decoded here in pieces and counted;
# `why` is R's reason when its decoder complains, and `bytes` then what it
# counted before.
decoded_size <- function(path) {
  why <- NULL
  total <- 0
  count <- function() {
    con <- gzfile(path, "rb")
    on.exit(close(con))
    repeat {
      piece <- readBin(con, "raw", decode_piece)
      if (!length(piece)) return(invisible())
      total <<- total + length(piece)
      # A piece is garbage once counted. Left to R's collector, the pieces
      # of a large content pile up, and the memory they held stays with the
      # process while the matrix is read; a collection of the young ones
      # after each hands it back for the next.
      piece <- NULL
      gc(verbose = FALSE, full = FALSE)
    }
  }
  tryCatch(withCallingHandlers(count(), warning = function(w) {
    if (is.null(why)) why <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }), error = function(e) {
    if (is.null(why)) why <<- conditionMessage(e)
  })
  list(bytes = total, why = why)
}
