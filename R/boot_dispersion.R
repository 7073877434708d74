#' Dispersion of one or many samples, named by transcript
#'
#' Reads each sample's bootstrap matrix file together with its transcript
#' names file and returns the dispersion of every transcript, named by
#' transcript: the sum of squared deviations of its replicates from their
#' mean, divided by that mean,
#' \deqn{d = \frac{\sum_b (x_b - \bar{x})^2}{\bar{x}} = (n_{boot} - 1)\,
#'   \frac{s^2}{\bar{x}},}{d = sum_b (x_b - mean)^2 / mean = (n_boot - 1) * var / mean,}
#' or with \code{ratio = TRUE} the variance-to-mean ratio
#' \deqn{r = \frac{d}{n_{boot} - 1} = \frac{s^2}{\bar{x}},}{r = d / (n_boot - 1) = var / mean,}
#' about 1 for replicates that vary as Poisson counts, whatever the number
#' of replicates. A transcript whose mean is 0 (below
#' \code{.Machine$double.eps} in magnitude) gives 0.
#'
#' The number of transcripts is the number of names in the names file. The
#' number of replicates is found from each matrix file (from a plain file's
#' size, or from the length a gzip file decodes to), or checked against it
#' when \code{n_boot} is given: a file that does not hold a whole number of
#' replicates of those transcripts is an error that says what it holds,
#' never values computed from a piece of it. The counts read are kept on the
#' result, \code{attr(, "n_boot")}.
#'
#' @section Return type:
#' The shape of the result depends only on the arguments, never on the files:
#' \itemize{
#'   \item one unnamed \code{boot_file} (and \code{simplify = TRUE}, the
#'     default): a double vector named by transcript;
#'   \item otherwise (several files, a named \code{boot_file}, or
#'     \code{simplify = FALSE}): a double matrix with one row per transcript
#'     and one column per sample, with the transcript names as row names and
#'     the sample names as column names.
#' }
#' Code that loops over a list of files of unknown length should pass
#' \code{simplify = FALSE} (or name the files) so that it always gets a
#' matrix.
#'
#' @section Sample names:
#' A sample is named by \code{names(boot_file)} when given (they must be
#' unique; empty ones are filled in; names that are the paths themselves, as
#' \code{fs::dir_ls()} gives, count as none). Otherwise it is named by its
#' path as given (with \code{\\} turned into \code{/} and a leading
#' \code{./} dropped), made unique with \code{\link{make.unique}}: a sample's
#' name never depends on the other files of the call. For short names, name
#' the files, for example by their sample directory:
#' \preformatted{
#' files <- Sys.glob("study/*/boot.gz")
#' names(files) <- basename(dirname(files))   # "S01", "S02", ...
#' disp <- boot_dispersion(files, file.path(dirname(files), "names.tsv.gz"))
#' }
#'
#' @section Transcript names:
#' All samples must give the same transcript names in the same order, since
#' they share the rows of the matrix. Each distinct names file is read once:
#' in the session, before any matrix; under a plan that reads elsewhere,
#' while the workers read the first samples. Names that differ stop the call
#' (under a plan, once the samples already sent to workers are back), and a
#' names file that cannot be read fails the samples that use it.
#'
#' @section Errors and warnings:
#' Every condition names the file, and the sample when the result is a
#' matrix, for example "Reading 'study/S07/boot.gz' (sample 'S07'): the file
#' is cut short: its gzip stream stops before its end, after 239,800 bytes of
#' content, 14 replicates of 2,000 transcripts (16,000 bytes each) and
#' 15,800 bytes". All have classes and fields for \code{tryCatch()}:
#' \tabular{lll}{
#'   \strong{class} (\strong{inherits}) \tab \strong{when} \tab \strong{fields} \cr
#'   \code{quobrel_read_error} (\code{quobrel_error}) \tab a sample's file is not the replicates of its names \tab \code{path}, \code{sample}, \code{reader_message} \cr
#'   \code{quobrel_study_error} (\code{quobrel_error}) \tab samples of a matrix failed \tab \code{failures}, \code{result} \cr
#'   \code{quobrel_study_warning} (\code{quobrel_warning}) \tab the same, with \code{on_error = "warn"} \tab \code{failures}, \code{result} \cr
#'   \code{quobrel_names_mismatch} (\code{quobrel_error}) \tab names files give different names \tab \code{path}, \code{sample} \cr
#'   \code{quobrel_names_warning} (\code{quobrel_warning}) \tab names hold line breaks \tab \code{path}, \code{sample}, \code{n_names} \cr
#'   \code{quobrel_n_boot_warning} (\code{quobrel_warning}) \tab counts found that differ \tab \code{n_boot}, \code{sample} \cr
#' }
#' A \code{quobrel_read_error} comes of a file that cannot be opened or
#' read, is empty or cut short, or does not hold a whole number of
#' replicates of the names' transcripts (or not \code{n_boot} of them); its
#' \code{sample} is \code{NA} for a vector, and \code{reader_message} is the
#' reader's own message (\code{NA} when the problem was found from the
#' file's length). A names file that looks like a replicate file (NUL bytes,
#' no TAB) is said to be one, since the two files may have been given the
#' other way round. A \code{quobrel_names_mismatch} names both names files
#' and a sample of each. A \code{quobrel_names_warning} comes once for each
#' names file whose names hold line breaks, as when a table is given as the
#' names file (\code{n_names}: how many). A \code{quobrel_n_boot_warning}
#' comes when the counts found from the files differ between samples, for
#' example "Samples hold different numbers of replicates: 'S13' holds 60;
#' the other 23 hold 100"; its fields are the samples off the most common
#' count and their counts. Counts given as \code{n_boot} are checked
#' instead.
#'
#' One unnamed sample raises its own \code{quobrel_read_error}. In a matrix,
#' every sample is tried whatever fails; then the study's error or warning
#' lists the failed samples (the first three, then how many more).
#' \code{failures} is a data frame of the failed samples (columns
#' \code{sample}, \code{path}, \code{message}); \code{result} is the matrix
#' that \code{on_error = "warn"} returns, the failed samples' columns
#' \code{NA}, so the work done is kept:
#' \preformatted{
#' disp <- tryCatch(boot_dispersion(files, names_files),
#'                  quobrel_study_error = function(e) {
#'                    print(e$failures)
#'                    e$result
#'                  })
#' }
#' The arguments' own mistakes are plain errors.
#'
#' @section What the count cannot tell:
#' With \code{n_boot} found from the file the count trusts the file's
#' length, so these read without an error: a plain file cut short exactly
#' at the end of a replicate (fewer replicates); another sample's names
#' file whose count divides the content (other transcripts and replicates);
#' a file of 4-byte floats, or of doubles in the other byte order (values
#' that mean nothing). Give \code{n_boot} to have the count checked, and
#' look at \code{attr(, "n_boot")}: a study whose samples' counts differ
#' warns. Also: a plain file whose first two bytes are \code{1f 8b} is read
#' as gzip (zlib decides); a pipe that no writer opens blocks the call.
#'
#' @section Memory and threads:
#' Each sample being read holds its whole matrix (\code{8 * n_trans *
#' n_boot} bytes, 160 MB for 200,000 transcripts by 100 replicates) and, on
#' a build with libdeflate, its gzip file, for the length of the read. The
#' main session holds about twice the result matrix (\code{8 * n_trans *
#' n_samples} bytes) while a study is collected. One read uses its own
#' thread and, for a large matrix, up to three more, never more than the
#' CPUs the process may use (with one CPU, its own alone), none running R
#' code.
#'
#' @section Many samples in parallel:
#' When the suggested package \pkg{future} is installed, samples are read
#' through the \pkg{future} framework and the plan set with
#' \code{future::plan()} decides where: \code{plan(sequential)} (the default)
#' reads them one after the other in the current R session,
#' \code{plan(multisession)} in background R sessions on this machine, and
#' \code{plan(cluster)} or a \pkg{future.batchtools} plan on other machines,
#' which need quobrel installed and the files under the same paths. Without
#' \pkg{future} samples are read one after the other. Results are
#' identical to the bit, and failures the same, whatever the plan. Workers get the
#' matrix file's path, the number of transcripts and \code{n_boot}, and send
#' back the values alone (or the sample's error).
#'
#' Samples go out in chunks of \code{chunk_size}, one future (one scheduler
#' job) a chunk, by default as many chunks as the plan has workers
#' (\code{future::nbrOfWorkers()}). Each future is collected on its own: when
#' a worker dies (killed, out of memory) or a scheduler job is cancelled or
#' vanishes, the samples of its chunk fail with a \code{quobrel_worker_error}
#' ("the worker reading this sample stopped before sending it back", then the
#' framework's words) and count among the study's failures (see "Errors and warnings");
#' the other chunks are kept. A plan whose worker died may refuse further
#' futures: set it again with \code{future::plan()} before the next study.
#'
#' Workers: at most the number of cores, and as many as memory allows (each
#' holds the matrix of the sample it reads).
#'
#' @section Progress:
#' When the suggested package \pkg{progressr} is installed, progress is
#' reported once per sample read. In an interactive session wrap the call in
#' \code{progressr::with_progress()}, or call
#' \code{progressr::handlers(global = TRUE)} once. Under \command{Rscript}
#' (a non-interactive session) \pkg{progressr} reports nothing unless
#' \code{options(progressr.enable = TRUE)} is set as well (or the
#' environment variable \env{R_PROGRESSR_ENABLE=true}):
#' \preformatted{
#' options(progressr.enable = TRUE)
#' progressr::handlers(global = TRUE)
#' disp <- boot_dispersion(files, names_files)
#' }
#'
#' @param boot_file Paths of the bootstrap matrix files, one per sample, as
#'   read by \code{\link{calc_boot_row_vals}}. Names, when given, are the
#'   sample names (see "Sample names").
#' @param names_file Paths of the transcript names files, as read by
#'   \code{\link{parse_trans_names}}: one for all samples, or one per sample
#'   in the order of \code{boot_file}.
#' @param n_boot Number of bootstrap replicates: \code{NULL} (the default) to
#'   find each sample's from its file, one whole number for all samples, or
#'   one per sample.
#' @param simplify If \code{TRUE} (the default), a single unnamed sample gives
#'   a named vector rather than a one-column matrix.
#' @param on_error What to do when some samples fail, once every sample has
#'   been tried: \code{"stop"} (the default) raises a
#'   \code{quobrel_study_error}, \code{"warn"} returns the matrix with a
#'   \code{quobrel_study_warning}; see "Errors and warnings".
#' @param ratio If \code{TRUE}, each value is divided by its sample's
#'   \code{n_boot - 1}: the variance-to-mean ratio, which compares samples
#'   of different counts. \code{FALSE} (the default) gives the dispersion.
#' @param chunk_size Samples per future, that is per worker's task or per
#'   scheduler job: \code{NULL} (the default) spreads the samples evenly over
#'   the plan's workers; otherwise one whole number of at least 1. Ignored
#'   when samples are read in this session. Under a scheduler (a
#'   \pkg{future.batchtools} plan), each job costs its submission and the
#'   scheduler's latency, seconds, against about a second for a sample of
#'   200,000 transcripts by 100 replicates: choose a chunk_size that makes a
#'   job last minutes (25 for a study of 500 such samples gives 20 jobs), and
#'   ask for the memory of one sample read at a time (see "Many samples in
#'   parallel"). A job whose chunk fails loses the chunk's samples, so very
#'   large chunks put more work at risk.
#' @return A double vector named by transcript, or a matrix of transcripts by
#'   samples with both names as dimnames; see "Return type". Attributes:
#'   \describe{
#'     \item{\code{n_boot}}{the number of replicates each sample was read
#'       as, an integer vector named by sample (one integer on a vector),
#'       \code{NA} for a sample that failed.}
#'     \item{\code{failures}}{when samples failed under \code{on_error =
#'       "warn"}, the data frame of the warning (see "Errors and
#'       warnings"); absent otherwise.}
#'   }
#'   To pool samples of different counts, divide each transcript's sum of
#'   values by the sum of \code{n_boot - 1}, over the samples that were
#'   read; \code{vignette("quobrel")} shows how.
#' @seealso \code{\link{calc_boot_row_vals}} and
#'   \code{\link{parse_trans_names}}, the readers it is built on.
#' @examples
#' boot <- system.file("extdata", "example_boot.bin.gz", package = "quobrel")
#' trans <- system.file("extdata", "example_names.tsv.gz", package = "quobrel")
#'
#' # One sample: a vector named by transcript; the 20 replicates are found
#' # from the file.
#' disp <- boot_dispersion(boot, trans)
#' round(head(sort(disp, decreasing = TRUE), 3), 3)
#'
#' # A wrong number of replicates is an error that says what the file holds.
#' try(boot_dispersion(boot, trans, n_boot = 30))
#'
#' # Several samples sharing one names file (here the same matrix twice):
#' # transcripts by samples.
#' m <- boot_dispersion(c(ctrl = boot, treated = boot), trans)
#' dim(m)
#' colnames(m)
#' attr(m, "n_boot")
#'
#' # Variance-to-mean ratios: the dispersion divided by n_boot - 1.
#' round(head(boot_dispersion(boot, trans, ratio = TRUE), 3), 3)
#'
#' # A sample that fails does not lose the others.
#' files <- c(ctrl = boot, treated = file.path(tempdir(), "missing.gz"))
#' m <- boot_dispersion(files, trans, on_error = "warn")
#' attr(m, "n_boot")
#' attr(m, "failures")$message
#'
#' \dontrun{
#' # A study in parallel, with a progress bar.
#' files <- Sys.glob("study/*/boot.gz")
#' names(files) <- basename(dirname(files))
#' future::plan(future::multisession)
#' progressr::with_progress(
#'   m <- boot_dispersion(files, file.path(dirname(files), "names.tsv.gz"))
#' )
#' }
#' @export
boot_dispersion <- function(boot_file, names_file, n_boot = NULL, simplify = TRUE,
                            on_error = c("stop", "warn"), ratio = FALSE, chunk_size = NULL) {
  check_paths(boot_file, "boot_file")
  check_paths(names_file, "names_file")
  n <- length(boot_file)
  if (!length(names_file) %in% c(1L, n)) {
    stop(sprintf("'names_file' must be one path or one per sample (%d), not %d paths",
                 n, length(names_file)), call. = FALSE)
  }
  found <- is.null(n_boot)
  if (found) {
    n_boot <- rep(NA_integer_, n)
  } else {
    if (!length(n_boot) %in% c(1L, n)) {
      stop(sprintf("'n_boot' must be NULL, one number or one per sample (%d), not %d numbers",
                   n, length(n_boot)), call. = FALSE)
    }
    n_boot <- rep_len(vapply(n_boot, check_count, integer(1), name = "n_boot"), n)
    if (any(n_boot < 2L)) {
      stop(sprintf("'n_boot' must be at least 2 replicates, not %d", n_boot[n_boot < 2L][[1]]),
           call. = FALSE)
    }
  }
  if (!is.logical(simplify) || length(simplify) != 1L || is.na(simplify)) {
    stop("'simplify' must be TRUE or FALSE", call. = FALSE)
  }
  if (!is.logical(ratio) || length(ratio) != 1L || is.na(ratio)) {
    stop("'ratio' must be TRUE or FALSE", call. = FALSE)
  }
  if (identical(on_error, c("stop", "warn"))) on_error <- "stop"
  if (!is.character(on_error) || length(on_error) != 1L || !on_error %in% c("stop", "warn")) {
    stop("'on_error' must be \"stop\" or \"warn\"", call. = FALSE)
  }
  chunk_size <- check_chunk_size(chunk_size)
  as_vector <- simplify && n == 1L && is.null(given_names(boot_file))
  samples <- sample_names(boot_file)
  labels <- if (as_vector) NA_character_ else samples
  boot_file <- path.expand(unname(boot_file))
  names_file <- rep_len(path.expand(unname(names_file)), n)

  # The names, and the number of transcripts the matrices are read with. In
  # this session the names are read before any matrix. When workers read,
  # the first names file's names are counted (a fraction of a parse) and
  # the workers start on that count, while the names files are read and
  # checked here; a count that turns out wrong has the samples read again.
  # Either way, names that differ stop the call, and a names file that
  # cannot be read fails its samples, whatever their matrices gave.
  known <- NULL
  store <- NULL
  read_names <- function() {
    known <<- study_names(names_file, labels)
    store <<- result_store(known$trans, samples, ratio)
  }
  unnamed <- function() which(!vapply(known$failed, is.null, logical(1)))
  count <- if (plan_elsewhere()) count_names(names_file[[1]]) else NA_integer_
  if (is.na(count)) read_names()
  checked <- function() {
    if (is.null(known)) {
      read_names()
      if (length(known$trans) != count) stop(recount)
    }
    store$prepare()
    unnamed()
  }
  recount <- structure(class = c("quobrel_recount", "error", "condition"),
                       list(message = "the names counted differ from those parsed", call = NULL))
  read_with <- function(todo, n_trans) {
    read_samples(todo, list(boot_file = boot_file, n_trans = n_trans, n_boot = n_boot, label = labels),
                 chunk_size, function(ix, r) store$keep(ix, r), checked)
  }
  todo <- if (is.na(count)) setdiff(seq_len(n), unnamed()) else seq_len(n)
  read <- tryCatch(read_with(todo, if (is.na(count)) length(known$trans) else count),
                   quobrel_recount = function(e) NULL)
  if (is.null(read)) {
    todo <- setdiff(seq_len(n), unnamed())
    read <- read_with(todo, length(known$trans))
  }
  trans <- known$trans
  failed <- known$failed
  open <- vapply(failed[todo], is.null, logical(1))
  failed[todo[open]] <- lapply(read[open], function(r) if (inherits(r, "condition")) r)

  study_result(store, failed, trans, samples, as_vector, found, on_error)
}

check_paths <- function(x, name) {
  if (!is.character(x)) {
    stop(sprintf("'%s' must be a character vector of paths", name), call. = FALSE)
  }
  if (length(x) == 0L) stop(sprintf("'%s' is empty: no files were given", name), call. = FALSE)
  if (anyNA(x)) {
    stop(sprintf("'%s' has NA at element %d", name, which(is.na(x))[[1]]), call. = FALSE)
  }
}

# Unique sample names: the user's names where given, otherwise each path as
# written, so that a sample's name depends on its own path alone.
sample_names <- function(paths) {
  # On bytes: a path need not be valid in the session's encoding.
  derived <- sub("^(\\./)+", "", gsub("\\", "/", unname(paths), fixed = TRUE, useBytes = TRUE),
                 useBytes = TRUE)
  derived[!nzchar(derived)] <- "sample"
  given <- given_names(paths)
  if (is.null(given)) return(make.unique(derived))
  given[is.na(given)] <- ""
  dup <- unique(given[nzchar(given) & duplicated(given)])
  if (length(dup)) {
    stop(sprintf("Sample names (names of 'boot_file') must be unique: %s given more than once",
                 paste0("'", dup, "'", collapse = ", ")), call. = FALSE)
  }
  empty <- !nzchar(given)
  given[empty] <- derived[empty]
  # Filled-in names must not collide with the given ones.
  make.unique(c(given[!empty], given[empty]))[order(c(which(!empty), which(empty)))]
}

# names(paths), unless they are the paths themselves (as fs::dir_ls() names
# what it lists), which name nothing.
given_names <- function(paths) {
  given <- names(paths)
  if (!is.null(given) && identical(given, as.character(unname(paths)))) NULL else given
}

# ---- The names --------------------------------------------------------------

# The transcript names all samples share, and for each sample NULL or the
# condition its names file failed with. Each distinct names file is parsed
# once: the same path once, and a regular file of the same size and bytes
# as one parsed already not at all. Bytes are compared as they were when
# the earlier file was parsed (a checksum for large files, to hold little
# memory), which costs a fraction of a parse. Pipes and devices show no
# size and are parsed each time they are named by another path, never
# compared, since reading them to compare would take their content.
study_names <- function(names_file, labels) {
  key <- normalizePath(names_file, winslash = "/", mustWork = FALSE)
  files <- which(!duplicated(key))
  size <- file.size(names_file[files])
  content <- vector("list", length(files))
  content_of <- function(j) {
    if (is.null(content[[j]])) {
      path <- names_file[[files[[j]]]]
      content[j] <<- list(tryCatch(
        if (size[[j]] <= 67108864) readBin(path, "raw", size[[j]]) else unname(tools::md5sum(path)),
        error = function(e) NULL))
    }
    content[[j]]
  }
  got <- vector("list", length(files))
  parsed <- logical(length(files))
  read_file <- function(j) {
    i <- files[[j]]
    if (isTRUE(size[[j]] > 0)) {
      twins <- which(parsed & size %in% size[[j]] & vapply(got, is.character, logical(1)))
      for (t in twins) {
        if (!is.null(content_of(j)) && identical(content_of(t), content_of(j))) {
          content[j] <<- list(NULL)
          return(got[[t]])
        }
      }
    }
    # The bytes a later file of the same size is compared with are those
    # parsed here, not those the file holds by then.
    if (isTRUE(size[[j]] > 0) && sum(size %in% size[[j]]) > 1L) content_of(j)
    parsed[[j]] <<- TRUE
    trans <- tryCatch(parse_trans_names(names_file[[i]]), error = function(e) {
      msg <- conditionMessage(e)
      read_error(names_file[[i]], labels[[i]], names_detail(names_file[[i]], msg), msg)
    })
    if (!is.character(trans)) return(trans)
    if (length(trans) < 2L) {
      # The reader's own words for the count it would refuse.
      msg <- sprintf("Invalid number of transcripts: n_trans=%d", length(trans))
      return(read_error(names_file[[i]], labels[[i]], msg, msg))
    }
    warn_line_breaks(trans, names_file[[i]], labels[[i]])
    trans
  }
  for (j in seq_along(files)) got[j] <- list(read_file(j))
  readable <- which(vapply(got, is.character, logical(1)))
  if (!length(readable)) stop(got[[1]])
  ref <- readable[[1]]
  for (j in readable[-1]) {
    if (!identical(got[[j]], got[[ref]])) {
      names_mismatch(got[[ref]], got[[j]], names_file[files[c(ref, j)]], labels[files[c(ref, j)]])
    }
  }
  failed <- lapply(seq_along(names_file), function(i) {
    e <- got[[match(key[[i]], key[files])]]
    if (inherits(e, "condition")) relabel(e, labels[[i]])
  })
  list(trans = got[[ref]], failed = failed)
}

tab <- as.raw(9L)
trailing_blanks <- as.raw(c(9L, 10L, 13L))

# The number of names in a names file as the reader counts them: one more
# than the TABs between them, the TABs and line breaks at its end left out.
# It lets workers start before the names are parsed; NA when it cannot be
# told at once (not a regular file, or larger than 16 MiB, or a gzip stream
# R does not decode in memory), and the names are then read first. A count
# that is wrong costs time, not results: the parse decides.
count_names <- function(path) {
  size <- file.size(path)
  if (is.na(size) || size == 0 || size > 16777216 || dir.exists(path)) return(NA_integer_)
  bytes <- tryCatch(readBin(path, "raw", size), error = function(e) raw(0))
  if (length(bytes) != size) return(NA_integer_)
  if (size >= 2 && bytes[[1]] == as.raw(0x1f) && bytes[[2]] == as.raw(0x8b)) {
    bytes <- tryCatch(memDecompress(bytes, "gzip"), error = function(e) raw(0))
  }
  end <- length(bytes)
  while (end > 0 && bytes[[end]] %in% trailing_blanks) end <- end - 1L
  if (end == 0) return(NA_integer_)
  trail <- if (end < length(bytes)) bytes[(end + 1L):length(bytes)] else raw(0)
  as.integer(sum(bytes == tab) - sum(trail == tab) + 1)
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

names_mismatch <- function(a, b, paths, samples) {
  k <- min(length(a), length(b))
  diff <- which(a[seq_len(k)] != b[seq_len(k)])
  detail <- if (length(diff)) {
    sprintf("; the first difference is transcript %d, '%s' against '%s'", diff[[1]],
            a[[diff[[1]]]], b[[diff[[1]]]])
  } else ""
  who <- if (anyNA(samples)) "" else sprintf(" (samples '%s' and '%s')", samples[[1]], samples[[2]])
  msg <- sprintf("Names files '%s' and '%s'%s give different transcript names: %d and %d names%s",
                 paths[[1]], paths[[2]], who, length(a), length(b), detail)
  stop(structure(
    class = c("quobrel_names_mismatch", "quobrel_error", "error", "condition"),
    list(message = msg, call = NULL, path = paths, sample = samples)
  ))
}

# Reads sample i's matrix: its values, or the quobrel_read_error it failed
# with, returned rather than raised so that one sample never stops the
# others. n_boot[[i]] is NA when the count is to be found from the file.
read_sample <- function(i, boot_file, n_trans, n_boot, label) {
  path <- boot_file[[i]]
  sample <- label[[i]]
  tryCatch(
    if (is.na(n_boot[[i]])) read_found(path, n_trans, sample)
    else read_counted(path, n_trans, n_boot[[i]], sample),
    quobrel_read_error = function(e) e,
    error = function(e) read_error(path, sample, conditionMessage(e), conditionMessage(e))
  )
}

surplus_message <- "Additional data exists in file after expected matrix data"

# One read of the matrix as n_boot replicates: list(values), or how the
# content's length differs (surplus, or short with the bytes the reader got,
# which are then all the content there is); any other error of the reader is
# raised as the sample's. The surplus warning is taken before options(warn)
# can turn it into an error.
try_read <- function(path, n_trans, n_boot, sample) {
  r <- tryCatch(
    list(values = calc_boot_row_vals(path, n_trans, n_boot)),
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
read_counted <- function(path, n_trans, n_boot, sample) {
  r <- try_read(path, n_trans, n_boot, sample)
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
# member's length field (the read then refuses the file in zlib's words) and
# complains of a member without its trailer, which the reader reads (the
# file is then found cut short). Wherever else they might differ, the read
# finds more or less than R counted, and the count is asked for.
read_found <- function(path, n_trans, sample) {
  info <- file.info(path, extra_cols = FALSE)
  head <- if (!is.na(info$size) && !info$isdir && info$size > 0) file_ends(path, info$size)
  if (is.null(head)) {
    # A pipe or device shows no size, and opening it here would take its
    # first bytes from the reader.
    if (isTRUE(info$size == 0 && !info$isdir)) {
      if (regular_file(path)) stop(read_error(path, sample, "the file is empty (0 bytes)", NA_character_))
      stop(no_count(path, sample, "a pipe or a device, which shows no size"))
    }
    # Missing, a directory, not readable: the reader says why.
    try_read(path, n_trans, 2L, sample)
    stop(no_count(path, sample, "the file"))
  }
  per <- 8 * n_trans
  if (!head$gzip) return(read_confirmed(path, n_trans, info$size, sample))
  guess <- head$length
  # A deflate stream gives at most 1032 bytes a byte: a longer "length" is
  # not a trailer, and a matrix of its size is not asked for.
  if (!is.na(guess) && guess %% per == 0 && guess >= 2 * per && guess <= 1032 * info$size) {
    r <- try_read(path, n_trans, guess / per, sample)
    if (!is.null(r$values)) return(with_count(r$values, guess / per))
    # Short: the reader got all the content there is.
    if (!is.null(r$short)) return(read_confirmed(path, n_trans, r$short, sample, r$reader_message))
  }
  counted <- decoded_size(path)
  if (!is.null(counted$why)) {
    # R's decoder complains of damage, or of a stream that stops before its
    # end, whose content the reader then counts exactly.
    held <- held_by_reader(path, n_trans, counted$bytes)
    if (!is.na(held) && gzip_cut_short(path, held)) {
      stop(cut_error(path, sample, n_trans, held, NULL, NA_character_))
    }
    stop(no_count(path, sample, sprintf("the file (decoding it gave \"%s\")", counted$why)))
  }
  read_confirmed(path, n_trans, counted$bytes, sample)
}

# The values of a file whose content is `bytes` long, read as the
# replicates that makes; reader_message is what told the length, if the
# reader did.
read_confirmed <- function(path, n_trans, bytes, sample, reader_message = NA_character_) {
  per <- 8 * n_trans
  if (bytes %% per != 0 || bytes < 2 * per) {
    stop(content_error(path, sample, n_trans, bytes, NULL, reader_message))
  }
  if (bytes / per > .Machine$integer.max) {
    stop(read_error(path, sample, sprintf(
      "the file holds %s of %s transcripts, more than the %s one read can take",
      replicates(bytes / per), fmt(n_trans), fmt(.Machine$integer.max)), reader_message))
  }
  r <- try_read(path, n_trans, bytes / per, sample)
  if (!is.null(r$values)) return(with_count(r$values, bytes / per))
  stop(no_count(path, sample, sprintf("the file (it seemed to hold %s bytes; the read found %s)",
                                      fmt(bytes), if (isTRUE(r$surplus)) "more" else fmt(r$short)),
                r$reader_message))
}

# The content length of a gzip file as the reader finds it, asked for more
# than R's decoder counted before it complained (at most one piece of its
# count more); NA when the reader finds no shortfall.
held_by_reader <- function(path, n_trans, counted) {
  per <- 8 * n_trans
  k <- (counted + decode_piece) %/% per + 1
  if (k > .Machine$integer.max) return(NA_real_)
  r <- tryCatch(try_read(path, n_trans, k, NA_character_), error = function(e) list())
  if (is.null(r$short)) NA_real_ else r$short
}

# Whether path is a regular file, which file.info() does not tell from a
# pipe or a device of size 0; test(1) tells where there are pipes.
regular_file <- function(path) {
  if (.Platform$OS.type == "windows") return(isTRUE(!file.info(path)$isdir))
  status <- tryCatch(system2("test", c("-f", shQuote(path)), stdout = FALSE, stderr = FALSE),
                     error = function(e) 1L, warning = function(w) 1L)
  identical(as.integer(status), 0L)
}

# Whether a gzip file's stream stops inside a member rather than at the end
# of one, given the `bytes` of content it decodes to. The last member's
# length field settles a file of one member. Otherwise a copy with a small
# member appended is decoded by R: after a stream that ends where it should,
# that member is the last content decoded; a stream cut short runs its bytes
# into its unfinished data, and decodes to another length or complains.
# Bytes after the last member, which both decoders drop, drop the appended
# member too but leave the length as it was. FALSE when it cannot be told.
gzip_cut_short <- function(path, bytes) {
  size <- file.size(path)
  ends <- if (isTRUE(size > 0)) file_ends(path, size)
  if (is.null(ends) || !ends$gzip) return(FALSE)
  if (isTRUE(ends$length == bytes %% 2^32)) return(FALSE)
  probe <- end_probe()
  copy <- tempfile("quobrel-end")
  on.exit(unlink(copy))
  if (!isTRUE(suppressWarnings(file.copy(path, copy)))) return(FALSE)
  con <- file(copy, "ab")
  writeBin(probe$member, con)
  close(con)
  probed <- decoded_size(copy, keep = length(probe$content))
  if (!is.null(probed$why)) return(TRUE)
  !identical(probed$tail, probe$content) && probed$bytes != bytes
}

# A small gzip member and its content.
end_probe <- function() {
  content <- charToRaw("quobrel: the end of a gzip stream")
  path <- tempfile("quobrel-probe", fileext = ".gz")
  on.exit(unlink(path))
  con <- gzfile(path, "wb")
  writeBin(content, con)
  close(con)
  list(content = content, member = readBin(path, "raw", file.size(path)))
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

# The size of a regular plain file, NA for a gzip file or one that shows
# no size.
plain_size <- function(path) {
  size <- file.size(path)
  if (is.na(size) || size == 0) return(NA_real_)
  ends <- file_ends(path, size)
  if (is.null(ends) || ends$gzip) NA_real_ else size
}

decode_piece <- 16777216L

# The content length of a gzip file, decoded here in pieces and counted,
# with its last `keep` bytes; `why` is R's reason when its decoder
# complains, and `bytes` then what it counted before.
decoded_size <- function(path, keep = 0L) {
  why <- NULL
  total <- 0
  tail <- raw(0)
  count <- function() {
    con <- gzfile(path, "rb")
    on.exit(close(con))
    repeat {
      piece <- readBin(con, "raw", decode_piece)
      if (!length(piece)) return(invisible())
      total <<- total + length(piece)
      if (keep > 0L) tail <<- utils::tail(c(tail, utils::tail(piece, keep)), keep)
    }
  }
  tryCatch(withCallingHandlers(count(), warning = function(w) {
    if (is.null(why)) why <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }), error = function(e) {
    if (is.null(why)) why <<- conditionMessage(e)
  })
  list(bytes = total, why = why, tail = tail)
}

# ---- The result, once every sample has been tried ---------------------------

# The values read, named by transcript (and sample), with each sample's
# number of replicates as attribute "n_boot" (NA for a sample that failed),
# divided by n_boot - 1 under `ratio`. For a matrix, then: the warning of
# counts found that differ, and the study's failures, kept as attribute
# "failures" of the matrix that the error carries or "warn" returns. The
# values and counts are those `store` took in as the samples were read.
study_result <- function(store, failed, trans, samples, as_vector, found, on_error) {
  if (as_vector) {
    if (!is.null(failed[[1]])) stop(failed[[1]])
    values <- store$take()[, 1]
    names(values) <- trans
    attr(values, "n_boot") <- store$counts[[1]]
    return(values)
  }
  values <- store$take()
  attr(values, "n_boot") <- store$counts
  if (found) warn_counts(store$counts)
  bad <- !vapply(failed, is.null, logical(1))
  if (any(bad)) {
    failures <- failure_table(failed[bad])
    attr(values, "failures") <- failures
    study_failed(failures, values, on_error)
  }
  values
}

# Where a study's values go as they come in: the transcripts by samples
# matrix, made all NA by prepare() (while workers read, so that its memory
# is in place when their values come back) or when the first sample
# arrives, and each sample's count. Its keep() stores a chunk's values (as
# ratios when asked: each divided by the sample's n_boot - 1) and lets them
# go, leaving TRUE in their place, so that the main session holds the
# matrix beside one chunk's values, no more. take() hands the matrix over.
result_store <- function(trans, samples, ratio) {
  store <- new.env(parent = emptyenv())
  store$values <- NULL
  store$prepare <- function() {
    if (is.null(store$values)) {
      store$values <- matrix(NA_real_, length(trans), length(samples), dimnames = list(trans, samples))
    }
    invisible()
  }
  # Taken out of the store, so that the matrix has one reference and is
  # written in place, not copied.
  store$take <- function() {
    store$prepare()
    values <- store$values
    store$values <- NULL
    values
  }
  store$counts <- stats::setNames(rep(NA_integer_, length(samples)), samples)
  store$keep <- function(ix, results) {
    if (!any(vapply(results, is.double, logical(1)))) return(results)
    values <- store$take()
    for (j in seq_along(ix)) {
      x <- results[[j]]
      if (!is.double(x)) next
      k <- ix[[j]]
      store$counts[[k]] <- attr(x, "n_boot", exact = TRUE)
      values[, k] <- if (ratio) x / (store$counts[[k]] - 1L) else x
      results[j] <- list(TRUE)
    }
    store$values <- values
    results
  }
  store
}

# Warns when the counts found from the files differ: the most common count
# (the largest of those tied) is the study's, and the samples off it are
# named with theirs. Failed samples (NA) are left out.
warn_counts <- function(counts) {
  held <- counts[!is.na(counts)]
  if (length(unique(held)) < 2L) return(invisible(FALSE))
  tally <- table(held)
  usual <- max(as.integer(names(tally))[tally == max(tally)])
  off <- held[held != usual]
  shown <- utils::head(off, 3L)
  others <- length(held) - length(off)
  msg <- sprintf("Samples hold different numbers of replicates: %s%s; the other %s %s",
                 paste(sprintf("'%s' holds %s", names(shown), fmt(shown)), collapse = ", "),
                 if (length(off) > 3L) sprintf(" and %d more", length(off) - 3L) else "",
                 if (others == 1L) "holds" else sprintf("%d hold", others), fmt(usual))
  warning(structure(
    class = c("quobrel_n_boot_warning", "quobrel_warning", "warning", "condition"),
    list(message = msg, call = NULL, n_boot = off, sample = names(off))
  ))
  invisible(TRUE)
}

# ---- Conditions -------------------------------------------------------------

fmt <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

replicates <- function(k) if (k == 1) "1 replicate" else paste(fmt(k), "replicates")

where <- function(path, sample) {
  if (is.na(sample)) sprintf("'%s'", path) else sprintf("'%s' (sample '%s')", path, sample)
}

read_error <- function(path, sample, detail, reader_message) {
  structure(
    class = c("quobrel_read_error", "quobrel_error", "error", "condition"),
    list(message = sprintf("Reading %s: %s", where(path, sample), detail), call = NULL,
         path = path, sample = sample, reader_message = reader_message)
  )
}

# The same error for another sample of the same file.
relabel <- function(e, sample) {
  lead <- sprintf("Reading %s: ", where(e$path, e$sample))
  read_error(e$path, sample, substring(conditionMessage(e), nchar(lead) + 1L), e$reader_message)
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
  if (bytes == 0 && isTRUE(file.size(path) == 0) && regular_file(path)) {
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

# The failed samples of a study: their names, files and messages.
failure_table <- function(failed) {
  data.frame(
    sample = vapply(failed, function(e) e$sample, character(1)),
    path = vapply(failed, function(e) e$path, character(1)),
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
