test_that("a slip of n_boot or of the names file is an error that says what the file holds", {
  # 2,997 transcripts by 30 replicates: the swapped (30 x 2997) and halved
  # (5994 x 15) dimensions have the same product and read silently through
  # calc_boot_row_vals; here n_trans comes from the names, so they cannot.
  m <- bootstrap_matrix(2997, 30)
  bytes <- doubles_raw(m)
  trans <- transcript_ids(2997)
  names_of <- function(k) write_names(transcript_ids(k, seed = k))
  all <- write_names(trans)
  surplus <- "Additional data exists in file after expected matrix data"
  short <- function(need) sprintf("Incomplete read: expected %d bytes, got 719280", need)
  not_whole <- function(k, each) {
    sprintf("the file holds 719,280 bytes, not a whole number of replicates of %s transcripts (%s bytes each)",
            format(k, big.mark = ","), format(each, big.mark = ","))
  }
  # Gzip files are not decoded again just to count a surplus.
  cases <- list(
    list(slip = "too few", names = all, n_boot = 15,
         plain = "the file holds 30 replicates of 2,997 transcripts, not 15",
         gzip = "the file holds more than 15 replicates of 2,997 transcripts", reader = surplus),
    list(slip = "too many", names = all, n_boot = 31,
         plain = "the file holds 30 replicates of 2,997 transcripts, not 31", reader = short(743256)),
    list(slip = "dimensions swapped", names = all, n_boot = 2997,
         plain = "the file holds 30 replicates of 2,997 transcripts, not 2,997", reader = short(71856072)),
    list(slip = "names one short", names = names_of(2996), n_boot = NULL,
         plain = not_whole(2996, 23968), reader = NA_character_),
    list(slip = "names one short, n_boot given", names = names_of(2996), n_boot = 30,
         plain = not_whole(2996, 23968),
         gzip = "the file holds more than 30 replicates of 2,996 transcripts", reader = surplus),
    list(slip = "names one too many, n_boot given", names = names_of(2998), n_boot = 30,
         plain = not_whole(2998, 23984), reader = short(719520)),
    list(slip = "another sample's names file", names = names_of(1000), n_boot = NULL,
         plain = not_whole(1000, 8000), reader = NA_character_)
  )
  for (form in c("plain", "gzip", "gzip_3")) {
    boot <- write_form(bytes, form)
    want <- with_n_boot(stats::setNames(reference_dispersion(m), trans), 30L)
    expect_identical(expect_silent(boot_dispersion(boot, all)), want)
    expect_identical(expect_silent(boot_dispersion(boot, all, 30)), want)
    for (case in cases) {
      info <- paste(form, case$slip)
      detail <- if (form != "plain" && !is.null(case$gzip)) case$gzip else case$plain
      reader <- if (form != "plain" && !is.null(case$gzip) && is.na(case$reader)) NA_character_ else case$reader
      got <- collect_conditions(boot_dispersion(boot, case$names, case$n_boot))
      expect_length(got$warnings, 0)
      err <- got$error
      expect_s3_class(err, "quobrel_read_error")
      expect_identical(conditionMessage(err), sprintf("Reading '%s': %s", boot, detail), info = info)
      expect_identical(err[c("path", "sample", "reader_message")],
                       list(path = boot, sample = NA_character_, reader_message = reader), info = info)
    }
    # The files swapped: the matrix is read as names, named as such, and
    # recognised.
    err <- expect_error(boot_dispersion(all, boot), class = "quobrel_read_error")
    expect_identical(err$path, boot, info = form)
    expect_match(conditionMessage(err), sprintf(paste0(
      "^Reading '%s': (Embedded NUL|No tabs).*; it looks like a replicate file \\(NUL bytes, no TAB\\):",
      " were the replicate and names files swapped\\?$"), boot), info = form)
  }
})

test_that("the number of replicates is found from plain, gzip and several-member gzip files", {
  m <- bootstrap_matrix(40, 30, seed = 3)
  bytes <- doubles_raw(m)
  trans <- write_names(transcript_ids(40))
  want <- reference_dispersion(m)
  gz <- function(x) gzip_raw(x)
  le32 <- function(x) as.raw((x %/% 256^(0:3)) %% 256)
  one <- gz(bytes)
  reads <- list(
    plain = bytes,
    gzip = one,
    gzip_2 = unlist(content_forms(bytes, splits = 2)$gzip_2),
    gzip_3 = unlist(content_forms(bytes, splits = 3)$gzip_3),
    # The last member a whole number of replicates itself: its length is
    # not the file's.
    members_by_replicate = c(gz(bytes[1:3200]), gz(bytes[-(1:3200)])),
    # The trailer of an empty member says 0; bytes after the last member
    # are dropped by both decoders.
    empty_last_member = c(one, gz(raw(0))),
    bytes_after = c(one, as.raw(1:7)),
    zeros_after = c(one, raw(512))
  )
  want <- with_n_boot(stats::setNames(want, transcript_ids(40)), 30L)
  for (form in names(reads)) {
    expect_identical(boot_dispersion(write_raw(reads[[form]]), trans), want, info = form)
  }

  # What cannot be counted asks for n_boot; what the reader refuses keeps
  # its words.
  bad_crc <- one
  bad_crc[length(one) - 7] <- xor(bad_crc[length(one) - 7], as.raw(0xff))
  bad_length <- c(one[seq_len(length(one) - 4)], le32(length(bytes) + 320))
  ask <- "the number of replicates cannot be found from"
  cases <- list(
    list(bytes = raw(0), detail = "the file is empty \\(0 bytes\\)$", reader = NA_character_),
    list(bytes = bytes[1:320], detail = "the file holds 1 replicate of 40 transcripts; at least 2 are needed",
         reader = NA_character_),
    list(bytes = gz(bytes[1:5000]), reader = NA_character_,
         detail = "the file holds 5,000 bytes, not a whole number of replicates of 40 transcripts \\(320 bytes each\\)"),
    list(bytes = bad_crc, detail = "Error reading from file: .*incorrect data check", reader = NULL),
    list(bytes = bad_length, detail = "Error reading from file: .*incorrect length check", reader = NULL),
    list(bytes = gzip_damaged(one), detail = "Error reading from file: .*invalid block type", reader = NULL)
  )
  for (case in cases) {
    path <- write_raw(case$bytes)
    err <- expect_error(boot_dispersion(path, trans), class = "quobrel_read_error")
    expect_match(conditionMessage(err), paste0("^Reading '", path, "': ", case$detail), info = case$detail)
    if (!is.null(case$reader)) expect_identical(err$reader_message, case$reader, info = case$detail)
  }
  missing <- file.path(tempdir(), "no-such-dir", "boot.gz")
  err <- expect_error(boot_dispersion(missing, trans), class = "quobrel_read_error")
  expect_identical(conditionMessage(err), sprintf(
    "Reading '%s': cannot open the file: No such file or directory", missing))

  skip_without_fifos()
  # Asking is all it does: the pipe is not opened, and its writer not awaited.
  unopened <- tempfile("fifo")
  stopifnot(system2("mkfifo", unopened) == 0)
  expect_error(boot_dispersion(unopened, trans), paste(ask, "a pipe or a device, which shows no size"),
               class = "quobrel_read_error")
  expect_identical(boot_dispersion(fifo_from(write_raw(one)), trans, 30), want)
})

test_that("a gzip file cut short, an empty file and one too large say so, with n_boot found or given", {
  m <- bootstrap_matrix(2000, 30, seed = 4)
  bytes <- doubles_raw(m)
  trans <- write_names(transcript_ids(2000))
  members <- content_forms(bytes, splits = 3)
  one <- unlist(members$gzip)
  three <- members$gzip_3
  three[[3]] <- gzip_cut(three[[3]])
  # What the reader still decodes from a file cut short.
  held <- function(path) {
    as.numeric(sub(".* got ", "", tryCatch(calc_boot_row_vals(path, 2000, 31), error = conditionMessage)))
  }
  cut_short <- function(k) {
    rest <- k %% 16000
    sprintf(paste("the file is cut short: its gzip stream stops before its end, after %s bytes of content,",
                  "%d replicates of 2,000 transcripts (16,000 bytes each)%s"),
            format(k, big.mark = ","), k %/% 16000,
            if (rest > 0) sprintf(" and %s bytes", format(rest, big.mark = ",")) else "")
  }
  cases <- list(
    list(what = "one member cut in half", bytes = gzip_cut(one)),
    list(what = "the last of three members cut", bytes = unlist(three)),
    list(what = "the check value and length cut off", bytes = gzip_no_trailer(one)),
    list(what = "empty", bytes = raw(0), detail = "the file is empty (0 bytes)")
  )
  # Asked for more than it holds, the reader tells what it still decodes;
  # with the count found, it is asked for what it holds, and a member cut
  # short, wherever it is cut, fails in its words.
  for (case in cases) {
    path <- write_raw(case$bytes)
    for (n_boot in list(NULL, 31)) {
      info <- paste(case$what, if (is.null(n_boot)) "n_boot found" else "n_boot given")
      detail <- if (!is.null(case$detail)) case$detail
        else if (is.null(n_boot)) "Error reading from file: unexpected end of file"
        else paste0(cut_short(held(path)), "; 'n_boot' is 31")
      err <- expect_error(boot_dispersion(path, trans, n_boot), class = "quobrel_read_error")
      expect_identical(conditionMessage(err), sprintf("Reading '%s': %s", path, detail), info = info)
    }
  }
  expect_match(cut_short(held(write_raw(gzip_cut(one)))), "and [0-9,]+ bytes$")
  expect_identical(cut_short(held(write_raw(gzip_no_trailer(one)))), paste(
    "the file is cut short: its gzip stream stops before its end, after 480,000 bytes of content,",
    "30 replicates of 2,000 transcripts (16,000 bytes each)"))

  # A plain file of 2^35 bytes (sparse: nothing is written but its last
  # byte) holds more replicates of two transcripts than a read can take.
  skip_on_os("windows")
  skip_on_cran()
  big <- tempfile()
  con <- file(big, "wb")
  seek(con, 2^35 - 1, rw = "write")
  writeBin(as.raw(0), con)
  close(con)
  on.exit(unlink(big))
  two <- write_names(c("tx1", "tx2"))
  expect_error(boot_dispersion(big, two), sprintf(paste(
    "Reading '%s': the file holds 2,147,483,648 replicates of 2 transcripts,",
    "more than the 2,147,483,647 one read can take"), big), fixed = TRUE, class = "quobrel_read_error")
})

test_that("sample names are the paths as given, or the names given, and unique", {
  cases <- list(
    list(paths = c("study/S01/boot.gz", "study/S02/boot.gz"), want = c("study/S01/boot.gz", "study/S02/boot.gz")),
    # A sample's name does not change with the other files of the call.
    list(paths = c("study/S01/boot.gz", "other/S09/boot.gz"), want = c("study/S01/boot.gz", "other/S09/boot.gz")),
    list(paths = c("./study/S01/boot.gz", "study\\S02\\boot.gz"), want = c("study/S01/boot.gz", "study/S02/boot.gz")),
    list(paths = c("d/boot.gz", "d/boot.gz", "d/boot.gz"), want = c("d/boot.gz", "d/boot.gz.1", "d/boot.gz.2")),
    list(paths = c(ctrl = "q/A/boot.gz", "q/B/boot.gz"), want = c("ctrl", "q/B/boot.gz")),
    # A filled-in name never takes a given one, wherever the given one is.
    list(paths = c(b.gz = "a.gz", "b.gz"), want = c("b.gz", "b.gz.1")),
    list(paths = c("a.gz", "b.gz", b.gz = "c.gz"), want = c("a.gz", "b.gz.1", "b.gz")),
    # Names that are the paths themselves, as fs::dir_ls() gives, name nothing.
    list(paths = c("./q/A/b.gz" = "./q/A/b.gz", "q/B/b.gz" = "q/B/b.gz"), want = c("q/A/b.gz", "q/B/b.gz"))
  )
  for (case in cases) {
    expect_identical(quobrel:::sample_names(case$paths), case$want,
                     info = paste(case$paths, collapse = ", "))
  }
  expect_error(quobrel:::sample_names(c(a = "x/1.gz", a = "x/2.gz", b = "x/3.gz")),
               "Sample names (names of 'boot_file') must be unique: 'a' given more than once",
               fixed = TRUE)
})

test_that("bad arguments are refused with messages that say what is wrong", {
  study <- make_study(c("A", "B"), n_trans = 10, n_boot = 4)
  cases <- list(
    list(args = list(character(0), study$names), msg = "'boot_file' is empty: no files were given"),
    list(args = list(study$boot, character(0)), msg = "'names_file' is empty: no files were given"),
    list(args = list(c(study$boot[[1]], NA, study$boot[[2]]), study$names[[1]]),
         msg = "'boot_file' has NA at element 2"),
    list(args = list(study$boot, c(NA, study$names[[1]])), msg = "'names_file' has NA at element 1"),
    list(args = list(1:2, study$names), msg = "'boot_file' must be a character vector of paths"),
    list(args = list(c(study$boot, study$boot[[1]]), study$names),
         msg = "'names_file' must be one path or one per sample (3), not 2 paths"),
    list(args = list(study$boot, study$names, c(4, 4, 4)),
         msg = "'n_boot' must be NULL, one number or one per sample (2), not 3 numbers"),
    list(args = list(study$boot, study$names, c(4, 4.5)),
         msg = "'n_boot' must be a single whole number within the integer range"),
    list(args = list(study$boot, study$names, 1), msg = "'n_boot' must be at least 2 replicates, not 1"),
    list(args = list(study$boot, study$names, c(4, 0)), msg = "'n_boot' must be at least 2 replicates, not 0"),
    list(args = list(study$boot, study$names, simplify = NA), msg = "'simplify' must be TRUE or FALSE"),
    list(args = list(study$boot, study$names, ratio = c(TRUE, TRUE)), msg = "'ratio' must be TRUE or FALSE"),
    list(args = list(study$boot, study$names, on_error = "ignore"), msg = "'on_error' must be \"stop\" or \"warn\"")
  )
  for (case in cases) {
    err <- expect_error(do.call(boot_dispersion, case$args), case$msg, fixed = TRUE)
    expect_false(inherits(err, "quobrel_error"))
  }
})

test_that("one sample gives a named vector, several a matrix with transcript and sample names", {
  samples <- c("S1", "S2", "S3")
  study <- make_study(samples, n_trans = 40, n_boot = c(8, 12, 8))
  want <- expected_matrix(study, samples)
  named <- stats::setNames(study$boot, samples)

  # One names file for all, and the counts found or given per sample.
  expect_identical(suppressWarnings(boot_dispersion(named, study$names[[1]])), want)
  expect_identical(boot_dispersion(named, study$names, c(8, 12, 8)), want)
  got <- suppressWarnings(boot_dispersion(study$boot, study$names))
  expect_identical(dimnames(got), list(study$trans, study$boot))
  expect_identical(attr(got, "n_boot"), stats::setNames(c(8L, 12L, 8L), study$boot))
  expect_identical(as.vector(got), as.vector(want))

  one <- boot_dispersion(study$boot[[1]], study$names[[1]])
  expect_identical(one, with_n_boot(want[, 1], 8L))
  expect_null(dim(one))
  # The type follows the arguments only: a name or simplify = FALSE keeps the matrix.
  expect_identical(boot_dispersion(named[1], study$names[[1]]),
                   with_n_boot(want[, 1, drop = FALSE], c(S1 = 8L)))
  column <- with_n_boot(want[, 1, drop = FALSE], stats::setNames(8L, study$boot[[1]]))
  colnames(column) <- study$boot[[1]]
  expect_identical(boot_dispersion(study$boot[[1]], study$names[[1]], simplify = FALSE), column)
})

test_that("the result carries each sample's number of replicates, and under \"warn\" the failures", {
  samples <- c("S1", "S2", "S3")
  study <- make_study(samples, n_trans = 30, n_boot = c(6, 9, 6))
  files <- stats::setNames(study$boot, samples)
  gone <- replace(files, 2, file.path(dirname(files[[2]]), "gone.gz"))
  cases <- list(
    list(args = list(study$boot[[2]], study$names[[2]]), n_boot = 9L),
    list(args = list(study$boot[[2]], study$names[[2]], 9), n_boot = 9L),
    list(args = list(files[2], study$names[[2]]), n_boot = c(S2 = 9L)),
    list(args = list(files, study$names[[1]], c(6, 9, 6)), n_boot = c(S1 = 6L, S2 = 9L, S3 = 6L)),
    list(args = list(gone, study$names, on_error = "warn"), n_boot = c(S1 = 6L, S2 = NA, S3 = 6L))
  )
  for (case in cases) {
    got <- suppressWarnings(do.call(boot_dispersion, case$args))
    expect_identical(attr(got, "n_boot"), case$n_boot, info = deparse(case$n_boot))
  }
  expect_null(attr(boot_dispersion(files, study$names, c(6, 9, 6), on_error = "warn"), "failures"))

  # The matrix "warn" returns is the warning's and the error's result, and
  # its failures theirs.
  got <- collect_conditions(boot_dispersion(gone, study$names, on_error = "warn"))
  expect_length(got$warnings, 1)
  w <- got$warnings[[1]]
  expect_identical(attr(got$value, "failures"), w$failures)
  expect_identical(w$failures$sample, "S2")
  expect_identical(got$value, w$result)
  err <- expect_error(boot_dispersion(gone, study$names), class = "quobrel_study_error")
  expect_identical(err$result, got$value)
})

test_that("counts found that differ are warned about, and counts given are not", {
  warned <- function(n_boot, given = FALSE, gone = integer(0)) {
    samples <- sprintf("S%02d", seq_along(n_boot))
    study <- make_study(samples, n_trans = 10, n_boot = n_boot)
    files <- stats::setNames(study$boot, samples)
    files[gone] <- file.path(tempdir(), "gone.gz")
    got <- collect_conditions(boot_dispersion(files, study$names, if (given) n_boot,
                                              on_error = "warn"))
    Filter(function(w) inherits(w, "quobrel_n_boot_warning"), got$warnings)
  }
  lead <- "Samples hold different numbers of replicates: "
  cases <- list(
    list(n_boot = c(10, 10, 4, 10, 7, 10), sample = c("S03", "S05"),
         message = "'S03' holds 4, 'S05' holds 7; the other 4 hold 10"),
    # A tie: the larger count is the study's.
    list(n_boot = c(5, 8), sample = "S01", message = "'S01' holds 5; the other holds 8"),
    list(n_boot = c(3, 3, 4, 5, 9, 9, 9, 9, 9), sample = c("S01", "S02", "S03", "S04"),
         message = "'S01' holds 3, 'S02' holds 3, 'S03' holds 4 and 1 more; the other 5 hold 9")
  )
  for (case in cases) {
    got <- warned(case$n_boot)
    expect_length(got, 1)
    w <- got[[1]]
    expect_identical(class(w), c("quobrel_n_boot_warning", "quobrel_warning", "warning", "condition"))
    expect_identical(conditionMessage(w), paste0(lead, case$message))
    want <- stats::setNames(as.integer(case$n_boot), sprintf("S%02d", seq_along(case$n_boot)))[case$sample]
    expect_identical(w[c("n_boot", "sample")], list(n_boot = want, sample = case$sample))
    expect_length(warned(case$n_boot, given = TRUE), 0)
  }
  # A failed sample has no count to differ.
  expect_length(warned(c(4, 10, 10), gone = 1), 0)
})

test_that("ratio divides each sample's values by its n_boot - 1, to the bit", {
  samples <- c("S1", "S2", "S3")
  study <- make_study(samples, n_trans = 200, n_boot = c(10, 25, 10))
  files <- stats::setNames(study$boot, samples)
  files[[3]] <- file.path(tempdir(), "gone.gz")
  disp <- suppressWarnings(boot_dispersion(files, study$names, c(10, 25, 10), on_error = "warn"))
  by_hand <- disp
  for (s in samples) by_hand[, s] <- disp[, s] / (attr(disp, "n_boot")[[s]] - 1)
  got <- suppressWarnings(boot_dispersion(files, study$names, c(10, 25, 10), on_error = "warn",
                                          ratio = TRUE))
  expect_identical(got, by_hand)
  expect_true(all(is.na(got[, "S3"])))
  one <- boot_dispersion(study$boot[[2]], study$names[[2]])
  expect_identical(boot_dispersion(study$boot[[2]], study$names[[2]], ratio = TRUE), one / 24)
})

test_that("names that differ fail their own samples, naming both files and the first difference", {
  trans <- transcript_ids(20)
  differ <- function(rows_path, detail) {
    sprintf("its transcript names are not those of the rows, read from '%s': %s", rows_path, detail)
  }
  cases <- list(
    list(other = rev(trans), detail = sprintf("transcript 1 is '%s' here and '%s' there", trans[[20]], trans[[1]])),
    list(other = replace(trans, 7, "ENST00000000000.1"),
         detail = sprintf("transcript 7 is 'ENST00000000000.1' here and '%s' there", trans[[7]])),
    list(other = trans[1:10], detail = "10 names here and 20 there, the first 10 the same"),
    list(other = c(trans[1:3], "x", trans[5:12]),
         detail = sprintf("12 names here and 20 there; transcript 4 is 'x' here and '%s' there", trans[[4]]))
  )
  for (case in cases) {
    study <- make_study(c("A", "B", "C", "D"), n_trans = 20, n_boot = 5, trans = trans)
    files <- stats::setNames(study$boot, c("A", "B", "C", "D"))
    want <- expected_matrix(study, c("A", "B", "C", "D"))
    write_names(case$other, study$names[[3]])
    # A's matrix is missing: the rows are still those most samples give.
    unlink(study$boot[[1]])
    err <- expect_error(boot_dispersion(files, study$names), class = "quobrel_study_error")
    expect_identical(err$failures, data.frame(
      sample = c("A", "C"), path = c(study$boot[[1]], study$names[[3]]), kind = c("replicate", "names"),
      message = c(sprintf("Reading '%s' (sample 'A'): cannot open the file: No such file or directory", study$boot[[1]]),
                  sprintf("Reading '%s' (sample 'C'): %s", study$names[[3]], differ(study$names[[1]], case$detail))),
      stringsAsFactors = FALSE), info = case$detail)
    expect_identical(err$result, kept_without(want, c("A", "C"), err$failures))
    got <- collect_conditions(boot_dispersion(files, study$names, on_error = "warn"))
    expect_identical(got$value, err$result)
  }

  # Two against two: the first sample's names are the rows. Two samples
  # whose names differ from the rows fail each with its own file.
  study <- make_study(c("A", "B", "C", "D", "E"), n_trans = 20, n_boot = 5, trans = trans)
  want <- expected_matrix(study, c("A", "B", "C", "D", "E"))
  files <- stats::setNames(study$boot, c("A", "B", "C", "D", "E"))
  for (k in c(1, 2)) write_names(rev(trans), study$names[[k]])
  write_names(trans[-1], study$names[[5]])
  err <- expect_error(boot_dispersion(files[-5], study$names[-5]), class = "quobrel_study_error")
  expect_identical(err$failures$sample, c("C", "D"))
  expect_identical(rownames(err$result), rev(trans))
  expect_match(err$failures$message, sprintf("read from '%s'", study$names[[1]]), fixed = TRUE)
  err <- expect_error(boot_dispersion(files, study$names), class = "quobrel_study_error")
  expect_identical(err$failures$sample, c("C", "D", "E"))
  expect_identical(err$failures$kind, rep("names", 3))
  expect_identical(err$failures$path, study$names[3:5])

  # The same names in a plain file and a gzip file are the same names.
  study <- make_study(c("A", "B"), n_trans = 20, n_boot = 5, trans = trans)
  write_names(trans, study$names[[2]], gzip = FALSE)
  expect_identical(rownames(boot_dispersion(study$boot, study$names)), trans)

  # A names file that cannot be read fails its samples only, before their
  # matrices are read; with none readable, the first one's error is raised.
  study <- make_study(c("A", "B", "C"), n_trans = 20, n_boot = 5, trans = trans)
  files <- stats::setNames(study$boot, c("A", "B", "C"))
  one_name <- write_raw(charToRaw("ENST00000000001.1\t\n"))
  unlink(study$boot[[2]])
  names_files <- c(study$names[[1]], one_name, file.path(dirname(study$names[[3]]), "missing.tsv"))
  err <- expect_error(boot_dispersion(files, names_files), class = "quobrel_study_error")
  expect_identical(err$failures, data.frame(
    sample = c("B", "C"), path = names_files[2:3], kind = c("names", "names"),
    message = c(sprintf("Reading '%s' (sample 'B'): Invalid number of transcripts: n_trans=1", one_name),
                sprintf("Reading '%s' (sample 'C'): cannot open the file: No such file or directory", names_files[[3]])),
    stringsAsFactors = FALSE))
  expect_identical(err$result[, "A"], expected_matrix(study, c("A", "B", "C"))[, "A"])
  err <- expect_error(boot_dispersion(files, one_name), class = "quobrel_read_error")
  expect_identical(err[c("path", "sample", "reader_message")],
                   list(path = one_name, sample = "A", reader_message = "Invalid number of transcripts: n_trans=1"))
})

test_that("a study's error names its first three failures, then how many more", {
  study <- make_study("A", n_trans = 10, n_boot = 4)
  gone <- file.path(dirname(study$boot), sprintf("gone%d.gz", 1:5))
  files <- c(A = study$boot, stats::setNames(gone, LETTERS[2:6]))
  reason <- function(k) {
    sprintf("'%s': Reading '%s' (sample '%s'): cannot open the file: No such file or directory",
            LETTERS[k + 1], gone[[k]], LETTERS[k + 1])
  }
  err <- expect_error(boot_dispersion(files, study$names), class = "quobrel_study_error")
  expect_identical(conditionMessage(err), sprintf("5 of 6 samples failed: %s; %s; %s; and 2 more",
                                                  reason(1), reason(2), reason(3)))
  expect_identical(err$failures$sample, LETTERS[2:6])
  expect_identical(err$result[, "A"], expected_matrix(study, "A")[, "A"])
  expect_true(all(is.na(err$result[, -1])))
})

test_that("names with line breaks (a table given as the names file) are warned about once a file", {
  m <- bootstrap_matrix(5, 4)
  boot <- write_raw(gzip_raw(doubles_raw(m)))
  # A two-column table: TAB splits it into 5 fields with whole lines inside.
  text <- charToRaw("id\tlength\nENST1\t100\nENST2\t200\nENST3\t300\n")
  table <- write_raw(text)
  got <- collect_conditions(boot_dispersion(boot, table))
  expect_length(got$warnings, 1)
  w <- got$warnings[[1]]
  expect_s3_class(w, "quobrel_names_warning")
  expect_identical(w[c("path", "sample", "n_names")], list(path = table, sample = NA_character_, n_names = 3L))
  expect_identical(conditionMessage(w), sprintf(paste(
    "Names file '%s': 3 of 5 transcript names contain line breaks;",
    "names must be separated by TAB (was a table given as the names file?)"), table))
  expect_null(got$error)

  # Four samples: the table twice under one path, a copy of it, and the same
  # table gzipped. Each distinct file warns once (the copy is the same
  # file), and then comes the study's error.
  copy <- write_raw(text)
  gz_table <- write_raw(gzip_raw(text))
  got <- collect_conditions(boot_dispersion(c(s = boot, t = boot, u = boot, v = file.path(tempdir(), "none")),
                                            c(table, table, copy, gz_table)))
  expect_s3_class(got$error, "quobrel_study_error")
  expect_identical(lapply(got$warnings, `[`, c("path", "sample")),
                   list(list(path = table, sample = "s"), list(path = gz_table, sample = "v")))
})

test_that("a names file that is a pipe is read once, however many samples name it", {
  skip_without_fifos()
  study <- make_study(c("S1", "S2"), n_trans = 30, n_boot = 5)
  # The pipe written twice over, a second after the first, the second time
  # with other names: a second read would find those.
  fifo <- tempfile("fifo")
  stopifnot(system2("mkfifo", fifo) == 0)
  writes <- list(readBin(study$names[[1]], "raw", 1e6), gzip_raw(charToRaw(paste(rev(study$trans), collapse = "\t"))))
  writer <- parallel::mcparallel({
    for (bytes in writes) {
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
  expect_identical(boot_dispersion(study$boot, fifo), expected_matrix(study, study$boot))
})
