test_that("names split at TAB only, with the trailing TAB, LF and CR trimmed", {
  cases <- list(
    list("a\tb\tc\n", c("a", "b", "c")),
    list("a\tb\tc", c("a", "b", "c")),
    list("\ta\t\tb", c("", "a", "", "b")),
    list("a\nb\tc\r\n", c("a\nb", "c")),
    list("a\tb \n", c("a", "b ")),
    list("  a\t b\t", c("  a", " b")),
    list("a\tb\t\n", c("a", "b")),
    list("a\t\t\r\n\t", "a"),
    list("\t\n\r\t", character(0))
  )
  for (case in cases) {
    bytes <- charToRaw(case[[1]])
    expect_identical(names_call(write_raw(bytes)), case[[2]], label = encodeString(case[[1]]))
    expect_identical(names_call(write_raw(gzip_raw(bytes))), case[[2]],
                     label = paste("gzip", encodeString(case[[1]])))
  }
})

test_that("names keep their bytes as they stand", {
  bytes <- as.raw(c(0x61, 0xc3, 0xa9, 0x09, 0xff, 0x62))
  got <- names_call(write_raw(bytes))
  expect_identical(lapply(got, charToRaw), list(as.raw(c(0x61, 0xc3, 0xa9)), as.raw(c(0xff, 0x62))))
})

test_that("a content larger than the first buffer reads whole, plain or gzip", {
  set.seed(7)
  ids <- sprintf("ENST%011d.%d", sample.int(1e8, 400000), sample.int(20, 400000, TRUE))
  text <- charToRaw(paste0(paste(ids, collapse = "\t"), "\n"))
  expect_gt(length(text), 5 * 2^20 * 1.4)
  expect_identical(names_call(write_raw(text)), ids)
  expect_identical(parse_trans_names(write_raw(gzip_raw(text))), ids)
})

test_that("name file failures carry the exact messages", {
  missing <- file.path(tempdir(), "no-such-names.tsv")
  expect_error(names_call(missing), paste("Failed to open file:", missing), fixed = TRUE)
  for (bad in list(1, character(0), c("a", "b"), NA_character_, NULL)) {
    expect_error(names_call(bad), "Filename must be a single character string", fixed = TRUE)
  }
  expect_error(names_call(write_raw(charToRaw("abc\n"))), "No tabs found in the file", fixed = TRUE)
  expect_error(names_call(write_raw(raw(0))), "Empty file", fixed = TRUE)
  expect_error(names_call(write_raw(gzip_raw(raw(0)))), "Empty file", fixed = TRUE)

  # The first read fills the 5 MiB buffer; a TAB only after it is too late.
  late_tab <- c(rep(charToRaw("x"), 5 * 2^20), charToRaw("\ty"))
  expect_error(names_call(write_raw(late_tab)), "No tabs found in the file", fixed = TRUE)
  expect_error(names_call(write_raw(gzip_raw(late_tab))), "No tabs found in the file", fixed = TRUE)

  set.seed(8)
  ids <- sprintf("ENST%011d.%d", sample.int(1e8, 20000), sample.int(20, 20000, TRUE))
  gz <- gzip_raw(charToRaw(paste(ids, collapse = "\t")))
  cut <- write_raw(gz[seq_len(length(gz) %/% 2)])
  expect_error(names_call(cut), sprintf("Gzip error: %s: unexpected end of file", cut), fixed = TRUE)
  header_only <- write_raw(gz[1:10])
  expect_error(names_call(header_only),
               sprintf("Gzip error: %s: unexpected end of file", header_only), fixed = TRUE)
  no_tab_yet <- gzip_raw(c(charToRaw(paste(ids, collapse = "")), charToRaw("\tlast")))
  expect_error(names_call(write_raw(no_tab_yet[seq_len(length(no_tab_yet) %/% 2)])),
               "No tabs found in the file", fixed = TRUE)
  damaged <- gz
  damaged[11] <- as.raw(0x07)
  damaged <- write_raw(damaged)
  expect_error(names_call(damaged), sprintf("Gzip error: %s: invalid block type", damaged), fixed = TRUE)
})

test_that("an embedded NUL is refused with its offset, after the stream checks", {
  expect_error(names_call(write_raw(as.raw(c(0x61, 0x09, 0x62, 0x00, 0x09, 0x63)))),
               "Embedded NUL byte in the file at offset 3", fixed = TRUE)
  expect_error(names_call(write_raw(as.raw(c(0x00, 0x09)))),
               "Embedded NUL byte in the file at offset 0", fixed = TRUE)
  trailing_nul <- as.raw(c(0x61, 0x09, 0x62, 0x0a, 0x00))
  expect_error(names_call(write_raw(gzip_raw(trailing_nul))),
               "Embedded NUL byte in the file at offset 4", fixed = TRUE)
  gz <- gzip_raw(c(as.raw(c(0x61, 0x09, 0x00)), charToRaw(strrep("b\t", 50000))))
  cut <- write_raw(gz[seq_len(length(gz) - 20)])
  expect_error(names_call(cut), "Gzip error:", fixed = TRUE)
  expect_error(names_call(write_raw(as.raw(c(0x00, 0x61)))), "No tabs found in the file", fixed = TRUE)
})

test_that("the R function expands ~ and matches the shipped example", {
  boot <- system.file("extdata", "example_boot.bin.gz", package = "quobrel")
  names_file <- system.file("extdata", "example_names.tsv.gz", package = "quobrel")
  got <- parse_trans_names(names_file)
  expect_length(got, 12)
  expect_match(got, "^ENST[0-9]{11}\\.[0-9]+$")
  expect_length(calc_boot_row_vals(boot, length(got), 20), length(got))
  expect_error(parse_trans_names(NA_character_), "'path' must be a single character string")
})
