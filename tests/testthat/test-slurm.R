# A study through future.batchtools on a private single-node Slurm: the
# same values as in this session, failures kept with the work, jobs sized to
# their work, no job for a sample whose names fail, a cancelled job failing
# its own samples alone, and nothing left behind: no registry, no job, no
# word after the call.

# The batchtools registries under `dir`.
registries <- function(dir) list.files(dir, "^registry[.]rds$", recursive = TRUE, all.files = TRUE)

test_that("a study reads on Slurm as in this session, one job a chunk, and keeps its work", {
  skip_without_slurm()
  skip_without_fifos()
  skip_if_not_installed("progressr")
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
  # A study, and the jobs it took: as many as its work calls for without
  # chunk_size (five small samples: one), one a chunk with it.
  study_jobs <- function(...) {
    before <- slurm$jobs()
    got <- collect_conditions(boot_dispersion(...))
    got$jobs <- length(setdiff(slurm$jobs(), before))
    got
  }
  got <- study_jobs(files, study$names)
  expect_identical(got$value, here)
  expect_identical(got$jobs, 1L)
  got <- study_jobs(files, study$names, chunk_size = 3)
  expect_identical(got$value, here)
  expect_identical(got$jobs, 2L)

  # 200 small samples under the plan's 100 workers: a handful of jobs.
  many <- make_study(sprintf("M%03d", 1:200), n_trans = 50, n_boot = 4)
  many_files <- stats::setNames(many$boot, sprintf("M%03d", 1:200))
  future::plan(future.batchtools::batchtools_slurm, template = slurm$template)
  got <- study_jobs(many_files, many$names)
  expect_identical(got$value, expected_matrix(many, names(many_files)))
  expect_identical(got$jobs, 2L)

  # Progress follows the chunks as they are done, while later ones are
  # still being submitted (each submission waits for the scheduler).
  seen <- integer()
  future::plan(future.batchtools::batchtools_slurm, template = slurm$template)
  before <- slurm$jobs()
  got <- progressr::with_progress(
    withCallingHandlers(boot_dispersion(files, study$names, chunk_size = 1),
                        progression = function(p) {
                          if (identical(p$type, "update")) seen <<- c(seen, length(setdiff(slurm$jobs(), before)))
                        }),
    handlers = progressr::handler_void(), enable = TRUE)
  expect_identical(got, here)
  expect_length(seen, 5)
  expect_lt(seen[[1]], 5L)

  # S2's names differ from the others': S2 fails and no job reads it.
  renamed <- replace(study$names, 2, write_names(rev(study$trans)))
  got <- study_jobs(files, renamed, chunk_size = 1)
  expect_identical(got$jobs, 4L)
  expect_identical(got$error$failures[c("sample", "path", "kind")],
                   data.frame(sample = "S2", path = renamed[[2]], kind = "names", stringsAsFactors = FALSE))
  expect_identical(got$error$result, kept_without(want, "S2", got$error$failures))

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
  expect_identical(err$failures$kind, "worker")
  expect_identical(err$result, kept_without(want, "S3", err$failures))
  expect_identical(registries(file.path(slurm$dir, "jobs")), character())

  # A child R whose study lost a job says nothing more after the call, after
  # gc() and at its exit.
  stopper <- stop_reader_of_fifo(function(pid) system2("scancel", slurm_job_of(pid)))
  on.exit(end_process(stopper), add = TRUE, after = FALSE)
  child <- run_child_r(quote({
    suppressMessages(library(quobrel))
    options(future.cache.path = input$cache)
    future::plan(future.batchtools::batchtools_slurm, template = input$template)
    err <- tryCatch(boot_dispersion(input$files, input$names, n_boot = 6, chunk_size = 2),
                    quobrel_study_error = function(e) e)
    output <- err$failures
    message("returned")
    invisible(gc())
    message("collected")
  }), input = list(files = replace(files, 3, stopper$fifo), names = study$names,
                   cache = file.path(slurm$dir, "child"), template = slurm$template))
  expect_child_ok(child)
  expect_identical(utils::tail(child$out, 2), c("returned", "collected"))
  expect_identical(child$output$sample, c("S3", "S4"))
  expect_identical(child$output$kind, c("worker", "worker"))
  expect_identical(registries(file.path(slurm$dir, "child")), character())

  # Ctrl-C in a child R while its jobs wait on FIFOs nobody writes: the jobs
  # are cancelled, it says so, and no registry is left.
  waiting <- vapply(1:3, function(i) {
    fifo <- tempfile("fifo")
    stopifnot(system2("mkfifo", fifo) == 0)
    fifo
  }, character(1))
  # Whatever happens, each FIFO's reader gets an end of file at last.
  on.exit(for (fifo in waiting) system2("timeout", c("2", "sh", "-c", shQuote(sprintf(": > '%s'", fifo)))),
          add = TRUE, after = FALSE)
  pid_file <- tempfile()
  before <- slurm$jobs()
  child <- run_child_r(wait = FALSE, quote({
    writeLines(as.character(Sys.getpid()), input$pid_file)
    suppressMessages(library(quobrel))
    options(future.cache.path = input$cache)
    future::plan(future.batchtools::batchtools_slurm, template = input$template)
    boot_dispersion(input$files, input$names, n_boot = 6, chunk_size = 1)
  }), input = list(pid_file = pid_file, cache = file.path(slurm$dir, "interrupted"), template = slurm$template,
                   files = waiting, names = study$names[[1]]))
  running <- function() {
    shown <- system2("squeue", c("-h", "-t", "RUNNING", "-o", "%i"), stdout = TRUE)
    length(setdiff(as.integer(shown), before))
  }
  expect_true(wait_until(function() running() == 3L, seconds = 60))
  pid <- as.integer(readLines(pid_file))
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_until(function() !isTRUE(tools::pskill(pid, 0L)), seconds = 30))
  expect_true(wait_until(function() length(system2("squeue", "-h", stdout = TRUE)) == 0L, seconds = 30))
  expect_match(paste(readLines(child$log), collapse = "\n"),
               "Interrupted: 3 scheduler jobs of this study cancelled, and their registries removed", fixed = TRUE)
  expect_identical(registries(file.path(slurm$dir, "interrupted")), character())
})
