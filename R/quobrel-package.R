#' quobrel: fast dispersion of transcript bootstrap replicates
#'
#' Reads files of bootstrap replicates of transcript quantifications (a bare
#' matrix of little-endian doubles, plain or gzip-compressed) with their
#' TAB-separated transcript names, and returns one dispersion value per
#' transcript: the sum of squared deviations of its replicates from their
#' mean, divided by that mean.
#'
#' @section Functions:
#' \describe{
#'   \item{\code{\link{boot_dispersion}}}{One sample or a whole study: reads
#'     each sample's replicates and names, finds the number of replicates
#'     from the file, and returns values named by transcript (a matrix of
#'     transcripts by samples for several). Samples are read in parallel
#'     under a \pkg{future} plan when \pkg{future} is installed, and a
#'     failed sample or worker does not lose the others.}
#'   \item{\code{\link{calc_boot_row_vals}}}{The replicate reader alone, for
#'     a file whose dimensions you know.}
#'   \item{\code{\link{parse_trans_names}}}{The names reader alone.}
#' }
#'
#' @section Getting started:
#' \code{vignette("quobrel", package = "quobrel")} walks through a small
#' study, from files to a figure of dispersion against mean count, with
#' errors, keeping partial work, and parallel plans.
#' \code{demo("dispersion", package = "quobrel")} reads the example shipped
#' in \code{system.file("extdata", package = "quobrel")}.
#'
#' @useDynLib quobrel
#' @keywords internal
"_PACKAGE"
