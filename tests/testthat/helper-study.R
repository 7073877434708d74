# Study fixtures: one directory per sample, study/<sample>/boot.gz beside
# study/<sample>/names.tsv.gz.

write_names <- function(trans, path = tempfile(fileext = ".tsv.gz"), gzip = TRUE) {
  bytes <- charToRaw(paste0(paste(trans, collapse = "\t"), "\n"))
  write_raw(if (gzip) gzip_raw(bytes) else bytes, path)
}

transcript_ids <- function(n, seed = 1) {
  set.seed(seed)
  sprintf("ENST%011d.%d", sample.int(1e9, n), sample.int(15, n, TRUE))
}

# Writes samples under one root; returns boot and names paths and the
# matrices, so tests can build the expected values. `form` is a form of
# content_forms(): "plain", "gzip" (one member) or "gzip_2", "gzip_3".
make_study <- function(samples, n_trans = 50, n_boot = 10, trans = transcript_ids(n_trans),
                       form = "gzip") {
  root <- file.path(tempfile("study"), "study")
  n_boot <- rep_len(n_boot, length(samples))
  out <- list(boot = character(), names = character(), m = list(), trans = trans)
  for (i in seq_along(samples)) {
    dir <- file.path(root, samples[[i]])
    dir.create(dir, recursive = TRUE)
    m <- bootstrap_matrix(length(trans), n_boot[[i]], seed = i)
    out$boot[[i]] <- write_form(doubles_raw(m), form, file.path(dir, "boot.gz"))
    out$names[[i]] <- write_names(trans, file.path(dir, "names.tsv.gz"))
    out$m[[i]] <- m
  }
  out
}

# Writes bytes in one of the forms of content_forms().
write_form <- function(bytes, form, path = tempfile()) {
  content <- content_forms(bytes, splits = if (form %in% c("gzip_2", "gzip_3")) 2:3 else integer(0))
  write_raw(unlist(content[[form]]), path)
}

expected_matrix <- function(study, samples) {
  want <- vapply(study$m, reference_dispersion, numeric(length(study$trans)))
  dimnames(want) <- list(study$trans, samples)
  with_n_boot(want, stats::setNames(vapply(study$m, ncol, integer(1)), samples))
}

# x with the replicate counts a result carries.
with_n_boot <- function(x, n_boot) {
  attr(x, "n_boot") <- n_boot
  x
}

# Every warning an expression signals, the expression's value and any error
# it ends with, as condition objects.
collect_conditions <- function(expr) outcome_of(expr, conditions = TRUE)

# Runs fun() under a future plan: "sequential", "multisession" (two
# background sessions) or "cluster" (a two-worker PSOCK cluster of separate R
# processes). Workers get this session's library paths, so they load the
# same installed quobrel.
under_plan <- function(kind, fun) {
  cl <- NULL
  old <- switch(kind,
    sequential = future::plan(future::sequential),
    multisession = future::plan(future::multisession, workers = 2),
    cluster = {
      cl <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
      future::plan(future::cluster, workers = cl)
    })
  on.exit({
    future::plan(old)
    if (!is.null(cl)) parallel::stopCluster(cl)
  }, add = TRUE)
  fun()
}
