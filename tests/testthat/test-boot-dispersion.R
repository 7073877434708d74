test_that("a wrong number of replicates on a real-sized sample always errors or warns, naming the file", {
  # 2,997 transcripts by 30 replicates: the swapped (30 x 2997) and halved
  # (5994 x 15) dimensions have the same product and read silently through
  # calc_boot_row_vals; here n_trans comes from the names, so they cannot.
  m <- bootstrap_matrix(2997, 30)
  boot <- write_raw(gzip_raw(doubles_raw(m)), tempfile(fileext = ".gz"))
  trans <- transcript_ids(2997)
  names_path <- write_names(trans)

  want <- reference_dispersion(m)
  names(want) <- trans
  expect_identical(expect_silent(boot_dispersion(boot, names_path, 30)), want)

  cases <- data.frame(
    n_boot = c(2997, 15, 29, 31, 60),
    kind = c("error", "warning", "warning", "error", "error"),
    reader_message = c(
      "Incomplete read: expected 71856072 bytes, got 719280",
      "Additional data exists in file after expected matrix data",
      "Additional data exists in file after expected matrix data",
      "Incomplete read: expected 743256 bytes, got 719280",
      "Incomplete read: expected 1438560 bytes, got 719280"
    )
  )
  for (k in seq_len(nrow(cases))) {
    got <- collect_conditions(boot_dispersion(boot, names_path, cases$n_boot[[k]]))
    cond <- if (cases$kind[[k]] == "error") got$error else got$warnings[[1]]
    info <- paste("n_boot =", cases$n_boot[[k]])
    expect_s3_class(cond, paste0("quobrel_read_", cases$kind[[k]]))
    expect_s3_class(cond, cases$kind[[k]])
    expect_identical(cond$path, boot, info = info)
    expect_identical(cond$reader_message, cases$reader_message[[k]], info = info)
    expect_identical(cond$sample, NA_character_, info = info)
    expect_identical(conditionMessage(cond),
                     sprintf("Reading '%s': %s", boot, cases$reader_message[[k]]), info = info)
    if (cases$kind[[k]] == "warning") {
      expect_length(got$warnings, 1)
      expect_named(got$value, trans)
    }
  }
})

test_that("one sample gives a named vector, several a matrix with transcript and sample names", {
  samples <- c("S1", "S2", "S3")
  study <- make_study(samples, n_trans = 40, n_boot = c(8, 12, 8))
  want <- expected_matrix(study, samples)

  # Sample names from the part of the paths that differs.
  expect_identical(boot_dispersion(study$boot, study$names, c(8, 12, 8)), want)

  named <- stats::setNames(study$boot, c("ctrl", "treated", "rescue"))
  got <- boot_dispersion(named, study$names, c(8, 12, 8))
  expect_identical(dimnames(got), list(study$trans, names(named)))
  expect_identical(unname(got), unname(want))

  one <- boot_dispersion(study$boot[[1]], study$names[[1]], 8)
  expect_identical(one, want[, 1])
  expect_null(dim(one))
  # The type follows the arguments only: a name or simplify = FALSE keeps the matrix.
  column <- want[, 1, drop = FALSE]
  colnames(column) <- "ctrl"
  expect_identical(boot_dispersion(named[1], study$names[[1]], 8), column)
  colnames(column) <- "bootstraps"
  expect_identical(boot_dispersion(study$boot[[1]], study$names[[1]], 8, simplify = FALSE), column)
})

test_that("sample names are readable and unique", {
  cases <- list(
    list(paths = c("quant/S1/aux/bootstraps.gz", "quant/S2/aux/bootstraps.gz"), want = c("S1", "S2")),
    list(paths = c("/d/ctrl_boot.bin.gz", "/d/trt_boot.bin.gz"), want = c("ctrl_boot", "trt_boot")),
    list(paths = c("a/x/boot.gz", "b/boot.gz"), want = c("a/x", "b")),
    list(paths = c("run.1/boot.gz", "run.2/boot.gz"), want = c("run.1", "run.2")),
    list(paths = c("d/boot.gz", "d/boot.gz", "d/boot.gz"), want = c("boot", "boot.1", "boot.2")),
    list(paths = "quant/S1/bootstraps.gz", want = "bootstraps"),
    list(paths = c(ctrl = "q/A/boot.gz", "q/B/boot.gz"), want = c("ctrl", "B")),
    # A filled-in name never takes a given one, wherever the given one is.
    list(paths = c(B = "q/A/boot.gz", "q/B/boot.gz"), want = c("B", "B.1")),
    list(paths = c("q/A/boot.gz", "q/B/boot.gz", ctrl = "q/C/boot.gz"), want = c("A", "B", "ctrl")),
    list(paths = c("q/A/boot.gz", "q/B/boot.gz", B = "q/C/boot.gz"), want = c("A", "B.1", "B")),
    # Dots inside file names: only what would keep distinct files distinct goes.
    list(paths = c("d/ctrl.1.bin.gz", "d/ctrl.2.bin.gz"), want = c("ctrl.1", "ctrl.2")),
    list(paths = c("d/GSM1.ctrl.gz", "d/GSM1.trt.gz"), want = c("GSM1.ctrl", "GSM1.trt")),
    list(paths = c("d/a.bin.gz", "d/b.bin"), want = c("a", "b")),
    # Names that are the paths themselves, as fs::dir_ls() gives, name nothing.
    list(paths = c("q/A/b.gz" = "q/A/b.gz", "q/B/b.gz" = "q/B/b.gz"), want = c("A", "B"))
  )
  for (case in cases) {
    expect_identical(quobrel:::sample_names(case$paths), case$want,
                     info = paste(case$paths, collapse = ", "))
  }
  expect_error(quobrel:::sample_names(c(a = "x/1.gz", a = "x/2.gz", b = "x/3.gz")),
               "Sample names (names of 'boot_file') must be unique: 'a' given more than once",
               fixed = TRUE)
})

test_that("arguments are checked before any file is read", {
  study <- make_study(c("A", "B"), n_trans = 10, n_boot = 4)
  cases <- list(
    list(args = list(study$boot, study$names[1], 4),
         msg = "'boot_file' and 'names_file' must have the same length, not 2 and 1"),
    list(args = list(study$boot, study$names, c(4, 4, 4)),
         msg = "'n_boot' must be one number or one per sample (2), not 3 numbers"),
    list(args = list(study$boot, study$names, c(4, 4.5)),
         msg = "'n_boot' must be a single whole number within the integer range"),
    list(args = list(study$boot, study$names, 1), msg = "'n_boot' must be at least 2 replicates, not 1"),
    list(args = list(study$boot, study$names, c(4, 0)), msg = "'n_boot' must be at least 2 replicates, not 0"),
    list(args = list(c(study$boot[1], NA), study$names, 4),
         msg = "'boot_file' must be a character vector of paths, with no NA"),
    list(args = list(study$boot, character(), 4),
         msg = "'names_file' must be a character vector of paths, with no NA"),
    list(args = list(study$boot, study$names, 4, simplify = NA),
         msg = "'simplify' must be TRUE or FALSE")
  )
  for (case in cases) {
    err <- expect_error(do.call(boot_dispersion, case$args), case$msg, fixed = TRUE)
    expect_false(inherits(err, "quobrel_error"))
  }
  # A names file of one name: the count it gives is refused, naming it.
  one <- write_raw(charToRaw("ENST00000000001.1\t\n"))
  err <- expect_error(boot_dispersion(c(A = study$boot[[1]]), one, 4), class = "quobrel_read_error")
  expect_identical(err[c("path", "sample", "reader_message")],
                   list(path = one, sample = "A", reader_message = "Invalid number of transcripts: n_trans=1"))
})

test_that("a failing sample's condition carries its file and sample name", {
  samples <- c("S1", "S2", "S3")
  study <- make_study(samples, n_trans = 30, n_boot = 6)
  # S2's matrix cut to two thirds; S3's has surplus.
  bytes <- doubles_raw(study$m[[2]])
  writeBin(gzip_raw(bytes[seq_len(length(bytes) * 2 / 3)]), study$boot[[2]])

  got <- collect_conditions(boot_dispersion(study$boot, study$names, 6))
  expect_s3_class(got$error, "quobrel_read_error")
  expect_identical(got$error$path, study$boot[[2]])
  expect_identical(got$error$sample, "S2")
  expect_identical(got$error$reader_message, "Incomplete read: expected 1440 bytes, got 960")
  expect_identical(conditionMessage(got$error), sprintf(
    "Reading '%s' (sample 'S2'): Incomplete read: expected 1440 bytes, got 960", study$boot[[2]]))

  writeBin(gzip_raw(doubles_raw(study$m[[2]])), study$boot[[2]])
  writeBin(gzip_raw(doubles_raw(cbind(study$m[[3]], 1))), study$boot[[3]])
  got <- collect_conditions(boot_dispersion(study$boot, study$names, 6))
  expect_length(got$warnings, 1)
  w <- got$warnings[[1]]
  expect_s3_class(w, "quobrel_read_warning")
  expect_identical(w[c("path", "sample")], list(path = study$boot[[3]], sample = "S3"))
  expect_identical(conditionMessage(w), sprintf(
    "Reading '%s' (sample 'S3'): Additional data exists in file after expected matrix data",
    study$boot[[3]]))
  expect_identical(got$value, expected_matrix(study, samples))
  # Warnings turned into errors are named once.
  old <- options(warn = 2)
  err <- tryCatch(boot_dispersion(study$boot, study$names, 6), error = function(e) e)
  options(old)
  expect_identical(conditionMessage(err), sprintf(
    "(converted from warning) Reading '%s' (sample 'S3'): Additional data exists in file after expected matrix data",
    study$boot[[3]]))

  # A missing names file is named, not the bootstrap file.
  unlink(study$names[[3]])
  err <- expect_error(boot_dispersion(study$boot, study$names, 6), class = "quobrel_read_error")
  expect_identical(err$path, study$names[[3]])
  expect_identical(err$reader_message, paste("Failed to open file:", study$names[[3]]))
})

test_that("samples whose names differ are refused, naming both names files", {
  trans <- transcript_ids(20)
  cases <- list(
    list(other = rev(trans), detail = sprintf("20 and 20 names; the first difference is transcript 1, '%s' against '%s'",
                                              trans[[1]], trans[[20]])),
    list(other = replace(trans, 7, "ENST00000000000.1"),
         detail = sprintf("20 and 20 names; the first difference is transcript 7, '%s' against 'ENST00000000000.1'",
                          trans[[7]]))
  )
  for (case in cases) {
    study <- make_study(c("A", "B", "C"), n_trans = 20, n_boot = 5, trans = trans)
    write_names(case$other, study$names[[3]])
    err <- expect_error(boot_dispersion(study$boot, study$names, 5), class = "quobrel_names_mismatch")
    expect_identical(err$path, study$names[c(1, 3)])
    expect_identical(err$sample, c("A", "C"))
    expect_identical(conditionMessage(err), sprintf(
      "Names files '%s' and '%s' (samples 'A' and 'C') give different transcript names: %s",
      study$names[[1]], study$names[[3]], case$detail))
  }

  # A different count with a matching matrix is refused too.
  study <- make_study(c("A", "B"), n_trans = 20, n_boot = 5, trans = trans)
  write_names(trans[1:10], study$names[[2]])
  writeBin(gzip_raw(doubles_raw(study$m[[2]][1:10, ])), study$boot[[2]])
  expect_error(boot_dispersion(study$boot, study$names, 5),
               "give different transcript names: 20 and 10 names", class = "quobrel_names_mismatch")

  # The same names in a plain file and a gzip file are the same names.
  write_names(trans, study$names[[2]], gzip = FALSE)
  writeBin(gzip_raw(doubles_raw(study$m[[2]])), study$boot[[2]])
  expect_identical(rownames(boot_dispersion(study$boot, study$names, 5)), trans)
})

test_that("a names file that changed between a worker's read and this session's is reported", {
  study <- make_study(c("A", "B"), n_trans = 20, n_boot = 5)
  same <- unname(tools::md5sum(study$names[[1]]))
  # What a worker in another process sends back: the values and the checksum
  # of the names file as it read it (then 10 names, now 20).
  sent <- function(n_values, checksum) {
    list(values = numeric(n_values), names = NULL, checksum = checksum, names_warned = FALSE)
  }
  cases <- list(
    list(results = list(sent(20, same), sent(10, "then")), who = 2),
    list(results = list(sent(10, "then"), sent(20, same)), who = 1),
    list(results = list(sent(20, same), sent(10, same)), who = 2),
    # The same count, other bytes (the names sorted anew, say).
    list(results = list(sent(20, "then"), sent(20, "then")), who = 1),
    list(results = list(sent(20, same), sent(20, "then")), who = 2)
  )
  for (case in cases) {
    err <- expect_error(quobrel:::common_names(case$results, study$names, c("A", "B")),
                        class = "quobrel_names_changed")
    expect_identical(err[c("path", "sample")],
                     list(path = study$names[[case$who]], sample = c("A", "B")[[case$who]]))
    expect_identical(conditionMessage(err), sprintf(
      "Reading '%s' (sample '%s'): the names file changed while it was read",
      study$names[[case$who]], c("A", "B")[[case$who]]))
  }
  # Other bytes, the same names: a plain file beside a gzip one.
  write_names(study$trans, study$names[[2]], gzip = FALSE)
  plain <- unname(tools::md5sum(study$names[[2]]))
  expect_identical(quobrel:::common_names(list(sent(20, same), sent(20, plain)), study$names, c("A", "B")),
                   study$trans)
})

test_that("names with line breaks (a table given as the names file) are warned about", {
  m <- bootstrap_matrix(5, 4)
  boot <- write_raw(gzip_raw(doubles_raw(m)))
  # A two-column table: TAB splits it into 5 fields with whole lines inside.
  table <- write_raw(charToRaw("id\tlength\nENST1\t100\nENST2\t200\nENST3\t300\n"))
  got <- collect_conditions(boot_dispersion(boot, table, 4))
  expect_length(got$warnings, 1)
  w <- got$warnings[[1]]
  expect_s3_class(w, "quobrel_names_warning")
  expect_identical(w[c("path", "sample", "n_names")], list(path = table, sample = NA_character_, n_names = 3L))
  expect_identical(conditionMessage(w), sprintf(paste(
    "Names file '%s': 3 of 5 transcript names contain line breaks;",
    "names must be separated by TAB (was a table given as the names file?)"), table))
  expect_null(got$error)

  # The usual case: the count is wrong, so the read fails or warns, and the
  # names warning comes first, once.
  got <- collect_conditions(boot_dispersion(c(s = boot), table, 5))
  expect_s3_class(got$error, "quobrel_read_error")
  expect_length(got$warnings, 1)
  expect_s3_class(got$warnings[[1]], "quobrel_names_warning")
  expect_identical(got$warnings[[1]]$sample, "s")
  got <- collect_conditions(boot_dispersion(c(s = boot), table, 3))
  expect_null(got$error)
  expect_identical(vapply(got$warnings, function(w) class(w)[[1]], ""),
                   c("quobrel_names_warning", "quobrel_read_warning"))

  lines <- write_raw(charToRaw("ENST1\r\nENST2\r\nENST3\tENST4"))
  expect_error(expect_warning(boot_dispersion(boot, lines, 20), "1 of 2 transcript names contain line breaks",
                              class = "quobrel_names_warning"),
               "Incomplete read", class = "quobrel_read_error")
})
