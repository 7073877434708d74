# Test entry points into the plain C++ core, each built once per session
# from the core's own sources and nothing else: the dispersion kernel
# (harness/harness.cpp) and zlib's reading of a file (harness/zlib_reads.cpp).

package_sources <- function() {
  for (dir in c(test_path("..", "..", "src"), test_path("..", "..", "00_pkg_src", "quobrel", "src"))) {
    if (file.exists(file.path(dir, "dispersion.cpp"))) return(normalizePath(dir))
  }
  NULL
}

# Builds the package's `sources` (and the headers they need) with the
# harness file `entry` into the library `name`, loaded; NULL when the
# package's sources are not there.
build_harness <- function(sources = "dispersion.cpp", headers = "dispersion.h", entry = "harness.cpp",
                          name = "harness", libs = "-pthread") {
  src <- package_sources()
  if (is.null(src)) return(NULL)
  work <- tempfile(name)
  dir.create(work)
  file.copy(file.path(src, c(sources, headers)), work)
  file.copy(test_path("harness", entry), work)
  writeLines(c("CXX_STD = CXX17", "PKG_CXXFLAGS = -ffp-contract=off", paste("PKG_LIBS =", libs)),
             file.path(work, "Makevars"))
  out <- r_cmd_shlib(work, c(sources, entry), name)
  if (!is.null(attr(out, "status"))) stop("the test harness ", name, " did not build:\n", paste(out, collapse = "\n"))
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

harness <- function() {
  skip_on_cran()
  if (is.null(the_harness$dll)) the_harness$dll <- build_harness()
  if (is.null(the_harness$dll)) skip("the package sources are not beside the tests")
  the_harness$dll
}

harness_call <- function(name, ...) .Call(getNativeSymbolInfo(name, harness()), ...)

# zlib's reading as the package reads (input.h), beside zlib's gzread
# (harness/zlib_reads.cpp): each request's count, the CRC-32 of its bytes,
# and the error state after it, as a data frame; NULL when the file cannot be
# opened.
zlib_reads <- function(path, buffer, requests, zlib) {
  skip_on_cran()
  if (is.null(the_harness$zlib)) {
    the_harness$zlib <- build_harness(c("input.cpp"), c("input.h", "core.h"), "zlib_reads.cpp",
                                      "zlib_reads", "-lz")
  }
  if (is.null(the_harness$zlib)) skip("the package sources are not beside the tests")
  r <- .Call(getNativeSymbolInfo("harness_zlib_reads", the_harness$zlib), path, as.integer(buffer),
             as.integer(requests), zlib)
  stopifnot(r[[2]] <= 2^24)
  if (r[[2]] == 0) return(NULL)
  lines <- strsplit(rawToChar(r[[1]][seq_len(r[[2]])]), "\n", fixed = TRUE)[[1]]
  fields <- strsplit(lines, "\t", fixed = TRUE)
  data.frame(got = as.numeric(vapply(fields, `[[`, "", 1)), crc = vapply(fields, `[[`, "", 2),
             failed = vapply(fields, `[[`, "", 3) == "1",
             message = vapply(fields, function(f) if (length(f) > 3) f[[4]] else "", ""))
}
