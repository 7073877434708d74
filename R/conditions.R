# ---- Conditions -------------------------------------------------------------

fmt <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

replicates <- function(k) if (k == 1) "1 replicate" else paste(fmt(k), "replicates")

where <- function(path, sample) {
  if (is.na(sample)) sprintf("'%s'", path) else sprintf("'%s' (sample '%s')", path, sample)
}

# A sample that cannot be read: `kind` says which of its files failed,
# "replicate" (its matrix) or "names".
read_error <- function(path, sample, detail, reader_message, kind = "replicate") {
  structure(
    class = c("quobrel_read_error", "quobrel_error", "error", "condition"),
    list(message = sprintf("Reading %s: %s", where(path, sample), detail), call = NULL,
         path = path, sample = sample, reader_message = reader_message, kind = kind)
  )
}

# The same error for another sample of the same file.
relabel <- function(e, sample) {
  if (identical(e$sample, sample)) return(e)
  lead <- sprintf("Reading %s: ", where(e$path, e$sample))
  e$message <- paste0(sprintf("Reading %s: ", where(e$path, sample)),
                      substring(conditionMessage(e), nchar(lead) + 1L))
  e$sample <- sample
  e
}

# A sample whose names file (`path`) gives the names `b`, not the rows'
# names `a`, which were read from `rows_path`: both files and the first
# difference.
names_differ <- function(path, sample, b, a, rows_path) {
  k <- min(length(a), length(b))
  diff <- which(a[seq_len(k)] != b[seq_len(k)])
  first <- if (length(diff)) {
    sprintf("transcript %s is '%s' here and '%s' there", fmt(diff[[1]]), b[[diff[[1]]]], a[[diff[[1]]]])
  }
  counts <- if (length(a) != length(b)) {
    sprintf("%s names here and %s there%s", fmt(length(b)), fmt(length(a)),
            if (is.null(first)) sprintf(", the first %s the same", fmt(k)) else "")
  }
  detail <- sprintf("its transcript names are not those of the rows, read from '%s': %s",
                    rows_path, paste(c(counts, first), collapse = "; "))
  e <- read_error(path, sample, detail, NA_character_, kind = "names")
  e$rows_path <- rows_path
  class(e) <- c("quobrel_names_mismatch", class(e))
  e
}

# A file that is not n_boot replicates (NULL: any whole number of at least
# 2) of n_trans transcripts, in those terms; `bytes` is the content's
# length, NA when only "more" is known.
length_error <- function(path, sample, n_trans, bytes, n_boot, reader_message) {
  per <- 8 * n_trans
  of <- sprintf("of %s transcripts", fmt(n_trans))
  detail <- if (is.na(bytes)) {
    sprintf("the file holds more than %s %s", replicates(n_boot), of)
  } else if (bytes %% per != 0) {
    sprintf("the file holds %s bytes, not a whole number of replicates %s (%s bytes each)",
            fmt(bytes), of, fmt(per))
  } else if (!is.null(n_boot)) {
    sprintf("the file holds %s %s, not %s", replicates(bytes / per), of, fmt(n_boot))
  } else {
    sprintf("the file holds %s %s; at least 2 are needed", replicates(bytes / per), of)
  }
  read_error(path, sample, detail, reader_message)
}

# A read that got `bytes` of content, not n_boot replicates (NULL: not a
# whole number of at least 2): an empty file, a gzip stream cut short, or a
# whole content of that length, in those terms.
content_error <- function(path, sample, n_trans, bytes, n_boot, reader_message) {
  # Whatever the file is, the read found nothing in it.
  if (bytes == 0 && isTRUE(file.size(path) == 0)) {
    return(read_error(path, sample, "the file is empty (0 bytes)", reader_message))
  }
  if (gzip_cut_short(path, bytes)) return(cut_error(path, sample, n_trans, bytes, n_boot, reader_message))
  length_error(path, sample, n_trans, bytes, n_boot, reader_message)
}

cut_error <- function(path, sample, n_trans, bytes, n_boot, reader_message) {
  per <- 8 * n_trans
  rest <- bytes %% per
  detail <- sprintf(paste("the file is cut short: its gzip stream stops before its end,",
                          "after %s bytes of content, %s of %s transcripts (%s bytes each)%s%s"),
                    fmt(bytes), replicates(bytes %/% per), fmt(n_trans), fmt(per),
                    if (rest > 0) sprintf(" and %s bytes", fmt(rest)) else "",
                    if (is.null(n_boot)) "" else sprintf("; 'n_boot' is %s", fmt(n_boot)))
  read_error(path, sample, detail, reader_message)
}

# A reader's message as a sample's error says it: the path, which the error
# names already, is not repeated (a file that changed while it was read is
# "the file"), and a file that cannot be opened says why.
reader_detail <- function(path, msg) {
  opened <- sprintf("Failed to open file '%s': ", path)
  if (startsWith(msg, opened)) return(paste0("cannot open the file: ", substring(msg, nchar(opened) + 1L)))
  if (identical(msg, sprintf("Failed to open file: %s", path))) {
    # The names reader does not say why; the replicate reader does.
    why <- tryCatch({
      calc_boot_row_vals(path, 2L, 2L)
      NULL
    }, error = function(e) reader_detail(path, conditionMessage(e)), warning = function(w) NULL)
    return(if (!is.null(why) && startsWith(why, "cannot open the file")) why else "cannot open the file")
  }
  changed <- sprintf("File '%s' ", path)
  if (startsWith(msg, changed)) {
    rest <- substring(msg, nchar(changed) + 1L)
    if (grepl("^(was cut|grew) while it was read", rest)) return(paste("the file", rest))
  }
  for (lead in c("Error reading from file: ", "Gzip error: ")) {
    if (startsWith(msg, paste0(lead, path, ": "))) {
      return(paste0(lead, substring(msg, nchar(lead) + nchar(path) + 3L)))
    }
  }
  msg
}

# A names reader's message as the error of the samples that use it, with a
# hint when the file looks like a replicate file: a NUL byte, and no TAB
# before it, in its first bytes.
names_detail <- function(path, msg) {
  detail <- reader_detail(path, msg)
  if (!grepl("^(Embedded NUL byte|No tabs found)", msg) || !isTRUE(file.size(path) > 0)) return(detail)
  first <- tryCatch(suppressWarnings({
    con <- gzfile(path, "rb")
    on.exit(close(con))
    readBin(con, "raw", 4096L)
  }), error = function(e) raw(0))
  nul <- match(as.raw(0), first)
  tab <- match(as.raw(9), first)
  if (is.na(nul) || isTRUE(tab < nul)) return(detail)
  paste0(detail, "; it looks like a replicate file (NUL bytes, no TAB): were the replicate",
         " and names files swapped?")
}

no_count <- function(path, sample, from, reader_message = NA_character_) {
  read_error(path, sample, sprintf("the number of replicates cannot be found from %s: give 'n_boot'", from),
             reader_message)
}

# The failed samples of a study: their names, the file that failed (the
# matrix, the names file, or for a lost worker the matrix it held), what
# failed ("replicate", "names" or "worker") and the messages.
failure_table <- function(failed) {
  data.frame(
    sample = vapply(failed, function(e) e$sample, character(1)),
    path = vapply(failed, function(e) e$path, character(1)),
    kind = vapply(failed, function(e) if (is.null(e$kind)) "replicate" else e$kind, character(1)),
    message = vapply(failed, conditionMessage, character(1)),
    stringsAsFactors = FALSE
  )
}

# Signals the failures of a study, once every sample has been tried: an
# error, or a warning after which the matrix is returned.
study_failed <- function(failures, values, on_error) {
  shown <- utils::head(failures, 3L)
  more <- nrow(failures) - nrow(shown)
  msg <- sprintf("%d of %d samples failed: %s%s", nrow(failures), ncol(values),
                 paste(sprintf("'%s': %s", shown$sample, shown$message), collapse = "; "),
                 if (more > 0L) sprintf("; and %d more", more) else "")
  kind <- if (on_error == "stop") "error" else "warning"
  cond <- structure(
    class = c(paste0("quobrel_study_", kind), paste0("quobrel_", kind), kind, "condition"),
    list(message = msg, call = NULL, failures = failures, result = values)
  )
  if (on_error == "stop") stop(cond)
  warning(cond)
}

