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
#' All samples share the rows of the matrix, so each must give the same
#' transcript names in the same order. The names files are read in the
#' session before any matrix is read or sent to a worker, under every plan:
#' each distinct names file once (a path given for several samples once,
#' and files with the same bytes once between them). The rows are the names
#' most samples give (of names given by as many samples, those of the
#' first). A sample whose names file cannot be read, or gives other names,
#' fails (its failure names its names file, the file the rows were read
#' from and the first difference) and its matrix is not read; the other
#' samples are kept. When no names file can be read, the first one's error
#' stops the call before any matrix is read. Under \code{multisession}
#' and \code{multicore} the checksums that tell files of the same bytes
#' are taken by the workers, a share each, when the files to compare come
#' to 32 MiB or more; a share whose worker fails is summed in the session.
#'
#' @section Errors and warnings:
#' Every condition names the file, and the sample when the result is a
#' matrix, for example "Reading 'study/S07/boot.gz' (sample 'S07'): the file
#' is cut short: its gzip stream stops before its end, after 239,800 bytes of
#' content, 14 replicates of 2,000 transcripts (16,000 bytes each) and
#' 15,800 bytes". All have classes and fields for \code{tryCatch()}:
#' \tabular{lll}{
#'   \strong{class} (\strong{inherits}) \tab \strong{when} \tab \strong{fields} \cr
#'   \code{quobrel_read_error} (\code{quobrel_error}) \tab one sample's file is not the replicates of its names \tab \code{path}, \code{sample}, \code{reader_message} \cr
#'   \code{quobrel_worker_error} (\code{quobrel_error}) \tab one sample's worker or job was lost \tab \code{path}, \code{sample}, \code{future_message} \cr
#'   \code{quobrel_study_error} (\code{quobrel_error}) \tab samples of a matrix failed \tab \code{failures}, \code{result} \cr
#'   \code{quobrel_study_warning} (\code{quobrel_warning}) \tab the same, with \code{on_error = "warn"} \tab \code{failures}, \code{result} \cr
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
#' other way round. A \code{quobrel_names_warning} comes once for each
#' names file whose names hold line breaks, as when a table is given as the
#' names file (\code{n_names}: how many). A \code{quobrel_n_boot_warning}
#' comes when the counts found from the files differ between samples, for
#' example "Samples hold different numbers of replicates: 'S13' holds 60;
#' the other 23 hold 100"; its fields are the samples off the most common
#' count and their counts. Counts given as \code{n_boot} are checked
#' instead.
#'
#' One unnamed sample raises its own \code{quobrel_read_error} (or, when
#' its worker was lost, \code{quobrel_worker_error}). In a matrix,
#' every sample is tried whatever fails; then the study's error or warning
#' lists the failed samples (the first three, then how many more).
#' \code{failures} is a data frame of the failed samples, one row each:
#' \code{sample}; \code{path}, the file that failed; \code{kind}, which
#' file that is: \code{"replicate"} (its matrix file), \code{"names"} (its
#' names file, which cannot be read or gives other names than the rows) or
#' \code{"worker"} (the worker or scheduler job reading it was lost: killed,
#' cancelled, out of memory, expired; \code{path} is then its matrix file);
#' and \code{message}. \code{result} is the matrix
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
#' n_boot} bytes, 160 MB for 200,000 transcripts by 100 replicates) and its
#' gzip file (not on the zlib-only build), for the length of the read. The
#' main session holds about twice the result matrix (\code{8 * n_trans *
#' n_samples} bytes) while a study is collected. One read uses its own
#' thread and, for a large matrix, up to three more, none running R code,
#' and never more than the CPUs the process may use (its affinity and CPU
#' quota; with one CPU, its own alone). Where \pkg{parallelly} is installed,
#' a read also runs on no more threads than
#' \code{parallelly::availableCores()} gives this process: in a future's
#' worker that is the worker's share (one, in a \code{multisession}
#' worker), and it follows \code{options(mc.cores)} and a scheduler's
#' allocation. \code{options(quobrel.threads = n)} limits every read to
#' \code{n} threads, its own included (\code{1}: no thread but the
#' caller's), in this session and in the workers of a study it starts;
#' \code{NULL}, the default, sets no limit of its own.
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
#' Samples go out in chunks, one future (one scheduler job) a chunk, of
#' \code{chunk_size} samples when it is given. By default a plan of
#' processes (\code{multisession}, \code{cluster}) gives each of its workers
#' (\code{future::nbrOfWorkers()}) a near-equal share of the samples, in
#' two chunks once a share holds two samples: first chunks that run from
#' half a share up, so that the workers finish them one after another and
#' their values come back while the others read, then the rest of each
#' share, largest first. Under a plan whose workers
#' are scheduler jobs (a \pkg{future.batchtools} plan such as
#' \code{batchtools_slurm}), a job costs its submission, its wait in the
#' queue and the start of R, seconds, so each job is given at least 100
#' samples or at least 1 GiB of files (by their sizes), whichever comes
#' first, and never are there more jobs than the plan's workers: 200 small
#' samples make 2 jobs; 500 samples of 35 MB (200,000 transcripts by 100
#' replicates, gzip) make 16 jobs of about 1.1 GB. The samples of a job
#' are those next to each other in \code{boot_file}, in near-equal shares
#' of bytes.
#'
#' Each future is collected on its own: when a worker dies (killed, out of
#' memory) or a scheduler job is cancelled, expires or vanishes, the samples
#' of its chunk are failures of kind \code{"worker"} ("the worker reading
#' this sample stopped before sending it back", then the framework's words;
#' see "Errors and warnings"), and the other chunks are kept. To read the
#' samples lost again:
#' \preformatted{
#' e <- tryCatch(boot_dispersion(files, names_file), quobrel_study_error = function(e) e)
#' lost <- subset(e$failures, kind == "worker")
#' again <- boot_dispersion(files[lost$sample], names_file)   # one names file for all
#' }
#' A plan whose worker died may refuse further futures: set it again with
#' \code{future::plan()} before the next study.
#'
#' Every future is resolved before the call returns or fails, and the
#' registry of each scheduler job is removed, so that nothing of a study is
#' left on disk or printed later. An interrupt (Ctrl-C) during a study
#' cancels the scheduler jobs it has submitted (\pkg{batchtools}'s
#' \code{killJobs()}), removes their registries and says so; futures of
#' other plans run to their end on their workers.
#'
#' Workers: at most the number of cores, and as many as memory allows (each
#' holds the matrix of the sample it reads).
#'
#' @section Progress:
#' When the suggested package \pkg{progressr} is installed, progress is
#' reported as samples are read: once a sample in this session, and under a
#' plan that reads elsewhere once a chunk as each chunk's results come back
#' (also while later chunks are still being submitted). In an interactive session wrap the call in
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
#'   scheduler job: \code{NULL} (the default) chooses by the plan and the
#'   files' sizes (see "Many samples in parallel"); otherwise one whole
#'   number of at least 1, which overrides it. Ignored when samples are read
#'   in this session. Ask a scheduler for the memory of one sample read at a
#'   time. A job whose chunk fails loses the chunk's samples, so very large
#'   chunks put more work at risk.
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
  threads <- thread_option()
  as_vector <- simplify && n == 1L && is.null(given_names(boot_file))
  samples <- sample_names(boot_file)
  labels <- if (as_vector) NA_character_ else samples
  boot_file <- unname(boot_file)
  names_file <- rep_len(unname(names_file), n)

  # The names first, under every plan: a sample whose names file fails, or
  # gives other names than the rows, is never read.
  known <- study_names(names_file, labels)
  store <- result_store(known$trans, samples, ratio)
  failed <- known$failed
  todo <- which(vapply(failed, is.null, logical(1)))
  read <- read_samples(todo, list(boot_file = boot_file, n_trans = length(known$trans), n_boot = n_boot,
                                  label = labels, threads = threads),
                       chunk_size, keep = function(ix, r) store$keep(ix, r), ready = store$prepare)
  failed[todo] <- lapply(read, function(r) if (inherits(r, "condition")) r)

  study_result(store, failed, known$trans, samples, as_vector, found, on_error)
}

# ---- The arguments ----------------------------------------------------------

check_paths <- function(x, name) {
  if (!is.character(x)) {
    stop(sprintf("'%s' must be a character vector of paths", name), call. = FALSE)
  }
  if (length(x) == 0L) stop(sprintf("'%s' is empty: no files were given", name), call. = FALSE)
  if (anyNA(x)) {
    stop(sprintf("'%s' has NA at element %d", name, which(is.na(x))[[1]]), call. = FALSE)
  }
}
