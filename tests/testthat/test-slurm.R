# A study through future.batchtools on a private single-node Slurm: the
# same values as in this session, failures kept with the work, one job a
# chunk, and a cancelled job failing its own samples alone.

test_that("a study reads on Slurm as in this session, one job a chunk, and keeps its work", {
  skip_without_slurm()
  skip_without_fifos()
  slurm <- start_slurm()
  on.exit(slurm$stop(), add = TRUE)
  samples <- sprintf("S%d", 1:5)
  study <- make_study(samples, n_trans = 400, n_boot = 6)
  want <- expected_matrix(study, samples)
  files <- stats::setNames(study$boot, samples)
  here <- boot_dispersion(files, study$names)
  expect_identical(here, want)

  # The jobs' registries under the slurm directory, not the working one.
  old_options <- options(future.cache.path = file.path(slurm$dir, "jobs"))
  on.exit(options(old_options), add = TRUE, after = FALSE)
  old <- future::plan(future.batchtools::batchtools_slurm, template = slurm$template, workers = 2)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  # A study, and the jobs it took: as many as the workers without
  # chunk_size, one a chunk with it.
  study_jobs <- function(...) {
    before <- slurm$jobs()
    got <- collect_conditions(boot_dispersion(...))
    got$jobs <- length(setdiff(slurm$jobs(), before))
    got
  }
  got <- study_jobs(files, study$names)
  expect_identical(got$value, here)
  expect_identical(got$jobs, 2L)

  # S4 missing: the study error, the others kept; three jobs of two samples,
  # all at once.
  future::plan(future.batchtools::batchtools_slurm, template = slurm$template)
  failing <- replace(files, 4, file.path(dirname(files[[4]]), "gone.gz"))
  got <- study_jobs(failing, study$names, chunk_size = 2)
  expect_identical(got$jobs, 3L)
  err <- got$error
  expect_s3_class(err, "quobrel_study_error")
  expect_identical(err$failures$sample, "S4")
  expect_identical(err$failures$message, sprintf(
    "Reading '%s' (sample 'S4'): cannot open the file: No such file or directory", failing[[4]]))
  expect_identical(err$result, kept_without(want, "S4", err$failures))

  # S3's file a FIFO nobody writes: its job is cancelled while it reads.
  stopper <- stop_reader_of_fifo(function(pid) system2("scancel", slurm_job_of(pid)))
  on.exit(end_process(stopper), add = TRUE, after = FALSE)
  held <- replace(files, 3, stopper$fifo)
  got <- study_jobs(held, study$names, n_boot = 6, chunk_size = 1)
  expect_identical(got$jobs, 5L)
  err <- got$error
  expect_s3_class(err, "quobrel_study_error")
  expect_identical(err$failures$sample, "S3")
  expect_match(err$failures$message, sprintf(
    "^Reading '%s' \\(sample 'S3'\\): the worker reading this sample stopped before sending it back: .+",
    stopper$fifo))
  expect_identical(err$result, kept_without(want, "S3", err$failures))
})
