# Runs the test suite against the installed package and ends with the line
# "N passed, N failed"; exits non-zero when any test fails or errors.
# Under CI=true a skipped test counts as a failure.
# Tests that build C++ against the sources run here, not on CRAN.
Sys.setenv(NOT_CRAN = "true")
# Count every failure rather than stop at the tenth.
options(testthat.progress.max_fails = Inf)
results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "quobrel", load_package = "installed",
  stop_on_failure = FALSE, reporter = testthat::ProgressReporter$new(show_praise = FALSE)
))
passed <- sum(results$passed)
skipped <- sum(results$skipped)
failed <- sum(results$failed) + sum(results$error)
on_ci <- identical(tolower(Sys.getenv("CI")), "true")
if (skipped > 0) {
  cat(sprintf("%d test%s skipped%s\n", skipped, if (skipped == 1) "" else "s",
              if (on_ci) " (not allowed under CI)" else ""))
  if (on_ci) failed <- failed + skipped
}
cat(sprintf("%d passed, %d failed\n", passed, failed))
counts <- Sys.getenv("QUOBREL_COUNTS")
if (nzchar(counts)) cat(passed, failed, "\n", file = counts, append = TRUE)
quit(status = if (failed > 0) 1 else 0)
