#' Dispersion of bootstrap replicates, one value per transcript
#'
#' Reads a file of bootstrap replicates and returns, for each transcript, the
#' sum of squared deviations of its replicates from their mean, divided by
#' that mean: \eqn{(n_{boot} - 1)} times the variance over the mean. For
#' replicates that vary as Poisson counts do, this is close to
#' \eqn{n_{boot} - 1}; larger values mean more uncertainty than the counts
#' alone explain. Most users call \code{\link{boot_dispersion}}, which also
#' reads the transcript names, finds \code{n_boot} from the file and reads
#' many samples at once.
#'
#' The file holds \code{n_trans * n_boot} 8-byte IEEE doubles in
#' little-endian byte order, with no header: all transcripts of the first
#' replicate, then all of the second, and so on. In R, such a file is written
#' with \code{writeBin(as.double(m), path, size = 8, endian = "little")} from
#' a matrix \code{m} of transcripts by replicates. It may be gzip-compressed,
#' as one gzip member or several concatenated ones (\code{gzfile()} in R,
#' \code{gzip}, \code{pigz}); that is found from the content, not from the
#' name; a plain file whose first two bytes are \code{1f 8b} is therefore
#' read as gzip. Pipes and FIFOs are read like files, and a read that waits
#' on one can be interrupted; one that no writer opens blocks the call.
#'
#' @section Errors and warnings:
#' Errors are plain R errors with these messages (\code{\%s} the path or
#' the system's reason, \code{\%d} and \code{\%zu} numbers):
#' \tabular{ll}{
#'   \strong{message} \tab \strong{when} \cr
#'   \code{'path' must be a single character string, not NA}; \code{'n_trans' must be a single whole number within the integer range} (the same for \code{n_boot}) \tab an argument of the wrong kind \cr
#'   \code{Invalid number of transcripts: n_trans=\%d}, \code{Invalid number of bootstraps:  n_boot=\%d} \tab a dimension below 2 \cr
#'   \code{Memory size overflow} \tab a matrix of more than \eqn{2^{61}} values \cr
#'   \code{Failed to open file '\%s': \%s} \tab the file cannot be opened (the system's reason) \cr
#'   \code{Incomplete read: expected \%zu bytes, got \%zu} \tab the content is shorter than \code{8 * n_trans * n_boot} bytes; for a gzip file cut short, the bytes are those it still decodes to \cr
#'   \code{Error reading from file: \%s} \tab damaged gzip data, with the path and zlib's message (\code{invalid block type}, \code{incorrect data check}, ...), also after the matrix: a gzip member that ends before its 8-byte check value and length, even once every byte of the matrix is there, or another member begun and cut, gives \code{unexpected end of file}; a read the system fails, with the path and the system's reason (\code{Input/output error}); an interrupted read is asked again \cr
#'   \code{File '\%s' was cut while it was read: ...}, \code{File '\%s' grew while it was read: ...} \tab a regular file whose reads end before the size it had when it was opened, or go on past it \cr
#'   \code{cannot allocate a bootstrap matrix of \%.1f Gb} (or \code{Mb}); \code{Memory allocation failed} \tab the matrix, or other memory the read needs, does not fit \cr
#' }
#' The one warning, \code{Additional data exists in file after expected
#' matrix data}, says the content is longer than the matrix: the values are
#' those of the first \code{n_trans * n_boot} doubles. Values are only
#' returned once the check value of every gzip member that holds them has
#' been read and holds, at any size of file: a member that goes on past the
#' matrix is read to its end, and damage in it, or a member cut short, is an
#' error (\code{Error reading from file}). A file that another
#' process cuts short or rewrites during the read gives one of these
#' messages, never a crash. A call can be interrupted (Ctrl-C); it leaves
#' no file open and no memory behind.
#'
#' The dimensions are taken as given: a file of the same size read with
#' other dimensions (say transcripts and replicates swapped) gives values
#' without an error, and so do a file of 4-byte floats and one of doubles in
#' the other byte order. \code{\link{boot_dispersion}} takes the number of
#' transcripts from the names and checks or finds the number of replicates.
#'
#' @section Memory and threads:
#' A call holds the matrix, \code{8 * n_trans * n_boot} bytes (160 MB for
#' 200,000 transcripts by 100 replicates), outside R's heap, and a gzip
#' file of up to about the matrix's size (not on the zlib-only build), only
#' for the length of the call; the result is \code{8 * n_trans} bytes. Only the
#' memory the file's content fills is used: dimensions too large for the
#' file fail with \code{Incomplete read} in the time and memory of what the
#' file holds. The pass
#' over a matrix of about 4 million values or more is shared among up to
#' four threads, never more than the CPUs the process may use (its affinity
#' and CPU quota; with one CPU, the call runs on its own thread), none of
#' them running R code. For
#' many files in parallel (see \code{\link{boot_dispersion}}), workers: at
#' most the number of cores, and as many as memory allows (each holds the
#' matrix of the sample it reads).
#'
#' @param path Path of the file. A leading \code{~} is expanded.
#' @param n_trans Number of transcripts (matrix rows), a whole number of at
#'   least 2 (a double such as \code{2e5} is fine).
#' @param n_boot Number of bootstrap replicates (matrix columns), a whole
#'   number of at least 2.
#' @return A double vector of length \code{n_trans}, in transcript order,
#'   without names.
#'
#'   A transcript whose mean is below \code{.Machine$double.eps} in magnitude
#'   gets 0, so transcripts without expression give 0 rather than \code{NaN}.
#'   A negative mean gives a negative value (replicates -2 and -4 give
#'   -2/3); a \code{NaN} among a transcript's replicates makes its value
#'   \code{NaN} and leaves the other transcripts alone.
#'
#'   The values are those of the two-pass computation in doubles: each
#'   transcript's sum taken in replicate order, then the squared deviations
#'   from the mean, every operation rounded on its own (no fused
#'   multiply-add). So a file gives the same bits on every build, and a plain
#'   file and its gzip form give identical results. They can differ in the
#'   last bits from \code{rowSums((m - rowMeans(m))^2) / rowMeans(m)}, since
#'   R's \code{rowSums()} and \code{rowMeans()} accumulate in long double
#'   (the largest relative difference on a matrix of 2,997 x 30 was
#'   8.7e-16).
#' @seealso \code{\link{boot_dispersion}} for samples named by transcript,
#'   with \code{n_boot} found from the file; \code{\link{parse_trans_names}}
#'   for the names alone; \code{vignette("quobrel")} for a worked example.
#' @examples
#' boot <- system.file("extdata", "example_boot.bin.gz", package = "quobrel")
#' disp <- calc_boot_row_vals(boot, n_trans = 12, n_boot = 20)
#' round(disp, 3)
#'
#' # A matrix written from R and read back.
#' m <- matrix(rpois(5 * 10, lambda = 1:5), nrow = 5)
#' path <- tempfile(fileext = ".gz")
#' con <- gzfile(path, "wb")
#' writeBin(as.double(m), con, size = 8, endian = "little")
#' close(con)
#' calc_boot_row_vals(path, n_trans = 5, n_boot = 10)
#'
#' # A wrong n_boot: too many replicates is an error, too few a warning.
#' try(calc_boot_row_vals(path, n_trans = 5, n_boot = 11))
#' @export
calc_boot_row_vals <- function(path, n_trans, n_boot) {
  read_matrix(check_path(path), check_count(n_trans, "n_trans"), check_count(n_boot, "n_boot"),
              read_threads())
}

# The replicate reader on arguments already checked, with the most threads
# it may run on (NA: no limit but the CPUs the process may use), which the
# reader takes from options(quobrel.threads), bound here for the read.
read_matrix <- function(path, n_trans, n_boot, threads) {
  old <- options(quobrel.threads = if (!is.na(threads)) threads)
  on.exit(options(old), add = TRUE)
  .Call("calc_boot_row_vals", path, n_trans, n_boot, NULL, PACKAGE = "quobrel")
}

#' Transcript names from a tab-separated file
#'
#' Reads a file of transcript names separated by TAB characters, such as the
#' names file that goes with a bootstrap replicate file, and returns them in
#' file order.
#'
#' Names separated by TAB, on one line or several; the file may be
#' gzip-compressed (found from the content, not the name). Only TAB
#' separates names: a line break inside the content belongs to the name it
#' falls in, and TAB, LF and CR bytes at the very end are dropped. Names are
#' returned as they stand, in the native encoding, with no quoting or
#' trimming. In R, such a file is written with
#' \code{con <- gzfile(path, "w"); writeLines(paste(names, collapse = "\\t"),
#' con); close(con)}.
#'
#' @section Errors:
#' Errors are plain R errors with these messages (\code{\%s} the path and,
#' for gzip, zlib's message):
#' \tabular{ll}{
#'   \strong{message} \tab \strong{when} \cr
#'   \code{'path' must be a single character string, not NA} \tab not a path \cr
#'   \code{Failed to open file: \%s} \tab the file cannot be opened (\code{\link{boot_dispersion}} gives the system's reason) \cr
#'   \code{Empty file} \tab no content at all \cr
#'   \code{No tabs found in the file} \tab the first 5 MiB of the content hold no TAB, so a file of a single name fails this way \cr
#'   \code{Embedded NUL byte in the file at offset \%zu} \tab a NUL byte, which an R string cannot hold (a replicate file given as the names file fails this way or the one above) \cr
#'   \code{Gzip error: \%s} \tab a damaged gzip file, or one cut short anywhere (\code{unexpected end of file}); a read the system fails, plain or gzip (the path and the system's reason, \code{Input/output error}); content longer than 2,684,354,559 bytes (\code{request does not fit in an int}) \cr
#'   \code{File '\%s' was cut while it was read: ...}, \code{File '\%s' grew while it was read: ...} \tab a regular file whose reads end before the size it had when it was opened, or go on past it: the names are those of the whole file or none \cr
#'   \code{Memory allocation failed}, \code{Memory reallocation failed}, \code{Failed to create R character element} \tab the content, or a single name of 2 GiB or more, does not fit \cr
#' }
#' A call can be interrupted (Ctrl-C) while it reads, a pipe or FIFO that
#' waits for its writer too, or while it makes the names.
#'
#' @section Memory and threads:
#' The whole content is held in memory while the names are made, besides
#' the names themselves as R strings (\code{object.size()} of 200,000 names
#' of 17 characters: 17 MB). The read runs on the calling thread alone.
#'
#' @param path Path of the file. A leading \code{~} is expanded.
#' @return A character vector of the names, in file order.
#' @seealso \code{\link{boot_dispersion}}, \code{\link{calc_boot_row_vals}}
#' @examples
#' names_file <- system.file("extdata", "example_names.tsv.gz", package = "quobrel")
#' parse_trans_names(names_file)
#'
#' # Line breaks belong to the names; only TAB separates them.
#' path <- tempfile()
#' writeBin(charToRaw("tx1\ttx2\ntx3\n"), path)
#' parse_trans_names(path)
#' @export
parse_trans_names <- function(path) {
  path <- check_path(path)
  .Call("parse_trans_names", path, PACKAGE = "quobrel")
}

check_path <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop("'path' must be a single character string, not NA", call. = FALSE)
  }
  # As given: the reader expands a leading ~ and leaves the rest to the
  # system, whatever its length.
  path
}

check_count <- function(x, name) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) &&
    abs(x) <= .Machine$integer.max && x == trunc(x)
  if (!ok) {
    stop(sprintf("'%s' must be a single whole number within the integer range", name),
         call. = FALSE)
  }
  as.integer(x)
}
