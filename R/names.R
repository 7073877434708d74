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
# the same checksum) once between them. A file that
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
  got <- vector("list", length(paths))
  parse <- function(j) got[j] <<- list(read_names(paths[[j]], labels[[files[[j]]]]))
  # The files parsed whatever the checksums say (one of a size no other
  # file has, the first of each size) are parsed while the others are
  # summed, on the workers, as far as the first file that waits for the
  # sums, so that the parses keep the order of the files. Those that others
  # may be copies of are summed here, each before its parse, so that a file
  # rewritten once parsed is never taken for a later copy.
  early <- integer()
  if (length(twins)) {
    waits <- setdiff(twins, twins[!duplicated(info$size[twins])])
    early <- seq_len(min(waits) - 1L)
    mine <- intersect(early, twins)
    away <- setdiff(twins, mine)
    sums <- rep(NA_character_, length(paths))
    away_sums <- file_sums(paths[away], sum(info$size[away]), meanwhile = function() {
      sums[mine] <<- sums_here(paths[mine])
      for (j in early) parse(j)
    })
    sums[away] <- away_sums
    known <- twins[!is.na(sums[twins])]
    same[known] <- known[match(sums[known], sums[known])]
  }
  for (j in setdiff(which(same == seq_along(paths)), early)) parse(j)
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

# The MD5 checksums of regular files of `bytes` bytes in all, NA for a file
# that cannot be read: on the workers of a plan on this machine, each
# taking a share, when the files are large enough to be worth a future
# each (the names files of a large study: 120 of 1.2 MB take 0.24 s here,
# an eighth of its reading on 8 workers), otherwise here. A
# share whose future fails, and a file its worker cannot read, is summed
# here, so that the sums never depend on the plan. meanwhile() runs once,
# while the workers sum (here: before), for what this session can do
# without the sums.
file_sums <- function(paths, bytes, meanwhile = function() invisible()) {
  workers <- if (bytes >= sums_min_bytes && length(paths) > 1L && plan_on_this_machine()) {
    future::nbrOfWorkers()
  }
  if (is.null(workers) || !is.finite(workers) || workers < 2) {
    meanwhile()
    return(sums_here(paths))
  }
  # A worker's working directory need not be this session's.
  whole <- normalizePath(paths, mustWork = FALSE)
  away <- which(startsWith(whole, "/"))
  shares <- near_equal_shares(away, min(workers, length(away)))
  futures <- list()
  # However the call ends, no future is left behind.
  on.exit(for (f in futures) if (!is.null(f)) try(future::value(f), silent = TRUE))
  for (k in seq_along(shares)) {
    futures[k] <- list(tryCatch(
      future::future(quote(unname(suppressWarnings(tools::md5sum(paths)))), substitute = FALSE,
                     envir = globalenv(), globals = list(paths = whole[shares[[k]]]), seed = FALSE,
                     label = "quobrel-names-sums"),
      error = function(e) NULL))
  }
  meanwhile()
  sums <- rep(NA_character_, length(paths))
  for (k in seq_along(shares)) {
    f <- futures[[k]]
    futures[k] <- list(NULL)
    got <- if (!is.null(f)) tryCatch(future::value(f), error = function(e) NULL)
    if (is.character(got) && length(got) == length(shares[[k]])) sums[shares[[k]]] <- got
  }
  missing <- which(is.na(sums))
  if (length(missing)) sums[missing] <- sums_here(paths[missing])
  sums
}

# The MD5 checksums of `paths`, taken in this session; NA for a file that
# cannot be read.
sums_here <- function(paths) unname(suppressWarnings(tools::md5sum(paths)))

# Names files of fewer bytes than this are summed in the main session.
sums_min_bytes <- 2^25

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
