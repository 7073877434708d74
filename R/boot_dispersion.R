#' Dispersion of one or many samples, named by transcript
#'
#' Reads each sample's bootstrap matrix file together with its transcript
#' names file and returns the dispersion of every transcript (see
#' \code{\link{calc_boot_row_vals}} for the value itself), named by
#' transcript. The number of transcripts is always the number of names in the
#' names file, so a wrong \code{n_boot} cannot go unnoticed: it meets the
#' reader's error ("Incomplete read: ...") or its warning ("Additional data
#' exists in file after expected matrix data").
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
#' matrix, as readers of many files at once such as \code{vroom()} always
#' return one table.
#'
#' Sample names are \code{names(boot_file)} when given (they must be unique;
#' empty ones are filled in; names that are the paths themselves, as
#' \code{fs::dir_ls()} gives, count as none). Otherwise they are taken from
#' the paths: the parts of the paths that differ between samples, such as the
#' sample directory of \code{quant/S1/aux_info/bootstrap/bootstraps.gz}
#' beside \code{quant/S2/aux_info/bootstrap/bootstraps.gz}, or the file name
#' without its extensions (\code{ctrl.bin.gz} gives \code{ctrl}; of
#' \code{ctrl.1.bin.gz} and \code{ctrl.2.bin.gz} only the shared
#' \code{.bin.gz} goes), made unique with \code{\link{make.unique}}. A single
#' file on its own is named by its file name without extensions
#' (\code{bootstraps}), so code that reads batches of unknown size and wants
#' stable column names should name the files.
#'
#' All samples must give the same transcript names in the same order, since
#' they share the rows of the matrix; samples whose names differ are refused
#' with an error naming both names files.
#'
#' @section Errors and warnings:
#' A problem with one file is signalled as a condition that names it:
#' \itemize{
#'   \item \code{quobrel_read_error} (inherits from \code{quobrel_error} and
#'     \code{error}), for example "Reading 'a/boot.gz': Incomplete read:
#'     expected 719280 bytes, got 479520";
#'   \item \code{quobrel_read_warning} (inherits from \code{quobrel_warning}
#'     and \code{warning}), for example "Reading 'b/boot.gz' (sample 'b'):
#'     Additional data exists in file after expected matrix data".
#' }
#' Both carry the fields \code{path} (the file), \code{sample} (the sample
#' name; \code{NA} when the result is a vector) and \code{reader_message} (the
#' reader's own message). A names file of fewer than two names is the file
#' named when the reader refuses the count ("Invalid number of transcripts:
#' ..."); \code{n_boot} below 2 is refused before any file is read. When the
#' transcript names contain line breaks, which happens when a table is passed
#' as the names file, a
#' \code{quobrel_names_warning} (fields \code{path}, \code{sample} and
#' \code{n_names}, the number of such names) says so. Samples whose names
#' differ give a \code{quobrel_names_mismatch} error whose field \code{path}
#' holds both names files and \code{sample} both sample names.
#'
#' @section Many samples in parallel:
#' When the suggested package \pkg{future.apply} is installed, samples are
#' read through the \pkg{future} framework and the plan set with
#' \code{future::plan()} decides where: \code{plan(sequential)} (the default)
#' reads them one after the other in the current R session,
#' \code{plan(multisession)} in background R sessions on this machine, and
#' \code{plan(cluster)} or a \pkg{future.batchtools} plan on other machines,
#' which need quobrel installed and the files under the same paths. Without
#' \pkg{future.apply} samples are read one after the other. Results are
#' identical to the bit whatever the plan. Workers send back only the values
#' and a checksum of the names file; the main session reads the names once
#' and checks them against the checksum (a \code{quobrel_names_changed} error,
#' fields \code{path} and \code{sample}, "the names file changed while it was
#' read", when they differ). Names files that are not regular files (pipes)
#' are read once, where the sample is, and their names sent back.
#' Conditions from workers are relayed with their class and fields.
#'
#' Each sample being read holds its whole matrix in memory
#' (\code{8 * n_trans * n_boot} bytes, 160 MB for 200,000 transcripts by 100
#' replicates) and, on a build with libdeflate, its whole gzip file, besides
#' its result and the R session itself (about 52 MB for R alone), so size the
#' number of workers to the memory as well as to the cores.
#'
#' When the suggested package \pkg{progressr} is installed, progress is
#' reported once per sample: wrap the call in
#' \code{progressr::with_progress()} to see a progress bar.
#'
#' @param boot_file Paths of the bootstrap matrix files, one per sample, as
#'   read by \code{\link{calc_boot_row_vals}}. Names, when given, are the
#'   sample names.
#' @param names_file Paths of the transcript names files, as read by
#'   \code{\link{parse_trans_names}}, one per sample, in the order of
#'   \code{boot_file} (use \code{rep(path, length(boot_file))} when the
#'   samples share one).
#' @param n_boot Number of bootstrap replicates: one whole number for all
#'   samples, or one per sample.
#' @param simplify If \code{TRUE} (the default), a single unnamed sample gives
#'   a named vector rather than a one-column matrix.
#' @return A double vector named by transcript, or a matrix of transcripts by
#'   samples with both names as dimnames; see "Return type".
#' @seealso \code{\link{calc_boot_row_vals}} and
#'   \code{\link{parse_trans_names}}, the readers it is built on.
#' @examples
#' boot <- system.file("extdata", "example_boot.bin.gz", package = "quobrel")
#' trans <- system.file("extdata", "example_names.tsv.gz", package = "quobrel")
#'
#' # One sample: a vector named by transcript.
#' disp <- boot_dispersion(boot, trans, n_boot = 20)
#' round(head(sort(disp, decreasing = TRUE), 3), 3)
#'
#' # A wrong number of replicates is an error that names the file.
#' try(boot_dispersion(boot, trans, n_boot = 30))
#'
#' # Several samples (here the same file twice): transcripts by samples.
#' m <- boot_dispersion(c(ctrl = boot, treated = boot), c(trans, trans),
#'                      n_boot = 20)
#' dim(m)
#' colnames(m)
#'
#' \dontrun{
#' # Samples in parallel, with a progress bar.
#' future::plan(future::multisession)
#' progressr::with_progress(
#'   m <- boot_dispersion(boot_files, names_files, n_boot = 100)
#' )
#' }
#' @export
boot_dispersion <- function(boot_file, names_file, n_boot, simplify = TRUE) {
  check_paths(boot_file, "boot_file")
  check_paths(names_file, "names_file")
  n <- length(boot_file)
  if (length(names_file) != n) {
    stop(sprintf("'boot_file' and 'names_file' must have the same length, not %d and %d",
                 n, length(names_file)), call. = FALSE)
  }
  if (!length(n_boot) %in% c(1L, n)) {
    stop(sprintf("'n_boot' must be one number or one per sample (%d), not %d numbers",
                 n, length(n_boot)), call. = FALSE)
  }
  n_boot <- rep_len(vapply(n_boot, check_count, integer(1), name = "n_boot"), n)
  if (any(n_boot < 2L)) {
    stop(sprintf("'n_boot' must be at least 2 replicates, not %d", n_boot[n_boot < 2L][[1]]),
         call. = FALSE)
  }
  if (!is.logical(simplify) || length(simplify) != 1L || is.na(simplify)) {
    stop("'simplify' must be TRUE or FALSE", call. = FALSE)
  }
  as_vector <- simplify && n == 1L && is.null(given_names(boot_file))
  samples <- sample_names(boot_file)
  labels <- if (as_vector) NA_character_ else samples
  boot_file <- path.expand(unname(boot_file))
  names_file <- path.expand(unname(names_file))

  results <- map_samples(n, list(boot_file = boot_file, names_file = names_file,
                                 n_boot = n_boot, label = labels, main_pid = Sys.getpid()))
  trans <- common_names(results, names_file, labels)
  if (as_vector) {
    values <- results[[1]]$values
    names(values) <- trans
    return(values)
  }
  values <- vapply(results, function(r) r$values, numeric(length(trans)))
  dimnames(values) <- list(trans, samples)
  values
}

check_paths <- function(x, name) {
  if (!is.character(x) || length(x) == 0L || anyNA(x)) {
    stop(sprintf("'%s' must be a character vector of paths, with no NA", name), call. = FALSE)
  }
}

# Readable, unique sample names: the user's names where given, otherwise the
# part of the paths that differs between samples.
sample_names <- function(paths) {
  derived <- path_labels(unname(paths))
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

path_labels <- function(paths) {
  parts <- strsplit(gsub("\\\\", "/", paths), "/+")
  parts <- lapply(parts, function(p) p[nzchar(p) & p != "."])
  if (length(parts) > 1L) {
    # Drop the leading and trailing path components all samples share.
    same_at <- function(get) {
      k <- 0L
      shortest <- min(lengths(parts))
      while (k < shortest - 1L) {
        x <- vapply(parts, function(p) get(p, k), character(1))
        if (any(x != x[[1]])) break
        k <- k + 1L
      }
      k
    }
    lead <- same_at(function(p, k) p[[k + 1L]])
    parts <- lapply(parts, function(p) p[seq.int(lead + 1L, length.out = length(p) - lead)])
    trail <- same_at(function(p, k) p[[length(p) - k]])
    parts <- lapply(parts, function(p) p[seq_len(length(p) - trail)])
  } else {
    trail <- 0L
    parts <- lapply(parts, function(p) p[length(p)])
  }
  has_file <- lengths(parts) > 0L
  if (trail == 0L && any(has_file)) {
    files <- vapply(parts[has_file], function(p) p[[length(p)]], character(1))
    bare <- without_extensions(files)
    parts[has_file] <- Map(function(p, b) c(p[-length(p)], b), parts[has_file], bare)
  }
  labels <- vapply(parts, function(p) if (length(p)) paste(p, collapse = "/") else "", character(1))
  labels[!nzchar(labels)] <- "sample"
  labels
}

# File names without their extensions (such as .bin.gz), where that leaves
# distinct files distinct: otherwise only the extensions they all share go,
# so that ctrl.1.bin.gz and ctrl.2.bin.gz stay ctrl.1 and ctrl.2.
without_extensions <- function(files) {
  ext <- "\\.[[:alnum:]]{1,4}$"
  distinct <- function(x) all(nzchar(x)) && length(unique(x)) == length(unique(files))
  bare <- sub("(\\.[[:alnum:]]{1,4})*$", "", files)
  if (distinct(bare)) return(bare)
  repeat {
    at <- regexpr(ext, files)
    if (any(at < 0L) || any(substring(files, at) != substring(files[[1]], at[[1]]))) break
    bare <- substr(files, 1L, at - 1L)
    if (!distinct(bare)) break
    files <- bare
  }
  files
}

# Runs read_sample() for every sample: through future.apply under the user's
# plan when it is installed and the plan is not sequential, otherwise here.
# Reports one progress step per sample when progressr is installed.
map_samples <- function(n, args) {
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = n)
  }
  step <- function(i) {
    r <- do.call(read_sample, c(list(i), args))
    if (!is.null(progress)) progress()
    r
  }
  if (!use_futures()) return(lapply(seq_len(n), step))
  # What a worker runs finds read_sample() in the worker's own quobrel and
  # its arguments among the globals the future sends. Arguments sent through
  # `...` or in the function's own environment cost several times more per
  # sample on multisession workers, as did the package's function itself.
  step <- function(i) {
    read <- get("read_sample", envir = asNamespace("quobrel"), inherits = FALSE)
    r <- read(i, boot_file, names_file, n_boot, label, main_pid)
    if (!is.null(progress)) progress()
    r
  }
  environment(step) <- globalenv()
  future.apply::future_lapply(seq_len(n), step, future.packages = "quobrel",
                              future.globals = c(args, list(progress = progress)))
}

# The arguments a worker's function finds among the future's globals.
#' @importFrom utils globalVariables
NULL
utils::globalVariables(c("boot_file", "names_file", "n_boot", "label", "main_pid"))

use_futures <- function() {
  requireNamespace("future.apply", quietly = TRUE) &&
    !inherits(future::plan("next"), "sequential")
}

# Reads sample i, where the plan puts it. In another process it sends back
# only the values and a checksum of the names file; the main process gets
# the names once (see common_names()).
read_sample <- function(i, boot_file, names_file, n_boot, label, main_pid) {
  names_path <- names_file[[i]]
  trans <- read_names(names_path, label[[i]])
  warned <- FALSE
  check_trans <- function() {
    if (!warned) warned <<- warn_line_breaks(trans, names_path, label[[i]])
  }
  # Too few names is the names file's fault; the reader says what it needs.
  blamed <- if (length(trans) < 2L) names_path else boot_file[[i]]
  values <- with_file_context(calc_boot_row_vals(boot_file[[i]], length(trans), n_boot[[i]]),
                              blamed, label[[i]], before = check_trans)
  # A pipe cannot be read twice, so its names travel. Pipes and devices
  # show no size, and a stored file that gave names has one.
  send_names <- Sys.getpid() == main_pid || !isTRUE(file.size(names_path) > 0)
  list(values = values,
       names = if (send_names) trans,
       checksum = if (!send_names) names_checksum(names_path),
       names_warned = warned)
}

names_checksum <- function(path) unname(tools::md5sum(path))

read_names <- function(path, sample) with_file_context(parse_trans_names(path), path, sample)

# Evaluates a reader call, re-signalling its errors and warnings as classed
# conditions that name the file; `before` runs first (once a condition comes).
with_file_context <- function(expr, path, sample, before = NULL) {
  # The warning handler sits outside the error handler, so that a warning
  # turned into an error (options(warn = 2)) is not wrapped a second time.
  withCallingHandlers(
    withCallingHandlers(
      expr,
      error = function(e) {
        if (inherits(e, "quobrel_error")) return()
        if (!is.null(before)) before()
        stop(file_condition(e, path, sample, "error"))
      }
    ),
    warning = function(w) {
      if (inherits(w, "quobrel_warning")) return()
      if (!is.null(before)) before()
      warning(file_condition(w, path, sample, "warning"))
      invokeRestart("muffleWarning")
    }
  )
}

where <- function(path, sample) {
  if (is.na(sample)) sprintf("'%s'", path) else sprintf("'%s' (sample '%s')", path, sample)
}

file_condition <- function(cond, path, sample, kind) {
  reader_message <- conditionMessage(cond)
  structure(
    class = c(paste0("quobrel_read_", kind), paste0("quobrel_", kind), kind, "condition"),
    list(message = sprintf("Reading %s: %s", where(path, sample), reader_message),
         call = NULL, path = path, sample = sample, reader_message = reader_message)
  )
}

# Warns, and returns TRUE, when names hold line breaks: a table given as the
# names file reads as a few names with whole lines inside.
warn_line_breaks <- function(trans, path, sample) {
  bad <- sum(grepl("[\r\n]", trans, perl = TRUE, useBytes = TRUE))
  if (bad == 0L) return(FALSE)
  msg <- sprintf(paste("Names file %s: %d of %d transcript names contain line breaks;",
                       "names must be separated by TAB (was a table given as the names file?)"),
                 where(path, sample), bad, length(trans))
  warning(structure(
    class = c("quobrel_names_warning", "quobrel_warning", "warning", "condition"),
    list(message = msg, call = NULL, path = path, sample = sample, n_names = bad)
  ))
  TRUE
}

# The transcript names all samples share; refuses samples whose names differ.
# Each names file whose checksum was not seen before is read once, here.
common_names <- function(results, names_file, label) {
  changed <- function(i) {
    msg <- sprintf("Reading %s: the names file changed while it was read",
                   where(names_file[[i]], label[[i]]))
    stop(structure(
      class = c("quobrel_names_changed", "quobrel_error", "error", "condition"),
      list(message = msg, call = NULL, path = names_file[[i]], sample = label[[i]])
    ))
  }
  # The names as a worker read them: its checksum must still hold after.
  read_here <- function(i) {
    trans <- read_names(names_file[[i]], label[[i]])
    if (!identical(names_checksum(names_file[[i]]), results[[i]]$checksum)) changed(i)
    trans
  }
  first <- results[[1]]
  trans <- if (is.null(first$names)) read_here(1L) else first$names
  seen <- first$checksum
  for (i in seq_along(results)) {
    r <- results[[i]]
    if (i > 1L) {
      remote <- is.null(r$names)
      names_i <- if (!remote) r$names else if (r$checksum %in% seen) trans else read_here(i)
      if (!identical(names_i, trans)) {
        names_mismatch(trans, names_i, names_file[c(1L, i)], label[c(1L, i)])
      }
      if (remote) seen <- union(seen, r$checksum)
    }
    # Names read here that do not count the values read there.
    if (length(r$values) != length(trans)) changed(i)
  }
  if (!any(vapply(results, function(r) r$names_warned, logical(1)))) {
    warn_line_breaks(trans, names_file[[1]], label[[1]])
  }
  trans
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
