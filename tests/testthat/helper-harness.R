# The test entry point into the dispersion kernel (harness/harness.cpp),
# built once per session from the kernel's own source and nothing else.

package_sources <- function() {
  for (dir in c(test_path("..", "..", "src"), test_path("..", "..", "00_pkg_src", "quobrel", "src"))) {
    if (file.exists(file.path(dir, "dispersion.cpp"))) return(normalizePath(dir))
  }
  NULL
}

build_harness <- function() {
  src <- package_sources()
  if (is.null(src)) return(NULL)
  work <- tempfile("harness")
  dir.create(work)
  file.copy(file.path(src, c("dispersion.cpp", "dispersion.h")), work)
  file.copy(test_path("harness", "harness.cpp"), work)
  writeLines(c("CXX_STD = CXX17", "PKG_CXXFLAGS = -ffp-contract=off", "PKG_LIBS = -pthread"),
             file.path(work, "Makevars"))
  out <- r_cmd_shlib(work, c("dispersion.cpp", "harness.cpp"), "harness")
  if (!is.null(attr(out, "status"))) stop("the kernel's test harness did not build:\n", paste(out, collapse = "\n"))
  dyn.load(file.path(work, paste0("harness", .Platform$dynlib.ext)))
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
