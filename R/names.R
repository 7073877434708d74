# ---- The names: the rows of the result ------------------------------------
#
# The names files are read in the main session before any matrix is read or
# sent out, so that a sample whose names fail costs no read and no job.

# The transcript names of the result's rows, the names file they were read
# from, and for each sample NULL or the condition it fails with: its names
# file cannot be read, or gives other names than the rows. The rows are the
# names most samples give; of names given by as many samples, those of the
# first. Each distinct names file is parsed once: a path named by several
# samples once, and regular files with the same bytes (the same size, then
# the same checksum, taken before any parse) once between them. A file that
# shows no size (a pipe, a device) is parsed once for each path that names
# it, never read to be compared, since that would take its content. With no
# names file that reads, the first one's error is raised.
study_names <- function(names_file, labels) {
  files <- which(!duplicated(names_file))
  paths <- names_file[files]
  of_sample <- match(names_file, paths)
  # Which distinct file stands for each: the first of the same bytes.
  same <- seq_along(paths)
  info <- file_probe(paths)
  sized <- which(!is.na(info$size) & info$size > 0 & !info$isdir)
  twins <- sized[info$size[sized] %in% info$size[sized][duplicated(info$size[sized])]]
  if (length(twins)) {
    sums <- unname(suppressWarnings(tools::md5sum(paths[twins])))
    known <- !is.na(sums)
    same[twins[known]] <- twins[known][match(sums[known], sums[known])]
  }
  got <- vector("list", length(paths))
  for (j in which(same == seq_along(paths))) {
    got[j] <- list(read_names(paths[[j]], labels[[files[[j]]]]))
  }
  got <- got[same]

  # The distinct names given, and how many samples give each; a plain file
  # and its gzip form give the same names.
  readable <- which(vapply(got, is.character, logical(1)))
  if (!length(readable)) stop(relabel(got[[1]], labels[[1]]))
  kinds <- list()
  kind <- rep(NA_integer_, length(paths))
  for (j in readable) {
    if (same[[j]] != j) {
      kind[[j]] <- kind[[same[[j]]]]
      next
    }
    k <- Position(function(x) identical(x, got[[j]]), kinds)
    if (is.na(k)) {
      kinds[[length(kinds) + 1L]] <- got[[j]]
      k <- length(kinds)
    }
    kind[[j]] <- k
  }
  by_sample <- kind[of_sample]
  tally <- tabulate(by_sample[!is.na(by_sample)], nbins = length(kinds))
  # which.max() takes the first of a tie; the kinds are numbered in the
  # order of the samples that first give them.
  rows <- which.max(tally)
  rows_file <- match(rows, kind)

  failed <- lapply(seq_along(names_file), function(i) {
    j <- of_sample[[i]]
    if (inherits(got[[j]], "condition")) return(relabel(got[[j]], labels[[i]]))
    if (kind[[j]] != rows) {
      return(names_differ(paths[[j]], labels[[i]], got[[j]], kinds[[rows]], paths[[rows_file]]))
    }
    NULL
  })
  list(trans = kinds[[rows]], path = paths[[rows_file]], failed = failed)
}

# The names in one names file, or the quobrel_read_error it fails with.
read_names <- function(path, sample) {
  trans <- tryCatch(whole_message(parse_trans_names(path)), error = function(e) {
    msg <- conditionMessage(e)
    read_error(path, sample, names_detail(path, msg), msg, kind = "names")
  })
  if (!is.character(trans)) return(trans)
  if (length(trans) < 2L) {
    # The reader's own words for the count it would refuse.
    msg <- sprintf("Invalid number of transcripts: n_trans=%d", length(trans))
    return(read_error(path, sample, msg, msg, kind = "names"))
  }
  warn_line_breaks(trans, path, sample)
  trans
}

# Warns when names hold line breaks: a table given as the names file reads
# as a few names with whole lines inside.
warn_line_breaks <- function(trans, path, sample) {
  bad <- sum(grepl("[\r\n]", trans, perl = TRUE, useBytes = TRUE))
  if (bad == 0L) return(invisible(FALSE))
  msg <- sprintf(paste("Names file %s: %d of %d transcript names contain line breaks;",
                       "names must be separated by TAB (was a table given as the names file?)"),
                 where(path, sample), bad, length(trans))
  warning(structure(
    class = c("quobrel_names_warning", "quobrel_warning", "warning", "condition"),
    list(message = msg, call = NULL, path = path, sample = sample, n_names = bad)
  ))
  invisible(TRUE)
}
