# ---- The result, once every sample has been tried ---------------------------

# The values read, named by transcript (and sample), with each sample's
# number of replicates as attribute "n_boot" (NA for a sample that failed),
# divided by n_boot - 1 under `ratio`. For a matrix, then: the warning of
# counts found that differ, and the study's failures, kept as attribute
# "failures" of the matrix that the error carries or "warn" returns. The
# values and counts are those `store` took in as the samples were read.
study_result <- function(store, failed, trans, samples, as_vector, found, on_error) {
  if (as_vector) {
    if (!is.null(failed[[1]])) stop(failed[[1]])
    values <- store$take()[, 1]
    names(values) <- trans
    attr(values, "n_boot") <- store$counts[[1]]
    return(values)
  }
  values <- store$take()
  attr(values, "n_boot") <- store$counts
  if (found) warn_counts(store$counts)
  bad <- !vapply(failed, is.null, logical(1))
  if (any(bad)) {
    failures <- failure_table(failed[bad])
    attr(values, "failures") <- failures
    study_failed(failures, values, on_error)
  }
  values
}

# Where a study's values go as they come in: the transcripts by samples
# matrix, made all NA by prepare() (while workers read, so that its memory
# is in place when their values come back) or when the first sample
# arrives, and each sample's count. Its keep() stores a chunk's values (as
# ratios when asked: each divided by the sample's n_boot - 1) and lets them
# go, leaving TRUE in their place, so that the main session holds the
# matrix beside one chunk's values, no more. take() hands the matrix over.
result_store <- function(trans, samples, ratio) {
  store <- new.env(parent = emptyenv())
  store$values <- NULL
  store$prepare <- function() {
    if (is.null(store$values)) {
      store$values <- matrix(NA_real_, length(trans), length(samples), dimnames = list(trans, samples))
    }
    invisible()
  }
  # Taken out of the store, so that the matrix has one reference and is
  # written in place, not copied.
  store$take <- function() {
    store$prepare()
    values <- store$values
    store$values <- NULL
    values
  }
  store$counts <- stats::setNames(rep(NA_integer_, length(samples)), samples)
  store$keep <- function(ix, results) {
    if (!any(vapply(results, is.double, logical(1)))) return(results)
    values <- store$take()
    for (j in seq_along(ix)) {
      x <- results[[j]]
      if (!is.double(x)) next
      k <- ix[[j]]
      store$counts[[k]] <- attr(x, "n_boot", exact = TRUE)
      values[, k] <- if (ratio) x / (store$counts[[k]] - 1L) else x
      results[j] <- list(TRUE)
    }
    store$values <- values
    results
  }
  store
}

# Warns when the counts found from the files differ: the most common count
# (the largest of those tied) is the study's, and the samples off it are
# named with theirs. Failed samples (NA) are left out.
warn_counts <- function(counts) {
  held <- counts[!is.na(counts)]
  if (length(unique(held)) < 2L) return(invisible(FALSE))
  tally <- table(held)
  usual <- max(as.integer(names(tally))[tally == max(tally)])
  off <- held[held != usual]
  shown <- utils::head(off, 3L)
  others <- length(held) - length(off)
  msg <- sprintf("Samples hold different numbers of replicates: %s%s; the other %s %s",
                 paste(sprintf("'%s' holds %s", names(shown), fmt(shown)), collapse = ", "),
                 if (length(off) > 3L) sprintf(" and %d more", length(off) - 3L) else "",
                 if (others == 1L) "holds" else sprintf("%d hold", others), fmt(usual))
  warning(structure(
    class = c("quobrel_n_boot_warning", "quobrel_warning", "warning", "condition"),
    list(message = msg, call = NULL, n_boot = off, sample = names(off))
  ))
  invisible(TRUE)
}

