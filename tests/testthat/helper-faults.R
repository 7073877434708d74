# Storage that fails on cue (faults/faulty_reads.c): built once per session
# with the system's C compiler, and loaded with LD_PRELOAD into a child R,
# which steers it through .C().

fault_kinds <- c(eintr = 1L, eio = 2L, eio_always = 3L, short = 4L, end = 5L, grow = 6L)

the_fault_shim <- new.env()

fault_shim <- function() {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  if (is.null(the_fault_shim$so)) {
    cc <- strsplit(trimws(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CC"), stdout = TRUE)), " +")[[1]]
    so <- tempfile("faulty_reads", fileext = ".so")
    out <- suppressWarnings(system2(cc[[1]], c(cc[-1], "-shared", "-fPIC", "-O2", "-o", so,
                                               test_path("faults", "faulty_reads.c"), "-ldl"),
                                    stdout = TRUE, stderr = TRUE))
    if (!is.null(attr(out, "status"))) stop("the fault shim did not build:\n", paste(out, collapse = "\n"))
    the_fault_shim$so <- so
  }
  the_fault_shim$so
}

# Runs `code` (as run_child_r() takes it, with its `input` and `output`) in
# a child R with the shim loaded and steerable: there, faults(path, kind,
# nth, cold) sets the next fault (kind a name of fault_kinds, or "none") and
# fault_calls() counts the reads since. Returns run_child_r()'s result.
run_child_with_faults <- function(code, input = NULL) {
  so <- fault_shim()
  # After what is preloaded already (a sanitizer's runtime must come first).
  preload <- paste(c(Sys.getenv("LD_PRELOAD")[nzchar(Sys.getenv("LD_PRELOAD"))], so), collapse = ":")
  prelude <- quote({
    suppressMessages(library(quobrel))
    dyn.load(input$shim)
    kinds <- c(none = 0L, input$kinds)
    faults <- function(path, kind = "none", nth = 0L, cold = FALSE) {
      invisible(.C("faults_set", path, kinds[[kind]], as.integer(nth), as.integer(cold)))
    }
    fault_calls <- function() .C("faults_calls", n = 0L)$n
    input <- input$given
  })
  run_child_r(list(prelude, code), input = list(shim = so, kinds = fault_kinds, given = input),
              wrapper = c("env", paste0("LD_PRELOAD=", preload)))
}
