# What a study takes from its paths and names files as bytes: sample names
# from any path, and names files compared as they were parsed.

test_that("a path not valid in the session's encoding names its sample and is read", {
  skip_on_os("windows")
  skip_if_not(isTRUE(l10n_info()[["UTF-8"]]), "not a UTF-8 session")
  study <- make_study("S1", n_trans = 30, n_boot = 4)
  want <- expected_matrix(study, "S1")[, 1]
  dir <- tempfile("paths")
  dir.create(dir)
  # "café.gz" in Latin-1: bytes that are not UTF-8.
  latin1 <- paste0(dir, "/", rawToChar(as.raw(c(0x63, 0x61, 0x66, 0xe9))), ".gz")
  stopifnot(!validUTF8(latin1), file.copy(study$boot, latin1))
  expect_identical(as.vector(boot_dispersion(latin1, study$names)), as.vector(want))
  m <- boot_dispersion(c(latin1, latin1), study$names)
  expect_identical(charToRaw(colnames(m)[[1]]), charToRaw(latin1))
  expect_identical(charToRaw(colnames(m)[[2]]), charToRaw(paste0(latin1, ".1")))
  expect_identical(unname(m[, 2]), unname(want))
  gone <- paste0(dir, "/", rawToChar(as.raw(c(0x67, 0x6f, 0x6e, 0xe9))), ".gz")
  err <- expect_error(boot_dispersion(c(ok = latin1, gone), study$names), class = "quobrel_study_error")
  expect_identical(charToRaw(err$failures$sample), charToRaw(gone))
})

test_that("each distinct names file is parsed once, and with none readable no matrix is read", {
  study <- make_study(sprintf("S%d", 1:5), n_trans = 20, n_boot = 4)
  want <- expected_matrix(study, sprintf("S%d", 1:5))
  files <- stats::setNames(study$boot, sprintf("S%d", 1:5))
  # S1 and S2 name one path; S3's file has the same bytes; S4's the same
  # names in another form; S5's other bytes of the same size.
  plain <- write_names(study$trans, gzip = FALSE)
  other <- write_names(rev(study$trans), gzip = FALSE)
  stopifnot(file.size(plain) == file.size(other))
  names_files <- c(study$names[[1]], study$names[[1]], study$names[[3]], plain, other)
  calls <- new.env()
  calls$parse <- 0
  calls$read <- 0
  ns <- asNamespace("quobrel")
  suppressMessages({
    trace("parse_trans_names", where = ns, print = FALSE,
          exit = bquote(assign("parse", .(calls)$parse + 1, envir = .(calls))))
    # The samples' matrices only: a names file that cannot be opened is
    # opened as a matrix once to say why.
    trace("read_matrix", where = ns, print = FALSE,
          exit = bquote(if (path %in% .(unname(files))) assign("read", .(calls)$read + 1, envir = .(calls))))
  })
  on.exit(suppressMessages({
    untrace("parse_trans_names", where = ns)
    untrace("read_matrix", where = ns)
  }), add = TRUE)
  err <- expect_error(boot_dispersion(files, names_files, n_boot = 4), class = "quobrel_study_error")
  expect_identical(err$failures$sample, "S5")
  expect_identical(err$result, kept_without(want, "S5", err$failures))
  expect_identical(calls$parse, 3)
  expect_identical(calls$read, 4)
  # No names file that reads: the first one's error, before any matrix.
  calls$parse <- 0
  calls$read <- 0
  gone <- file.path(dirname(study$names), "gone.tsv")
  err <- expect_error(boot_dispersion(files, gone, n_boot = 4), class = "quobrel_read_error")
  expect_identical(err[c("path", "sample", "kind")], list(path = gone[[1]], sample = "S1", kind = "names"))
  expect_identical(calls$read, 0)
})

test_that("a names file rewritten after its parse is not taken for a later copy", {
  # Same size, other names: once the first file is parsed it is rewritten
  # with the second's bytes, which must not make the second a copy of it,
  # whether the checksums are taken here or on the workers (the second and
  # a third, a copy of the first as it was, make them worth sending out).
  study <- make_study(c("S1", "S2", "S3"), n_trans = 3, n_boot = 4, trans = c("tA1", "tA2", "tA3"))
  files <- stats::setNames(study$boot, c("S1", "S2", "S3"))
  parses <- new.env()
  # (trace() and untrace() say what they do as messages.)
  suppressMessages(trace("parse_trans_names", where = asNamespace("quobrel"), print = FALSE, exit = bquote({
    assign("n", .(parses)$n + 1, envir = .(parses))
    if (.(parses)$n == 1) file.copy(.(parses)$second, .(parses)$first, overwrite = TRUE)
  })))
  on.exit(suppressMessages(untrace("parse_trans_names", where = asNamespace("quobrel"))), add = TRUE)
  for (plan in c("sequential", "multisession")) {
    first <- write_names(c("tA1", "tA2", "tA3"), gzip = FALSE)
    second <- write_names(c("tB1", "tB2", "tB3"), gzip = FALSE)
    third <- tempfile()
    stopifnot(file.size(first) == file.size(second), file.copy(first, third))
    parses$n <- 0
    parses$first <- first
    parses$second <- second
    err <- sums_anywhere(function() under_plan(plan, function() {
      expect_error(boot_dispersion(files, c(first, second, third)), class = "quobrel_study_error")
    }))
    expect_identical(err$failures[c("sample", "path", "kind")],
                     data.frame(sample = "S2", path = second, kind = "names", stringsAsFactors = FALSE),
                     info = plan)
    expect_identical(rownames(err$result), c("tA1", "tA2", "tA3"), info = plan)
  }
})

test_that("paths reach the system as given: a path too long fails with its reason, and R says nothing", {
  skip_on_os("windows")
  study <- make_study(c("S1", "S2"), n_trans = 30, n_boot = 4)
  want <- expected_matrix(study, c("ok", "long"))
  dir <- tempfile("paths")
  dir.create(dir)
  # A path of more than 4096 bytes whose first 4095 name a file that holds
  # a sample: the path cut to R's limit would read it.
  prefix <- paste0(dir, "/")
  slashes <- strrep("/", 4095L - nchar(prefix) - 1L)
  long <- paste0(prefix, slashes, "other")
  stopifnot(nchar(long) > 4096, file.copy(study$boot[[2]], paste0(prefix, "o")),
            file.copy(study$names[[2]], paste0(prefix, "n")))
  long_names <- paste0(prefix, slashes, "names")
  home_gone <- file.path("~", basename(tempfile("quobrel-gone")))
  too_long <- "cannot open the file: File name too long"
  cases <- list(
    list(boot = long, names = study$names[[2]], path = long, detail = too_long, kind = "replicate"),
    list(boot = study$boot[[2]], names = long_names, path = long_names, detail = too_long, kind = "names"),
    list(boot = home_gone, names = study$names[[2]], path = home_gone,
         detail = "cannot open the file: No such file or directory", kind = "replicate")
  )
  for (case in cases) {
    for (n_boot in list(NULL, 4)) {
      got <- collect_conditions(boot_dispersion(c(ok = study$boot[[1]], long = case$boot),
                                                c(study$names[[1]], case$names), n_boot, on_error = "warn"))
      expect_length(got$warnings, 1)
      expect_s3_class(got$warnings[[1]], "quobrel_study_warning")
      failures <- data.frame(sample = "long", path = case$path, kind = case$kind,
                             message = sprintf("Reading '%s' (sample 'long'): %s", case$path, case$detail),
                             stringsAsFactors = FALSE)
      expect_identical(got$value, kept_without(want, "long", failures), info = case$detail)
    }
  }
})
