#' Dispersion of bootstrap replicates, one value per transcript
#'
#' Reads a bootstrap matrix file and returns, for each transcript, the sum of
#' squared deviations of its replicate values from their mean, divided by that
#' mean. That is \eqn{(n_{boot} - 1)} times the sample variance over the mean,
#' an overdispersion measure. Transcripts whose mean is below
#' \code{.Machine$double.eps} in magnitude get 0.
#'
#' The file holds \code{n_trans * n_boot} raw 8-byte little-endian doubles
#' with no header: all transcripts of the first replicate, then all of the
#' second, and so on. It may be gzip-compressed (one or several members);
#' that is detected from its content, not its name. Content past the matrix
#' is ignored with a warning.
#'
#' @param path Path of the file. A leading \code{~} is expanded.
#' @param n_trans Number of transcripts (matrix rows), a whole number of at
#'   least 2.
#' @param n_boot Number of bootstrap replicates (matrix columns), a whole
#'   number of at least 2.
#' @return A double vector of length \code{n_trans}, in transcript order.
#'   Results are exact to the bit: each transcript's sums are taken in
#'   replicate order, with every operation rounded on its own.
#' @seealso \code{\link{parse_trans_names}} for the matching transcript names.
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
#' @param path Path of the file. A leading \code{~} is expanded.
#' @return A character vector of the names, in file order.
#' @seealso \code{\link{calc_boot_row_vals}}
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
