# Every error and warning road of both routines, a few good calls, and a few
# small calls under gctorture(). Run under valgrind by tools/valgrind.sh.
library(quobrel)
source(file.path("tests", "testthat", "helper-files.R"))
source(file.path("tests", "testthat", "helper-roads.R"))
boot <- boot_call
tnames <- names_call

roads <- reader_roads()
for (name in names(roads)) {
  wrong <- road_mismatch(roads[[name]])
  if (!is.null(wrong)) stop("road ", name, " ", wrong)
}

text <- charToRaw("ENST00000456328.2\tENST00000450305.2\t\tx\n")
stopifnot(length(tnames(write_raw(text))) == 4, length(tnames(write_raw(gzip_raw(text)))) == 4)
long <- charToRaw(strrep("ENST00000456328.2\t", 400000))
long_gz <- gzip_raw(long)
stopifnot(length(tnames(write_raw(long_gz))) == 400000)
long_cut <- tryCatch(tnames(write_raw(long_gz[seq_len(length(long_gz) - 50)])), error = conditionMessage)
stopifnot(startsWith(long_cut, "Gzip error"))

gctorture(TRUE)
small <- write_raw(doubles_raw(c(2, 1, 4, 1, 3, 3)))
r1 <- boot(small, 2L, 3L)
r2 <- tnames(write_raw(charToRaw("a\tb\tc")))
e1 <- tryCatch(boot(write_raw(raw(3)), 2L, 3L), error = conditionMessage)
e2 <- tryCatch(tnames(write_raw(as.raw(c(0x61, 9, 0)))), error = conditionMessage)
w1 <- tryCatch(boot(write_raw(c(doubles_raw(1:6), as.raw(1))), 2L, 3L), warning = conditionMessage)
gctorture(FALSE)
stopifnot(isTRUE(all.equal(r1, c(2 / 3, 1.6))), identical(r2, c("a", "b", "c")),
          grepl("Incomplete read", e1), grepl("Embedded NUL", e2), grepl("Additional data", w1))
cat("valgrind roads: all as expected\n")
