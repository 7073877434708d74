# Writes the decoder's strictness cases (tests/testthat/helper-malformed.R)
# into the fuzz corpora: each stream and its twin for the decoder's target,
# as 8-byte pieces with room for a large content, and the malformed
# members, whole gzip files of 2 x 2 doubles where the content allows, for
# the matrix target.
#   Rscript fuzz/seed_strict.R    (from the package's root)
for (f in file.path("tests", "testthat", c("helper-files.R", "helper-deflate.R", "helper-malformed.R"))) {
  sys.source(f, envir = globalenv())
}
slug <- function(name) gsub("[^a-z0-9]+", "-", tolower(name))
# Inputs longer than the fuzzer's largest (tools/fuzz.sh) are left out.
put <- function(dir, name, bytes) {
  if (length(bytes) <= 65536) writeBin(bytes, file.path("fuzz", "corpus", dir, paste0("strict-", slug(name))))
}
cases <- decoder_cases()
for (name in names(cases)) {
  put("decode", name, c(as.raw(c(7, 0)), cases[[name]]$stream))
  if (!is.null(cases[[name]]$twin)) put("decode", paste(name, "twin"), c(as.raw(c(7, 0)), cases[[name]]$twin))
}
for (name in names(malformed_cases)) {
  case <- malformed_cases[[name]]
  content <- if (case$long) malformed_contents$long else malformed_contents$small$boot
  # 2 x 2 values, the file as it is.
  put("boot", name, c(as.raw(c(4, 4, 0)), gzip_member(deflate_stream(case$blocks(content)), content)))
}
