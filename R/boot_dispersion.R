#' Dispersion of one or many samples, named by transcript
#'
#' Reads each sample's bootstrap matrix file together with its transcript
#' names file and returns the dispersion of every transcript (see
#' \code{\link{calc_boot_row_vals}} for the value itself), named by
#' transcript. The number of transcripts is always the number of names in the
#' names file, and the number of replicates is found from the matrix file
#' (or checked against it when given), so a file that does not hold a whole
#' number of replicates of those transcripts is an error that says what it
#' holds, never values computed from a piece of it.
#'
#' @section The number of replicates:
#' With \code{n_boot = NULL} (the default) each sample's count is found from
#' its own file, exactly:
#' \itemize{
#'   \item a plain file (one that does not start with the gzip magic bytes):
#'     its size, \code{8 * n_trans} bytes a replicate;
#'   \item a gzip file: the length its trailer gives (the last member's, one
#'     member of less than 4 GiB of content), which the read then confirms;
#'     where it cannot (several members, 4 GiB or more of content, bytes
#'     after the last member), the file is decoded once more to count its
#'     content, and then read.
#' }
#' Content that is not a whole number of replicates, or less than 2, is an
#' error that says what the file holds, in transcripts and replicates. A file
#' that shows no size (a pipe, a device, an empty file), or a gzip file whose
#' length cannot be counted (a damaged one, or one whose trailer is missing),
#' is an error that asks for \code{n_boot}. Found this way the count trusts
#' the file's length: a file cut short exactly at the end of a replicate
#' reads as fewer replicates, and another sample's names file whose count
#' happens to divide the content reads as other replicates. Give
#' \code{n_boot} to have the count checked as well.
#'
#' With \code{n_boot} given, a file that holds more or less than
#' \code{n_boot} replicates is an error, for example "Reading
#' 'study/S01/boot.gz' (sample 'S01'): the file holds 100 replicates of
#' 200,000 transcripts, not 50", or "... the file holds more than 50
#' replicates of 200,000 transcripts" for a gzip file, whose length is not
#' counted just to say how many more.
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
#' @section Transcript names first:
#' All samples must give the same transcript names in the same order, since
#' they share the rows of the matrix. The names are read in this session
#' before any matrix is, and each distinct names file is parsed once: a
#' path named by several samples once, and a file with the same bytes as
#' one parsed already not at all. Then, still before any matrix is read:
#' \itemize{
#'   \item names files whose names differ stop the call with a
#'     \code{quobrel_names_mismatch} error that names both names files
#'     (field \code{path}) and a sample of each (field \code{sample});
#'   \item a names file of fewer than two names, or one that cannot be read,
#'     fails the samples that use it (a \code{quobrel_read_error} naming the
#'     names file), and the other samples are read; when no names file can
#'     be read, the first one's error is raised;
#'   \item names that contain line breaks, which happens when a table is
#'     given as the names file, give a \code{quobrel_names_warning} (fields
#'     \code{path}, \code{sample}, \code{n_names}, the number of such names),
#'     once for each distinct names file.
#' }
#'
#' @section Errors:
#' A problem with one sample's file is a \code{quobrel_read_error} (inherits
#' from \code{quobrel_error} and \code{error}) whose message names the file,
#' and the sample when the result is a matrix, for example "Reading
#' 'study/S07/boot.gz' (sample 'S07'): Error reading from file: ...". Its
#' fields are \code{path} (the file), \code{sample} (\code{NA} when the
#' result is a vector) and \code{reader_message} (the reader's own message;
#' \code{NA} when the problem was found from the file's size or decoded
#' length). One unnamed sample raises that error itself.
#'
#' Every sample is read whatever fails. Then, when some failed:
#' \itemize{
#'   \item with \code{on_error = "stop"} (the default), one error of class
#'     \code{quobrel_study_error} (inherits from \code{quobrel_error}) whose
#'     message names each failed sample (the first three, then how many
#'     more) with its reason, for example "2 of 24 samples failed: 'S07':
#'     ...; 'S24': ...";
#'   \item with \code{on_error = "warn"}, the matrix is returned, with one
#'     warning of class \code{quobrel_study_warning} (inherits from
#'     \code{quobrel_warning}) and the same message.
#' }
#' Both carry the fields \code{failures}, a data frame of the failed samples
#' (columns \code{sample}, \code{path} and \code{message}), and
#' \code{result}, the transcripts by samples matrix with the failed samples'
#' columns \code{NA}, so that the work done is kept:
#' \preformatted{
#' disp <- tryCatch(boot_dispersion(files, names_files),
#'                  quobrel_study_error = function(e) {
#'                    print(e$failures)
#'                    e$result
#'                  })
#' }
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
#' framework's words) and count among the study's failures (see "Errors");
#' the other chunks are kept. A plan whose worker died may refuse further
#' futures: set it again with \code{future::plan()} before the next study.
#'
#' One read uses the reader's thread; on Linux short-lived threads that
#' have the system fault in the memory of the matrix and of a gzip file
#' while the reader fills it; and, for a matrix of 4 million values or more,
#' up to three more for the dispersion pass (see
#' \code{\link{calc_boot_row_vals}}). None of them makes R calls, and the
#' pass is a small part of a read's time: set the number of workers to the
#' number of cores, not a multiple of it.
#'
#' Each sample being read holds its whole matrix in memory
#' (\code{8 * n_trans * n_boot} bytes, 160 MB for 200,000 transcripts by 100
#' replicates) and, on a build with libdeflate, its gzip file, besides its
#' result and the R session itself (about 52 MB for R alone), so size the
#' number of workers to the memory as well as to the cores.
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
#'   \code{quobrel_study_warning}; see "Errors".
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
#'   samples with both names as dimnames; see "Return type".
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
#'
#' # A sample that fails does not lose the others.
#' files <- c(ctrl = boot, treated = file.path(tempdir(), "missing.gz"))
#' m <- boot_dispersion(files, trans, on_error = "warn")
#' colSums(is.na(m))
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
                            on_error = c("stop", "warn"), chunk_size = NULL) {
  check_paths(boot_file, "boot_file")
  check_paths(names_file, "names_file")
  n <- length(boot_file)
  if (!length(names_file) %in% c(1L, n)) {
    stop(sprintf("'names_file' must be one path or one per sample (%d), not %d paths",
                 n, length(names_file)), call. = FALSE)
  }
  if (is.null(n_boot)) {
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

  # The names before any matrix: a mismatch stops the call here, and a names
  # file that cannot be read fails its samples, which are then not read.
  known <- study_names(names_file, labels)
  trans <- known$trans
  failed <- known$failed
  todo <- which(vapply(failed, is.null, logical(1)))
  read <- read_samples(todo, list(boot_file = boot_file, n_trans = length(trans),
                                  n_boot = n_boot, label = labels), chunk_size)
  failed[todo] <- lapply(read, function(r) if (inherits(r, "condition")) r)

  if (as_vector) {
    if (!is.null(failed[[1]])) stop(failed[[1]])
    values <- read[[1]]
    names(values) <- trans
    return(values)
  }
  values <- matrix(NA_real_, length(trans), n, dimnames = list(trans, samples))
  for (j in seq_along(todo)) if (is.double(read[[j]])) values[, todo[[j]]] <- read[[j]]
  bad <- !vapply(failed, is.null, logical(1))
  if (any(bad)) study_failed(failed[bad], values, on_error)
  values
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

# ---- The names, read here before any matrix ---------------------------------

# The transcript names all samples share, and for each sample NULL or the
# condition its names file failed with. Each distinct names file is parsed
# once: the same path once, and a regular file of the same size and bytes
# as one parsed already not at all. Bytes are compared as they were when
# the first file was parsed (a checksum for large files, to hold little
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
  for (j in seq_along(files)) {
    i <- files[[j]]
    if (isTRUE(size[[j]] > 0)) {
      twins <- which(parsed & size %in% size[[j]] & vapply(got, is.character, logical(1)))
      for (t in twins) {
        if (!is.null(content_of(j)) && identical(content_of(t), content_of(j))) {
          got[[j]] <- got[[t]]
          content[j] <- list(NULL)
          break
        }
      }
      if (!is.null(got[[j]])) next
    }
    # The bytes a later file of the same size is compared with are those
    # parsed here, not those the file holds by then.
    if (isTRUE(size[[j]] > 0) && sum(size %in% size[[j]]) > 1L) content_of(j)
    parsed[[j]] <- TRUE
    got[[j]] <- tryCatch(parse_trans_names(names_file[[i]]), error = function(e) {
      read_error(names_file[[i]], labels[[i]], conditionMessage(e), conditionMessage(e))
    })
    if (!is.character(got[[j]])) next
    if (length(got[[j]]) < 2L) {
      # The reader's own words for the count it would refuse.
      msg <- sprintf("Invalid number of transcripts: n_trans=%d", length(got[[j]]))
      got[[j]] <- read_error(names_file[[i]], labels[[i]], msg, msg)
    } else {
      warn_line_breaks(got[[j]], names_file[[i]], labels[[i]])
    }
  }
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
    if (inherits(e, "condition")) read_error(e$path, labels[[i]], e$reader_message, e$reader_message)
  })
  list(trans = got[[ref]], failed = failed)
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
  if (!is.null(r$error)) stop(read_error(path, sample, r$error, r$error))
  r
}

# The values of a file read as n_boot replicates, as the user gave them.
read_counted <- function(path, n_trans, n_boot, sample) {
  r <- try_read(path, n_trans, n_boot, sample)
  if (!is.null(r$values)) return(r$values)
  # A plain file's size tells how much more it holds; a gzip file's length
  # is not decoded just to say so.
  held <- if (isTRUE(r$surplus)) plain_size(path) else r$short
  stop(length_error(path, sample, n_trans, held, n_boot, r$reader_message))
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
# count is then asked for). Wherever else they might differ, the read finds
# more or less than R counted, and the count is asked for.
read_found <- function(path, n_trans, sample) {
  info <- file.info(path, extra_cols = FALSE)
  head <- if (!is.na(info$size) && !info$isdir && info$size > 0) file_ends(path, info$size)
  if (is.null(head)) {
    # A pipe or device shows no size, and opening it here would take its
    # first bytes from the reader.
    if (isTRUE(info$size == 0 && !info$isdir)) {
      stop(no_count(path, sample, "a file that shows no size (a pipe, a device or an empty file)"))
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
    if (!is.null(r$values)) return(r$values)
    # Short: the reader got all the content there is.
    if (!is.null(r$short)) return(read_confirmed(path, n_trans, r$short, sample, r$reader_message))
  }
  counted <- decoded_size(path)
  if (is.na(counted$bytes)) {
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
    stop(length_error(path, sample, n_trans, bytes, NULL, reader_message))
  }
  r <- try_read(path, n_trans, bytes / per, sample)
  if (!is.null(r$values)) return(r$values)
  stop(no_count(path, sample, sprintf("the file (it seemed to hold %s bytes; the read found %s)",
                                      fmt(bytes), if (isTRUE(r$surplus)) "more" else fmt(r$short)),
                r$reader_message))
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

# The content length of a gzip file, decoded here in large pieces and
# counted; NA, with R's reason, when R's decoder complains.
decoded_size <- function(path) {
  why <- NULL
  count <- function() {
    con <- gzfile(path, "rb")
    on.exit(close(con))
    total <- 0
    repeat {
      piece <- readBin(con, "raw", 16777216L)
      if (!length(piece)) return(total)
      total <- total + length(piece)
    }
  }
  bytes <- tryCatch(withCallingHandlers(count(), warning = function(w) {
    if (is.null(why)) why <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }), error = function(e) {
    if (is.null(why)) why <<- conditionMessage(e)
    NA_real_
  })
  if (!is.null(why)) bytes <- NA_real_
  list(bytes = bytes, why = why)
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

no_count <- function(path, sample, from, reader_message = NA_character_) {
  read_error(path, sample, sprintf("the number of replicates cannot be found from %s: give 'n_boot'", from),
             reader_message)
}

# Signals the failures of a study, once every sample has been tried: an
# error, or a warning after which the matrix is returned.
study_failed <- function(failed, values, on_error) {
  failures <- data.frame(
    sample = vapply(failed, function(e) e$sample, character(1)),
    path = vapply(failed, function(e) e$path, character(1)),
    message = vapply(failed, conditionMessage, character(1)),
    stringsAsFactors = FALSE
  )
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
