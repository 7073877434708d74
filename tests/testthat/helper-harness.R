# The test entry points into the plain C++ core (harness/harness.cpp), built
# once per session from the package's own sources (the core alone, without
# the R glue), with libdeflate when it is there.

package_sources <- function() {
  for (dir in c(test_path("..", "..", "src"), test_path("..", "..", "00_pkg_src", "quobrel", "src"))) {
    if (file.exists(file.path(dir, "core.h"))) return(normalizePath(dir))
  }
  NULL
}

build_harness <- function() {
  src <- package_sources()
  if (is.null(src)) return(NULL)
  work <- tempfile("harness")
  dir.create(work)
  sources <- grep("^(init|r_.*)\\.cpp$", list.files(src, "\\.(cpp|h)$"), value = TRUE, invert = TRUE)
  file.copy(file.path(src, sources), work)
  file.copy(test_path("harness", "harness.cpp"), work)
  shlib <- function(deflate) {
    writeLines(c(
      "CXX_STD = CXX17",
      paste("PKG_CPPFLAGS =", if (deflate) "-DQUOBREL_HAVE_LIBDEFLATE"),
      "PKG_CXXFLAGS = -ffp-contract=off",
      paste("PKG_LIBS =", if (deflate) "-ldeflate", "-lz -pthread")
    ), file.path(work, "Makevars"))
    unlink(file.path(work, "*.o"))
    owd <- setwd(work)
    on.exit(setwd(owd))
    cpp <- c(grep("\\.cpp$", sources, value = TRUE), "harness.cpp")
    out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                    c("CMD", "SHLIB", "-o", paste0("harness", .Platform$dynlib.ext), cpp),
                                    stdout = TRUE, stderr = TRUE))
    is.null(attr(out, "status"))
  }
  if (!shlib(TRUE) && !shlib(FALSE)) stop("the core test harness did not build")
  dyn.load(file.path(work, paste0("harness", .Platform$dynlib.ext)))
}

the_harness <- new.env()

harness <- function() {
  skip_on_cran()
  if (is.null(the_harness$dll)) the_harness$dll <- build_harness()
  if (is.null(the_harness$dll)) skip("the package sources are not beside the tests")
  the_harness$dll
}

harness_call <- function(name, ...) .Call(getNativeSymbolInfo(name, harness()), ...)
