#' quobrel: fast dispersion of transcript bootstrap replicates
#'
#' Reads files of bootstrap replicates of transcript quantifications (a bare
#' matrix of little-endian doubles, plain or gzip-compressed) with their
#' TAB-separated transcript names, and returns one dispersion value per
#' transcript: the sum of squared deviations of its replicates from their
#' mean, divided by that mean (or, with \code{ratio = TRUE}, the
#' variance-to-mean ratio).
#'
#' @section Getting started:
#' \code{vignette("quobrel", package = "quobrel")} walks through a small
#' study: from files to a figure, the counts the result carries, pooling
#' samples, errors and keeping partial work, and parallel plans.
#' \code{demo("dispersion", package = "quobrel")} reads the example shipped
#' in \code{system.file("extdata", package = "quobrel")}.
#'
#' @section Functions:
#' \describe{
#'   \item{\code{\link{boot_dispersion}}}{One sample or a whole study: reads
#'     each sample's replicates and names, finds the number of replicates
#'     from the file, and returns values named by transcript (a matrix of
#'     transcripts by samples for several), with each sample's count as
#'     \code{attr(, "n_boot")}. Samples are read in parallel under a
#'     \pkg{future} plan when \pkg{future} is installed, and a failed
#'     sample or worker does not lose the others.}
#'   \item{\code{\link{calc_boot_row_vals}}}{The replicate reader alone, for
#'     a file whose dimensions you know.}
#'   \item{\code{\link{parse_trans_names}}}{The names reader alone.}
#' }
#'
#' @section Memory and threads:
#' Each file read holds its matrix, \code{8 * n_trans * n_boot} bytes,
#' outside R's heap for the length of the read; a study's main session holds
#' about twice the result. A read uses up to four threads, never more than
#' the CPUs the process may use, none running R code. Workers: at most the number of cores, and as many as memory allows
#' (each holds the matrix of the sample it reads).
#'
#' @useDynLib quobrel
"_PACKAGE"
