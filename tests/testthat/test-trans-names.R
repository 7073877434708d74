# The name reader: how names are split and trimmed, their bytes, long
# contents, and every failure on each input form (plain, gzip, several gzip
# members; cut and damaged files).

# Each of the name reader's outcomes on every form of its file: names, or an
# error message ({path} stands for the file's path).
check_names_forms <- function(label, forms, want = NULL, error = NULL) {
  expect_forms(label, forms, names_call, value = want, error = error)
}

test_that("names split at TAB only, with the trailing TAB, LF and CR trimmed, in every form", {
  cases <- list(
    list("a\tb\tc\n", c("a", "b", "c")),
    list("a\tb\tc", c("a", "b", "c")),
    list("\ta\t\tb", c("", "a", "", "b")),
    list("a\nb\tc\r\n", c("a\nb", "c")),
    list("a\tb \n", c("a", "b ")),
    list("  a\t b\t", c("  a", " b")),
    list("a\tb\t\n", c("a", "b")),
    list("a\t\t\r\n\t", "a"),
    list("\t\n\r\t", character(0)),
    list("ENST00000456328.2\tENST00000450305.2\tENST00000488147.1\n",
         c("ENST00000456328.2", "ENST00000450305.2", "ENST00000488147.1"))
  )
  for (case in cases) {
    check_names_forms(encodeString(case[[1]]), input_forms(charToRaw(case[[1]])), want = case[[2]])
  }
})

test_that("names keep their bytes as they stand", {
  bytes <- as.raw(c(0x61, 0xc3, 0xa9, 0x09, 0xff, 0x62))
  got <- names_call(write_raw(bytes))
  expect_identical(lapply(got, charToRaw), list(as.raw(c(0x61, 0xc3, 0xa9)), as.raw(c(0xff, 0x62))))
})

test_that("a content larger than the first buffer reads whole, in every form", {
  set.seed(7)
  ids <- sprintf("ENST%011d.%d", sample.int(1e8, 400000), sample.int(20, 400000, TRUE))
  text <- charToRaw(paste0(paste(ids, collapse = "\t"), "\n"))
  expect_gt(length(text), 5 * 2^20 * 1.4)
  # Several members: the last member's length says little of the whole.
  forms <- input_forms(content_forms(text, level = 1, splits = 3))
  check_names_forms("400,000 names", forms, want = ids)
  expect_identical(parse_trans_names(forms$gzip$path), ids)
})

test_that("name file failures carry the exact messages, in every form", {
  missing <- file.path(tempdir(), "no-such-names.tsv")
  expect_error(names_call(missing), paste("Failed to open file:", missing), fixed = TRUE)
  for (bad in list(1, character(0), c("a", "b"), NA_character_, NULL)) {
    expect_error(names_call(bad), "Filename must be a single character string", fixed = TRUE)
  }
  no_tabs <- "No tabs found in the file"
  nul_at <- function(offset) sprintf("Embedded NUL byte in the file at offset %d", offset)
  # The first read fills the 5 MiB buffer; a TAB only after it is too late.
  late_tab <- c(rep(charToRaw("x"), 5 * 2^20), charToRaw("\ty"))
  cases <- list(
    list("no tab", charToRaw("abc\n"), no_tabs),
    list("a NUL and no tab", as.raw(c(0x00, 0x61)), no_tabs),
    list("empty", raw(0), "Empty file"),
    list("a TAB past the first buffer", late_tab, no_tabs),
    # An embedded NUL is refused with its offset, after the stream checks.
    list("NUL inside", as.raw(c(0x61, 0x09, 0x62, 0x00, 0x09, 0x63)), nul_at(3)),
    list("NUL first", as.raw(c(0x00, 0x09)), nul_at(0)),
    list("NUL last", as.raw(c(0x61, 0x09, 0x62, 0x0a, 0x00)), nul_at(4))
  )
  for (case in cases) {
    forms <- content_forms(case[[2]], splits = if (length(case[[2]]) > 2^20) 3 else 2:3)
    check_names_forms(case[[1]], input_forms(forms), error = case[[3]])
  }

  set.seed(8)
  ids <- sprintf("ENST%011d.%d", sample.int(1e8, 20000), sample.int(20, 20000, TRUE))
  names_text <- content_forms(charToRaw(paste(ids, collapse = "\t")))
  no_tab_yet <- content_forms(c(charToRaw(paste(ids, collapse = "")), charToRaw("\tlast")))
  nul_then_cut <- content_forms(c(as.raw(c(0x61, 0x09, 0x00)), charToRaw(strrep("b\t", 50000))))
  end_of_file <- "Gzip error: {path}: unexpected end of file"
  spoilt <- list(
    list("cut", names_text, gzip_cut, "last", end_of_file),
    list("header only", names_text, gzip_header_only, "last", end_of_file),
    list("no trailer", names_text, gzip_no_trailer, "last", end_of_file),
    # The first read ends at the cut, before any TAB.
    list("cut before the first TAB", no_tab_yet, gzip_cut, "last", no_tabs),
    # The NUL is refused where it is read, before the rest and its cut.
    list("NUL, then cut", nul_then_cut, function(gz) gz[seq_len(length(gz) - 20)], "last",
         "Embedded NUL byte in the file at offset 2"),
    list("a member cut in its header after", names_text, gzip_cut_start_after, "last", end_of_file),
    list("damaged", names_text, gzip_damaged, "last", "Gzip error: {path}: invalid block type"),
    list("damaged first member", names_text, gzip_damaged, "first", "Gzip error: {path}: invalid block type"),
    list("bad check value", names_text, gzip_bad_crc, "last", "Gzip error: {path}: incorrect data check"),
    list("bad check value of the first member", names_text, gzip_bad_crc, "first",
         "Gzip error: {path}: incorrect data check")
  )
  for (case in spoilt) {
    check_names_forms(case[[1]], input_forms(case[[2]], case[[3]], case[[4]]), error = case[[5]])
  }
})

test_that("the R function reads the shipped example and refuses an NA path", {
  boot <- system.file("extdata", "example_boot.bin.gz", package = "quobrel")
  names_file <- system.file("extdata", "example_names.tsv.gz", package = "quobrel")
  got <- parse_trans_names(names_file)
  expect_length(got, 12)
  expect_match(got, "^ENST[0-9]{11}\\.[0-9]+$")
  expect_length(calc_boot_row_vals(boot, length(got), 20), length(got))
  expect_error(parse_trans_names(NA_character_), "'path' must be a single character string")
})
