# The same study read under each future plan: values identical to the bit,
# every sample tried, and the failures of some kept with the work done on
# the others.

for (kind in c("sequential", "multisession", "cluster")) {
  test_that(paste("a study reads the same under plan", kind, "and keeps its work when samples fail"), {
    skip_if_not_installed("future.apply")
    skip_if_not_installed("parallelly")
    skip_if_not_installed("progressr")
    samples <- c("S1", "S2", "S3", "S4")
    study <- make_study(samples, n_trans = 2997, n_boot = c(30, 20, 30, 30))
    want <- expected_matrix(study, samples)
    files <- stats::setNames(study$boot, samples)
    # S2 cut short, as by a writer that stopped; S4 not there.
    cut <- gzip_cut(readBin(files[["S2"]], "raw", file.size(files[["S2"]])))
    cut_file <- write_raw(cut, tempfile(fileext = ".gz"))
    failing <- replace(files, c(2, 4), c(cut_file, file.path(dirname(files[[4]]), "gone.gz")))
    reasons <- c(
      sprintf("Reading '%s' (sample 'S2'): Error reading from file: unexpected end of file", cut_file),
      sprintf("Reading '%s' (sample 'S4'): cannot open the file: No such file or directory", failing[[4]]))
    failures <- data.frame(sample = c("S2", "S4"), path = unname(failing[c(2, 4)]),
                           kind = c("replicate", "replicate"), message = reasons,
                           stringsAsFactors = FALSE)
    message <- sprintf("2 of 4 samples failed: 'S2': %s; 'S4': %s", reasons[[1]], reasons[[2]])
    kept <- want
    kept[, c("S2", "S4")] <- NA_real_
    attr(kept, "n_boot")[c("S2", "S4")] <- NA_integer_
    attr(kept, "failures") <- failures

    under_plan(kind, function() {
      # Where the samples went: other processes than this one, except sequential.
      pids <- future.apply::future_sapply(1:2, function(i) Sys.getpid())
      expect_identical(all(pids == Sys.getpid()), kind == "sequential")

      steps <- 0
      got <- progressr::with_progress(
        withCallingHandlers(boot_dispersion(files, study$names[[1]]),
                            progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount,
                            quobrel_n_boot_warning = function(w) invokeRestart("muffleWarning")),
        handlers = progressr::handler_void(), enable = TRUE)
      expect_identical(got, want)
      expect_identical(steps, 4)
      expect_identical(boot_dispersion(files, study$names, c(30, 20, 30, 30)), want)

      err <- expect_error(boot_dispersion(failing, study$names), class = "quobrel_study_error")
      expect_s3_class(err, "quobrel_error")
      expect_identical(conditionMessage(err), message)
      expect_identical(err$failures, failures)
      expect_identical(err$result, kept)
      got <- collect_conditions(boot_dispersion(failing, study$names, on_error = "warn"))
      expect_identical(got$value, kept)
      expect_length(got$warnings, 1)
      w <- got$warnings[[1]]
      expect_identical(class(w), c("quobrel_study_warning", "quobrel_warning", "warning", "condition"))
      expect_identical(list(conditionMessage(w), w$failures, w$result), list(message, failures, kept))

      # A names file that cannot be read, or that gives other names than
      # the rows, fails its own samples, whatever their matrices hold, and
      # the others are kept.
      bad_names <- replace(study$names, 3, write_raw(charToRaw("ENST00000000001.1\t\n")))
      err <- expect_error(boot_dispersion(files, bad_names, c(30, 20, 30, 30)), class = "quobrel_study_error")
      expect_identical(err$failures, data.frame(
        sample = "S3", path = bad_names[[3]], kind = "names",
        message = sprintf("Reading '%s' (sample 'S3'): Invalid number of transcripts: n_trans=1", bad_names[[3]]),
        stringsAsFactors = FALSE))
      expect_identical(err$result, kept_without(want, "S3", err$failures))
      first_bad <- replace(study$names, 1, bad_names[[3]])
      err <- expect_error(boot_dispersion(files, first_bad, c(30, 20, 30, 30)), class = "quobrel_study_error")
      expect_identical(err$failures$sample, "S1")
      expect_identical(err$result, kept_without(want, "S1", err$failures))
      other <- replace(study$names, c(1, 3), c(write_names(rev(study$trans)), write_names(study$trans[-1])))
      err <- expect_error(boot_dispersion(files, other, c(30, 20, 30, 30)), class = "quobrel_study_error")
      expect_identical(err$failures[c("sample", "path", "kind")], data.frame(
        sample = c("S1", "S3"), path = other[c(1, 3)], kind = "names", stringsAsFactors = FALSE))
      expect_match(err$failures$message, sprintf("read from '%s'", other[[2]]), fixed = TRUE)
      expect_identical(err$result, kept_without(want, c("S1", "S3"), err$failures))
      expect_identical(future::nbrOfFreeWorkers(), future::nbrOfWorkers())

      # One unnamed sample keeps its own error.
      err <- expect_error(boot_dispersion(cut_file, study$names[[2]]), class = "quobrel_read_error")
      expect_identical(err[c("path", "sample")], list(path = cut_file, sample = NA_character_))
      expect_identical(conditionMessage(err), sub(" (sample 'S2')", "", reasons[[1]], fixed = TRUE))
    })
  })
}

test_that("without future and progressr a study reads in this session and says nothing", {
  # A library holding quobrel alone, for a fresh R that sees no other.
  lib <- tempfile("lib")
  dir.create(lib)
  expect_true(file.copy(system.file(package = "quobrel"), lib, recursive = TRUE))
  samples <- c("S1", "S2")
  study <- make_study(samples, n_trans = 100, n_boot = 6)
  child <- run_child_r(libs = lib, input = study[c("boot", "names")], quote({
    stopifnot(!requireNamespace("future", quietly = TRUE),
              !requireNamespace("progressr", quietly = TRUE))
    output <- quobrel::boot_dispersion(input$boot, input$names)
  }))
  expect_identical(child$out, character())
  expect_identical(expect_child_ok(child), expected_matrix(study, study$boot))
})
