# ---- Sample names ----------------------------------------------------------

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

