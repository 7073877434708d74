#' @keywords internal
#' @useDynLib quobrel
"_PACKAGE"
