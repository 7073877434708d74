# Samples go out in chunks, one future a chunk, and a chunk whose worker
# dies or fails fails its own samples only.

test_that("chunk_size is one whole number of at least 1", {
  study <- make_study("S1", n_trans = 20, n_boot = 4)
  for (bad in list(0, NA, NA_integer_, 1.5, c(1, 2), -1, "2", integer(0), Inf)) {
    expect_error(boot_dispersion(study$boot, study$names, chunk_size = bad),
                 "'chunk_size' must be NULL or one whole number of at least 1", fixed = TRUE,
                 info = deparse(bad))
  }
  want <- boot_dispersion(study$boot, study$names)
  expect_identical(boot_dispersion(study$boot, study$names, chunk_size = 3L), want)
})

test_that("samples are cut into chunks of chunk_size, or evenly over the workers", {
  split_chunks <- get("split_chunks", envir = asNamespace("quobrel"))
  cases <- list(
    # A share a worker, in two rounds once a share holds two samples: the
    # first round's chunks from half a share up, then the rest of each
    # share, largest first.
    list(todo = 1:7, size = NULL, workers = 2, want = list(1:2, 3:4, 5:6, 7L)),
    list(todo = 1:7, size = NULL, workers = 3, want = list(1:2, 3L, 4:5, 6L, 7L)),
    list(todo = 1:120, size = NULL, workers = 8,
         want = unname(split(1:120, rep(1:16, c(8, 8, 9:14, 7, 7, 6:1))))),
    list(todo = 1:5, size = NULL, workers = 3, want = list(1:2, 3:4, 5L)),
    list(todo = c(2L, 5L), size = NULL, workers = 8, want = list(2L, 5L)),
    list(todo = 1:3, size = NULL, workers = Inf, want = list(1L, 2L, 3L)),
    list(todo = 1:7, size = 3L, workers = 2, want = list(1:3, 4:6, 7L)),
    list(todo = 1:7, size = 10L, workers = 2, want = list(1:7)),
    # Scheduler jobs (file sizes given): at least 100 samples or 1 GiB of
    # files a job, never more jobs than workers, split by bytes.
    list(todo = 1:300, size = NULL, workers = 100, sizes = rep(1e5, 300),
         want = list(1:100, 101:200, 201:300)),
    list(todo = 1:199, size = NULL, workers = 100, sizes = rep(1e5, 199), want = list(1:199)),
    list(todo = 1:300, size = NULL, workers = 2, sizes = rep(1e5, 300), want = list(1:150, 151:300)),
    list(todo = 1:8, size = NULL, workers = 100, sizes = rep(2^29, 8), want = list(1:2, 3:4, 5:6, 7:8)),
    list(todo = 1:8, size = NULL, workers = 3, sizes = rep(2^30, 8), want = list(1:3, 4:5, 6:8)),
    list(todo = 1:4, size = NULL, workers = 100, sizes = c(3, 1, 1, 1) * 2^30, want = list(1L, 2L, 3:4)),
    list(todo = 1:4, size = 2L, workers = 100, sizes = c(3, 1, 1, 1) * 2^30, want = list(1:2, 3:4))
  )
  for (case in cases) {
    expect_identical(lapply(split_chunks(case$todo, case$size, case$workers, case$sizes), as.integer),
                     lapply(case$want, as.integer),
                     info = paste(length(case$todo), case$size, case$workers, sum(case$sizes)))
  }
})

test_that("a multisession worker killed during a study fails its chunk's samples alone", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_without_fifos()
  samples <- sprintf("S%d", 1:6)
  study <- make_study(samples, n_trans = 300, n_boot = 8)
  want <- expected_matrix(study, samples)
  files <- stats::setNames(study$boot, samples)
  # S2's file is a FIFO nobody writes: its worker waits until killed.
  stopper <- stop_reader_of_fifo(function(pid) tools::pskill(pid, tools::SIGKILL))
  on.exit(end_process(stopper), add = TRUE)
  files[["S2"]] <- stopper$fifo
  under_plan("multisession", function() {
    err <- expect_error(boot_dispersion(files, study$names, n_boot = 8, chunk_size = 3),
                        class = "quobrel_study_error")
    expect_identical(err$failures$sample, c("S1", "S2", "S3"))
    expect_identical(err$failures$path, unname(files[1:3]))
    expect_identical(err$failures$kind, rep("worker", 3))
    for (i in 1:3) {
      expect_match(err$failures$message[[i]], sprintf(
        "^Reading '%s' \\(sample 'S%d'\\): the worker reading this sample stopped before sending it back: .+",
        files[[i]], i))
    }
    expect_match(conditionMessage(err), "^3 of 6 samples failed: 'S1': ")
    expect_identical(err$result, kept_without(want, c("S1", "S2", "S3"), err$failures))
    # Set again, the plan reads the whole study.
    future::plan(future::multisession, workers = 2)
    expect_identical(boot_dispersion(stats::setNames(study$boot, samples), study$names, chunk_size = 2),
                     want)
  })
})

test_that("a chunk whose worker fails outside the reader fails its samples, and one sample raises it", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  samples <- c("S1", "S2", "S3")
  study <- make_study(samples, n_trans = 200, n_boot = 5)
  want <- expected_matrix(study, samples)
  files <- stats::setNames(study$boot, samples)
  # One worker that reads, one whose quobrel fails before it reads (as
  # where R cannot allocate the chunk's results).
  cl <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl[2], function() {
    ns <- asNamespace("quobrel")
    unlockBinding("read_chunk", ns)
    assign("read_chunk", function(...) stop("cannot allocate vector of size 1.5 Gb"), envir = ns)
    invisible()
  })
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE)
  err <- expect_error(boot_dispersion(files, study$names, chunk_size = 2), class = "quobrel_study_error")
  expect_identical(err$failures$sample, "S3")
  expect_identical(err$failures$kind, "worker")
  expect_match(err$failures$message, sprintf(
    "^Reading '%s' \\(sample 'S3'\\): the worker reading this sample failed before sending it back: cannot allocate vector of size 1.5 Gb$",
    files[["S3"]]))
  expect_identical(err$result, kept_without(want, "S3", err$failures))
  # One sample alone raises its worker's error.
  future::plan(future::cluster, workers = cl[2])
  e <- expect_error(boot_dispersion(study$boot[[1]], study$names[[1]]), class = "quobrel_worker_error")
  expect_identical(e[c("path", "sample")], list(path = study$boot[[1]], sample = NA_character_))
  expect_match(conditionMessage(e), sprintf("^Reading '%s': the worker reading this sample failed", study$boot[[1]]))
})

test_that("under multisession the names files are summed on the workers, and compared as here", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  samples <- sprintf("S%d", 1:6)
  study <- make_study(samples, n_trans = 20, n_boot = 4)
  want <- expected_matrix(study, samples)
  files <- stats::setNames(study$boot, samples)
  # S1 and S2 name one path; S3's file has the same bytes; S4's the same
  # names in another form, S6 a copy of it; S5's other bytes of the size of
  # S4's. Named from their directory, which the workers were not started in.
  dir <- tempfile("names")
  dir.create(dir)
  plain <- write_names(study$trans, file.path(dir, "plain.tsv"), gzip = FALSE)
  other <- write_names(rev(study$trans), file.path(dir, "other.tsv"), gzip = FALSE)
  stopifnot(file.size(plain) == file.size(other), file.copy(plain, file.path(dir, "copy.tsv")))
  names_files <- c(study$names[[1]], study$names[[1]], study$names[[3]], "plain.tsv", "other.tsv", "copy.tsv")
  ns <- asNamespace("quobrel")
  calls <- new.env()
  calls$parse <- 0
  calls$sums <- 0
  # What this session does, in order: a names file summed here or parsed,
  # a share of the sums sent out, a future's value taken.
  calls$events <- character()
  happened <- function(what) bquote(assign("events", c(.(calls)$events, .(what)), envir = .(calls)))
  suppressMessages({
    trace("parse_trans_names", where = ns, print = FALSE,
          exit = bquote({
            assign("parse", .(calls)$parse + 1, envir = .(calls))
            .(happened(quote(paste("parse", basename(path)))))
          }))
    # The files summed here.
    trace("md5sum", where = asNamespace("tools"), print = FALSE,
          exit = bquote({
            assign("sums", .(calls)$sums + length(files), envir = .(calls))
            .(happened(quote(paste("sum", basename(files)))))
          }))
    trace("future", where = asNamespace("future"), print = FALSE,
          exit = bquote(if (identical(label, "quobrel-names-sums")) .(happened("sums out"))))
    trace("value", where = asNamespace("future"), print = FALSE, tracer = happened("value"))
  })
  on.exit(suppressMessages({
    untrace("parse_trans_names", where = ns)
    untrace("md5sum", where = asNamespace("tools"))
    untrace("future", where = asNamespace("future"))
    untrace("value", where = asNamespace("future"))
  }), add = TRUE)
  # Every names file is worth summing elsewhere, however small.
  sums_anywhere(function() under_plan("multisession", function() {
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    # (Starting the workers takes values of its own.)
    calls$events <- character()
    err <- expect_error(boot_dispersion(files, names_files, n_boot = 4), class = "quobrel_study_error")
    expect_identical(err$failures$sample, "S5")
    expect_identical(err$failures$path, "other.tsv")
    expect_identical(err$result, kept_without(want, "S5", err$failures))
    expect_identical(calls$parse, 3)
    expect_identical(future::nbrOfFreeWorkers(), future::nbrOfWorkers())
    # The first names file, which no checksum can spare, is summed here and
    # parsed once the shares of the others are out and before their sums
    # are taken; the others parsed wait for the sums.
    first <- basename(study$names[[1]])
    first_value <- match("value", calls$events)
    expect_identical(calls$events[seq_len(first_value)],
                     c("sums out", "sums out", paste("sum", first), paste("parse", first), "value"))
    expect_identical(calls$sums, 1)
    expect_identical(grep("^parse", calls$events[-seq_len(first_value)], value = TRUE),
                     c("parse plain.tsv", "parse other.tsv"))
  }))
  # In this session, the same, summed here.
  whole <- replace(names_files, 4:6, file.path(dir, names_files[4:6]))
  err <- expect_error(boot_dispersion(files, whole, n_boot = 4), class = "quobrel_study_error")
  expect_identical(err$failures$sample, "S5")
  expect_identical(calls$parse, 6)
  expect_identical(calls$sums, 6)
})
