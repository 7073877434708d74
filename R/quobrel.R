#' Dispersion of bootstrap replicates, one value per transcript
#'
#' Reads a bootstrap matrix file and returns, for each transcript, the sum of
#' squared deviations of its replicate values from their mean, divided by that
#' mean. That is \eqn{(n_{boot} - 1)} times the sample variance over the mean,
#' an overdispersion measure. Transcripts whose mean is below
#' \code{.Machine$double.eps} in magnitude get 0. A negative mean gives a
#' negative value (replicates -2 and -4 give -2/3, and a constant negative
#' transcript gives -0); a NaN among a transcript's replicates makes its value
#' NaN and leaves the others alone. \code{\link{boot_dispersion}} reads a
#' sample's names with its matrix, so that \code{n_trans} is never typed.
#'
#' The file holds \code{n_trans * n_boot} raw 8-byte little-endian doubles
#' with no header: all transcripts of the first replicate, then all of the
#' second, and so on. It may be gzip-compressed (one or several members);
#' that is detected from its content, not its name. Content past the matrix
#' is ignored with a warning. A gzip file whose 8-byte trailer alone is
#' missing, with every byte of the matrix present, is read without a message
#' (\code{\link{parse_trans_names}} reports the same cut). Pipes and FIFOs
#' are read like files.
#'
#' @section Exact to the bit:
#' The values are those of the two-pass computation in doubles: each
#' transcript's sum taken in replicate order, the mean, then the squared
#' deviations summed in replicate order, every operation rounded on its own
#' (no fused multiply-add). They are the same on every build and for a plain
#' file and its gzip form. They can differ in the last bits from
#' \code{rowSums((m - rowMeans(m))^2) / rowMeans(m)}, since R's
#' \code{rowSums} and \code{rowMeans} accumulate in long double: on a
#' 2,997 x 30 matrix, 1,833 of the 2,997 values were identical and the
#' largest relative difference was 8.7e-16.
#'
#' @section Errors and warnings:
#' \itemize{
#'   \item \code{"Invalid number of transcripts: n_trans=\%d"},
#'     \code{"Invalid number of bootstraps:  n_boot=\%d"} (a dimension below
#'     2), \code{"Memory size overflow"}: before the file is opened.
#'   \item \code{"Failed to open file '\%s': \%s"}, with the system's reason.
#'   \item \code{"Incomplete read: expected \%zu bytes, got \%zu"}: the
#'     content is shorter than the matrix (a cut gzip file counts what it
#'     decodes).
#'   \item \code{"Error reading from file: \%s"}, with zlib's message after
#'     the path: damaged gzip data, including a bad check value at the end.
#'   \item \code{"cannot allocate a bootstrap matrix of \%.1f Gb"} (or Mb) when the
#'     matrix does not fit in memory.
#'   \item The warning \code{"Additional data exists in file after expected
#'     matrix data"}: the file holds more than the matrix; the result is
#'     computed from the matrix alone.
#' }
#'
#' @section Memory:
#' A call holds the matrix (\code{8 * n_trans * n_boot} bytes, outside R's
#' heap, so reading it sets off no garbage collection, and returned to the
#' system before the call ends) and the result (\code{8 * n_trans} bytes).
#' Measured for 200,000 x 100 (160 MB), peak resident memory in a fresh R
#' process (R alone: 51 MB): 205 MB on plain input, 219 MB on gzip input
#' (193 MB of anonymous memory in both). A gzip file is read from a memory map
#' that is readable 16 MB at a time; only those pages count as resident.
#'
#' @section Two ways through gzip:
#' Where the package is built with libdeflate (\code{configure} says so), a
#' regular gzip file made only of complete members is decoded whole, member
#' by member, straight from a memory map of the file; anything else (plain
#' content, a pipe, a cut or damaged member, content longer than asked for)
#' is read by zlib from the start, so values, errors and warnings are zlib's.
#' A file cut short by another process while it is mapped is handed to zlib
#' as well. The one difference: these malformed streams, which zlib refuses,
#' are decoded without an error when the member's CRC-32 and length match
#' (no writer makes them, and random damage is caught by the CRC):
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
#' Built without libdeflate, or with \code{QUOBREL_ZLIB_ONLY=1}, zlib reads
#' every file.
#'
#' @param path Path of the file. A leading \code{~} is expanded.
#' @param n_trans Number of transcripts (matrix rows), a whole number of at
#'   least 2.
#' @param n_boot Number of bootstrap replicates (matrix columns), a whole
#'   number of at least 2.
#' @return A double vector of length \code{n_trans}, in transcript order.
#' @seealso \code{\link{boot_dispersion}} for a sample's values named by
#'   transcript; \code{\link{parse_trans_names}} for the names alone.
#' @examples
#' boot <- system.file("extdata", "example_boot.bin.gz", package = "quobrel")
#' disp <- calc_boot_row_vals(boot, n_trans = 12, n_boot = 20)
#' round(disp, 3)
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
#' names file written next to a bootstrap matrix, and returns them in file
#' order. The file may be gzip-compressed. Only TAB separates names: line
#' breaks inside the content belong to the name they fall in, and TAB, LF and
#' CR bytes at the very end are dropped. Names are returned as they stand, in
#' the native encoding, with no quoting or trimming.
#'
#' @section Errors:
#' \itemize{
#'   \item \code{"Failed to open file: \%s"}.
#'   \item \code{"No tabs found in the file"}: the first 5 MiB of the content
#'     hold no TAB. A file of a single name therefore fails this way.
#'   \item \code{"Empty file"}: no content at all.
#'   \item \code{"Gzip error: \%s"}, with zlib's message after the path: a
#'     damaged gzip file, or one cut short anywhere, its trailer included
#'     (\code{"unexpected end of file"}).
#'   \item \code{"Embedded NUL byte in the file at offset \%zu"}: R strings
#'     cannot hold a NUL.
#'   \item \code{"Memory allocation failed"}, \code{"Memory reallocation
#'     failed"}: the content does not fit in memory. zlib reads at most
#'     2,684,354,559 bytes of content; a longer one fails with
#'     \code{"Gzip error: \%s"} ending in \code{"request does not fit in an
#'     int"}.
#' }
#' A gzip file is read as \code{\link{calc_boot_row_vals}} reads it (see
#' "Two ways through gzip" there).
#'
#' @param path Path of the file. A leading \code{~} is expanded.
#' @return A character vector of the names, in file order.
#' @seealso \code{\link{boot_dispersion}}, \code{\link{calc_boot_row_vals}}
#' @examples
#' names_file <- system.file("extdata", "example_names.tsv.gz", package = "quobrel")
#' parse_trans_names(names_file)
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
