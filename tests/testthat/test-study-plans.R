# The same study read under each future plan: values identical to the bit,
# conditions relayed from the workers with their class and fields.

for (kind in c("sequential", "multisession", "cluster")) {
  test_that(paste("a study reads the same under plan", kind), {
    skip_if_not_installed("future.apply")
    skip_if_not_installed("parallelly")
    skip_if_not_installed("progressr")
    samples <- c("S1", "S2", "S3", "S4")
    study <- make_study(samples, n_trans = 2997, n_boot = c(30, 20, 30, 30))
    want <- expected_matrix(study, samples)
    under_plan(kind, function() {
      # Where the samples went: other processes than this one, except sequential.
      pids <- future.apply::future_sapply(1:2, function(i) Sys.getpid())
      expect_identical(all(pids == Sys.getpid()), kind == "sequential")

      # The matrices are read in this session only under plan(sequential),
      # and names come back from the samples only when they were read here.
      here <- new.env()
      here$calls <- 0
      count <- function() here$calls <- here$calls + 1
      sent <- function(results) here$sent <- vapply(results, function(r) !is.null(r$names), NA)
      suppressMessages({
        trace("calc_boot_row_vals", where = asNamespace("quobrel"), print = FALSE,
              tracer = bquote(.(count)()))
        trace("common_names", where = asNamespace("quobrel"), print = FALSE,
              tracer = bquote(.(sent)(results)))
      })
      on.exit(suppressMessages({
        untrace("calc_boot_row_vals", where = asNamespace("quobrel"))
        untrace("common_names", where = asNamespace("quobrel"))
      }), add = TRUE)
      steps <- 0
      got <- progressr::with_progress(
        withCallingHandlers(boot_dispersion(study$boot, study$names, c(30, 20, 30, 30)),
                            progression = function(p) if (identical(p$type, "update")) steps <<- steps + 1),
        handlers = progressr::handler_void(), enable = TRUE)
      expect_identical(got, want)
      expect_identical(steps, 4)
      expect_identical(here$calls, if (kind == "sequential") 4 else 0)
      expect_identical(here$sent, rep(kind == "sequential", 4))

      # S2 read with S1's count: the error names S2's file, wherever it ran.
      err <- expect_error(boot_dispersion(study$boot, study$names, 30), class = "quobrel_read_error")
      expect_identical(err[c("path", "sample", "reader_message")],
                       list(path = study$boot[[2]], sample = "S2",
                            reader_message = "Incomplete read: expected 719280 bytes, got 479520"))
      expect_identical(conditionMessage(err), sprintf(
        "Reading '%s' (sample 'S2'): Incomplete read: expected 719280 bytes, got 479520", study$boot[[2]]))

      # S1 and S3 read with 15 replicates: one warning each, in sample order.
      got <- collect_conditions(boot_dispersion(study$boot[c(1, 3)], study$names[c(1, 3)], 15))
      expect_identical(lapply(got$warnings, function(w) class(w)),
                       rep(list(c("quobrel_read_warning", "quobrel_warning", "warning", "condition")), 2))
      expect_identical(lapply(got$warnings, function(w) w$sample), list("S1", "S3"))
      expect_identical(lapply(got$warnings, function(w) w$path), as.list(study$boot[c(1, 3)]))
      expect_identical(dimnames(got$value), list(study$trans, c("S1", "S3")))

      # Names are compared wherever the samples were read.
      write_names(study$trans, study$names[[4]], gzip = FALSE)
      expect_identical(boot_dispersion(study$boot, study$names, c(30, 20, 30, 30)), want)
      write_names(rev(study$trans), study$names[[4]])
      err <- expect_error(boot_dispersion(study$boot, study$names, c(30, 20, 30, 30)),
                          class = "quobrel_names_mismatch")
      expect_identical(err$path, study$names[c(1, 4)])
      expect_identical(err$sample, c("S1", "S4"))
    })
  })
}

test_that("a worker in another process sends back the values and a checksum, not the names", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  study <- make_study("S1", n_trans = 300, n_boot = 5)
  main <- Sys.getpid()
  read_remote <- function() {
    future::value(future::future(
      quobrel:::read_sample(1L, study$boot, study$names, 5L, NA_character_, main),
      packages = "quobrel"))
  }
  here <- quobrel:::read_sample(1L, study$boot, study$names, 5L, NA_character_, main)
  expect_identical(here$names, study$trans)
  there <- under_plan("multisession", read_remote)
  expect_null(there$names)
  expect_identical(there$checksum, unname(tools::md5sum(study$names)))
  expect_identical(there$values, here$values)
})

test_that("a names file that is a pipe is read once, where the sample is, and its names sent back", {
  skip_without_fifos()
  study <- make_study("S1", n_trans = 300, n_boot = 5)
  # The pipe written twice over, a second after the first: a second read
  # would find the names again.
  fifo <- tempfile("fifo")
  stopifnot(system2("mkfifo", fifo) == 0)
  bytes <- readBin(study$names, "raw", file.size(study$names))
  writer <- parallel::mcparallel({
    for (k in 1:2) {
      con <- file(fifo, "wb")
      writeBin(bytes, con)
      close(con)
      Sys.sleep(1)
    }
  }, silent = TRUE)
  on.exit({
    tools::pskill(writer$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(writer, wait = TRUE))
  })
  # As in a worker of another process (the main process's id is not ours).
  got <- quobrel:::read_sample(1L, study$boot, fifo, 5L, NA_character_, main_pid = -1L)
  expect_identical(got$names, study$trans)
  expect_null(got$checksum)
  expect_identical(got$values, reference_dispersion(study$m[[1]]))
})

test_that("without future.apply and progressr a study reads in this session and says nothing", {
  # A library holding quobrel alone, for a fresh R that sees no other.
  lib <- tempfile("lib")
  dir.create(lib)
  expect_true(file.copy(system.file(package = "quobrel"), lib, recursive = TRUE))
  samples <- c("S1", "S2")
  study <- make_study(samples, n_trans = 100, n_boot = 6)
  io <- tempfile(fileext = ".rds")
  saveRDS(study[c("boot", "names")], io)
  script <- tempfile(fileext = ".R")
  writeLines(c(
    'stopifnot(!requireNamespace("future.apply", quietly = TRUE),',
    '          !requireNamespace("progressr", quietly = TRUE))',
    sprintf('study <- readRDS("%s")', io),
    sprintf('saveRDS(quobrel::boot_dispersion(study$boot, study$names, 6), "%s")', io)
  ), script)
  env <- paste0(c("R_LIBS=", "R_LIBS_SITE=", "R_LIBS_USER="), lib)
  said <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                  stdout = TRUE, stderr = TRUE, env = env)
  expect_identical(said, character())
  expect_identical(readRDS(io), expected_matrix(study, samples))
})
