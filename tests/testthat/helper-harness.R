# The test entry points into the plain C++ core, each built once per
# session from its room's own sources and nothing else: the dispersion
# kernel (harness/harness.cpp), the deflate decoder (harness/decoder.cpp,
# against zlib; as built, and with only its copy for any processor, which
# the build picks on processors without BMI2), zlib's reading of a file
# (harness/zlib_reads.cpp, against gzread) and the CRC-32 (harness/crc.cpp,
# against zlib's).
harness_rooms <- list(
  kernel = list(sources = c("dispersion.cpp", "dispersion.h"), entry = "harness.cpp",
                flags = "-ffp-contract=off", libs = "-pthread"),
  decoder = list(sources = c("deflate_decode.cpp", "deflate_decode.h"), entry = "decoder.cpp",
                 flags = "", libs = "-lz"),
  decoder_plain = list(sources = c("deflate_decode.cpp", "deflate_decode.h"), entry = "decoder.cpp",
                       flags = "-DQUOBREL_DECODE_PLAIN", libs = "-lz"),
  zlib_reads = list(sources = c("input.cpp", "input.h", "core.h", "pieces.h"), entry = "zlib_reads.cpp",
                    flags = "", libs = "-lz"),
  crc = list(sources = c("crc32.cpp", "crc32.h"), entry = "crc.cpp", flags = "", libs = "-lz")
)

package_sources <- function() {
  for (dir in c(test_path("..", "..", "src"), test_path("..", "..", "00_pkg_src", "quobrel", "src"))) {
    if (file.exists(file.path(dir, "dispersion.cpp"))) return(normalizePath(dir))
  }
  NULL
}

build_harness <- function(room) {
  src <- package_sources()
  if (is.null(src)) return(NULL)
  room_files <- harness_rooms[[room]]
  work <- tempfile("harness")
  dir.create(work)
  file.copy(file.path(src, room_files$sources), work)
  file.copy(test_path("harness", room_files$entry), work)
  writeLines(c("CXX_STD = CXX17", paste("PKG_CXXFLAGS =", room_files$flags), paste("PKG_LIBS =", room_files$libs)),
             file.path(work, "Makevars"))
  name <- paste0("harness_", room)
  out <- r_cmd_shlib(work, c(grep("[.]cpp$", room_files$sources, value = TRUE), room_files$entry), name)
  if (!is.null(attr(out, "status"))) stop("the ", room, " test harness did not build:\n", paste(out, collapse = "\n"))
  dyn.load(file.path(work, paste0(name, .Platform$dynlib.ext)))
}

# Builds `sources` in `dir` (which holds its Makevars) into the library
# `name`; R CMD SHLIB's output, with a "status" attribute when it failed.
r_cmd_shlib <- function(dir, sources, name) {
  owd <- setwd(dir)
  on.exit(setwd(owd))
  suppressWarnings(system2(file.path(R.home("bin"), "R"),
                           c("CMD", "SHLIB", "-o", paste0(name, .Platform$dynlib.ext), sources),
                           stdout = TRUE, stderr = TRUE))
}

the_harness <- new.env()

harness <- function(room = "kernel") {
  skip_on_cran()
  if (is.null(the_harness[[room]])) the_harness[[room]] <- build_harness(room)
  if (is.null(the_harness[[room]])) skip("the package sources are not beside the tests")
  the_harness[[room]]
}

harness_call <- function(name, ..., room = "kernel") .Call(getNativeSymbolInfo(name, harness(room)), ...)

# zlib's reading as the package reads (input.h), beside zlib's gzread
# (harness/zlib_reads.cpp): each request's count, the CRC-32 of its bytes,
# and the error state after it, as a data frame; NULL when the file cannot be
# opened.
zlib_reads <- function(path, buffer, requests, zlib) {
  r <- harness_call("harness_zlib_reads", path, as.integer(buffer), as.integer(requests), zlib,
                    room = "zlib_reads")
  stopifnot(r[[2]] <= 2^24)
  if (r[[2]] == 0) return(NULL)
  lines <- strsplit(rawToChar(r[[1]][seq_len(r[[2]])]), "\n", fixed = TRUE)[[1]]
  fields <- strsplit(lines, "\t", fixed = TRUE)
  data.frame(got = as.numeric(vapply(fields, `[[`, "", 1)), crc = vapply(fields, `[[`, "", 2),
             failed = vapply(fields, `[[`, "", 3) == "1",
             message = vapply(fields, function(f) if (length(f) > 3) f[[4]] else "", ""))
}
