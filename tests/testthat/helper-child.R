# Code run in a child R process, so that a crash, a thread or a peak of
# memory is the child's own, not the test session's.

# Runs R code in a fresh Rscript that sees this session's libraries; returns
# its exit status and what it printed. `wrapper` runs the Rscript under
# another program (strace). A child that hangs is stopped after two minutes.
run_child_r <- function(code, wrapper = character()) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  limit <- if (nzchar(Sys.which("timeout"))) c("timeout", "120")
  args <- c(limit, wrapper, rscript, "--vanilla", shQuote(script))
  out <- suppressWarnings(system2(args[[1]], args[-1], stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), out = out)
}

on_ci <- function() identical(tolower(Sys.getenv("CI")), "true")
