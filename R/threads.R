# ---- The threads a read may run on ---------------------------------------
#
# The core never runs more threads than the CPUs the process may use (its
# affinity and CPU quota). What it cannot see is the share a plan gives this
# process (a future's worker, mc.cores, a scheduler's allocation without
# affinity) and the user's own limit; those come from here, bound as
# options(quobrel.threads) for each read, which the glue reads at the .Call.

# parallelly's ways of finding the CPUs this process is given, less those
# the core applies itself (affinity, control groups), which parallelly
# finds by reading files and running nproc: 4 ms a call, against under 1 ms
# for these.
given_cores_methods <- c("system", "mc.cores", "BiocParallel", "_R_CHECK_LIMIT_CORES_", "Bioconductor",
                         "LSF", "PJM", "PBS", "SGE", "Slurm", "fallback", "custom")

# The limit options(quobrel.threads) sets: NULL or one whole number of at
# least 1, as an integer.
thread_option <- function(limit = getOption("quobrel.threads")) {
  if (is.null(limit)) return(NULL)
  ok <- is.numeric(limit) && length(limit) == 1L && !is.na(limit) && limit >= 1 && limit == trunc(limit)
  if (!ok) {
    stop("options(quobrel.threads) must be NULL or one whole number of at least 1 (threads a read may run on)",
         call. = FALSE)
  }
  as.integer(min(limit, .Machine$integer.max))
}

# The most threads one read may run on: parallelly::availableCores() where
# parallelly is installed (in a future's worker, the worker's share), lowered
# to `limit` (by default options(quobrel.threads)); NA for no limit but the
# core's.
read_threads <- function(limit = getOption("quobrel.threads")) {
  limit <- thread_option(limit)
  if (requireNamespace("parallelly", quietly = TRUE)) {
    cores <- parallelly::availableCores(methods = given_cores_methods)
    limit <- min(limit, cores)
  }
  if (is.null(limit) || !is.finite(limit)) NA_integer_ else as.integer(min(limit, .Machine$integer.max))
}

# parallelly, where it is installed, is loaded with the package: every read
# asks it, and loading it takes some 15 ms, which the session's first read
# would otherwise pay.
.onLoad <- function(libname, pkgname) {
  requireNamespace("parallelly", quietly = TRUE)
  invisible()
}
