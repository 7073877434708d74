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
#' name. Pipes and FIFOs are read like files.
#'
#' @section Errors and warnings:
#' Errors are plain R errors with these messages:
#' \itemize{
#'   \item \code{"'path' must be a single character string, not NA"};
#'     \code{"'n_trans' must be a single whole number within the integer
#'     range"}, the same for \code{n_boot}.
#'   \item \code{"Invalid number of transcripts: n_trans=\%d"},
#'     \code{"Invalid number of bootstraps:  n_boot=\%d"} (a dimension below
#'     2), \code{"Memory size overflow"} (a matrix of more than
#'     \eqn{2^{61}} values): before the file is opened.
#'   \item \code{"Failed to open file '\%s': \%s"}, with the system's reason.
#'   \item \code{"Incomplete read: expected \%zu bytes, got \%zu"}: the
#'     content is shorter than \code{8 * n_trans * n_boot} bytes. For a gzip
#'     file cut short, the bytes are those it still decodes to.
#'   \item \code{"Error reading from file: \%s"}, with the path and zlib's
#'     message: damaged gzip data (\code{"invalid block type"}, say), or a
#'     check value at the end that does not match (\code{"incorrect data
#'     check"}).
#'   \item \code{"cannot allocate a bootstrap matrix of \%.1f Gb"} (or
#'     \code{Mb}): the matrix does not fit in memory;
#'     \code{"Memory allocation failed"}: other memory needed for the read
#'     does not.
#' }
#' The one warning, \code{"Additional data exists in file after expected
#' matrix data"}, says the content is longer than the matrix: the result is
#' computed from the first \code{n_trans * n_boot} values. Bytes after the
#' last gzip member that do not start another member are ignored, as zlib
#' ignores them. A gzip file whose 8-byte end (check value and length) alone
#' is missing, with every byte of the matrix present, is read without a
#' message. A file that another process cuts short or rewrites while it is
#' read gives one of the errors or the warning above, never a crash.
#'
#' A call can be interrupted (Ctrl-C) while it reads; whatever the way it
#' ends, it leaves no file open and no memory behind.
#'
#' @section Memory and threads:
#' A call holds the matrix, \code{8 * n_trans * n_boot} bytes (160 MB for
#' 200,000 transcripts by 100 replicates), outside R's heap, so reading it
#' sets off no garbage collection, and hands it back to the system before it
#' returns. On a build with libdeflate, a gzip file is also held whole in
#' memory while it is decoded (its size on disk; a file much larger than the
#' matrix is left to zlib, which reads it a piece at a time). The result is
#' \code{8 * n_trans} bytes.
#'
#' The dispersion pass over a matrix of \eqn{2^{22}} (about 4.2 million)
#' values or more is shared among up to four threads, no more than the
#' machine's cores; each transcript is summed by one thread, in replicate
#' order, so the bits do not depend on the split. On Linux, a short-lived
#' thread has the system fault in the memory of the matrix (and of a gzip
#' file read whole) while the reader fills it. No R code runs off the main
#' thread. The pass is a small part of a call's time, so under a parallel
#' plan of \code{\link{boot_dispersion}} set the number of workers to at
#' most the number of cores.
#'
#' @section Implementation notes:
#' Where the package is built with libdeflate (\code{configure} says which
#' decoder it uses; \code{QUOBREL_ZLIB_ONLY=1} builds without it), a regular
#' file that starts like gzip is read whole into memory and decoded member by
#' member by libdeflate straight into the matrix, each member's header check
#' value (when it has one), CRC-32 and length checked. Anything that road is
#' not sure of (plain content, a pipe, a cut or damaged member, content
#' longer than the matrix) is read by zlib from the start, so values, errors
#' and warnings are zlib's.
#'
#' The one difference between the builds: these malformed deflate streams,
#' which zlib refuses, are decoded by libdeflate without an error when the
#' member's CRC-32 and length match. No writer makes them, and random damage
#' is caught by the CRC.
#' \enumerate{
#'   \item a dynamic block whose distance code has exactly one codeword, of
#'     length 1, used through the unassigned codeword 1 (read as that symbol;
#'     zlib: "invalid distance code");
#'   \item a dynamic block with no distance codes at all whose data holds a
#'     match (read as distance 1; zlib: "invalid distance code");
#'   \item a dynamic block whose literal/length code is end-of-block alone, of
#'     length 1, ended with the unassigned codeword 1 (zlib: "invalid
#'     literal/length code");
#'   \item a dynamic block declaring 287 or 288 literal/length codes, or 31 or
#'     32 distance codes (zlib: "too many length or distance symbols");
#'   \item a fixed-Huffman block using literal/length symbol 286 or 287 (read
#'     as length 258; zlib: "invalid literal/length code") or distance symbol
#'     30 or 31 (read as symbol 29; zlib: "invalid distance code").
#' }
#' Transcript names files are read by zlib alone
#' (\code{\link{parse_trans_names}}).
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
  path <- check_path(path)
  n_trans <- check_count(n_trans, "n_trans")
  n_boot <- check_count(n_boot, "n_boot")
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
#' \itemize{
#'   \item \code{"'path' must be a single character string, not NA"}.
#'   \item \code{"Failed to open file: \%s"}.
#'   \item \code{"No tabs found in the file"}: the first 5 MiB of the content
#'     hold no TAB. A file of a single name therefore fails this way.
#'   \item \code{"Empty file"}: no content at all.
#'   \item \code{"Gzip error: \%s"}, with the path and zlib's message: a
#'     damaged gzip file, or one cut short anywhere, its last 8 bytes
#'     included (\code{"unexpected end of file"}).
#'   \item \code{"Embedded NUL byte in the file at offset \%zu"}: an R string
#'     cannot hold a NUL.
#'   \item \code{"Memory allocation failed"}, \code{"Memory reallocation
#'     failed"}: the content does not fit in memory. zlib reads at most
#'     2,684,354,559 bytes of content; a longer one fails with
#'     \code{"Gzip error: \%s"} ending in \code{"request does not fit in an
#'     int"}. \code{"Failed to create R character element"}: a single name
#'     of 2 GiB or more.
#' }
#' A call can be interrupted (Ctrl-C) while it reads or makes the names.
#'
#' @section Memory:
#' The whole content is held in memory while the names are made (a buffer
#' that starts at 5 MiB and doubles as needed), besides the names themselves
#' as R strings (\code{object.size()} of 200,000 names of 17 characters: 17
#' MB).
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
  path.expand(path)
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
