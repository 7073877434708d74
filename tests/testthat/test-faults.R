# Storage that fails at any read of a call, as trusted storage engines test
# their I/O: every read of every road, plain and gzip, small and large, warm
# and cold, a FIFO too, is made to fail in each way storage fails. The call
# ends in the exact values or in an error that names the file and the fault,
# never in other values.

test_that("a read that fails at any call ends in the exact values or an error naming the file and the fault", {
  small_m <- bootstrap_matrix(300, 10, seed = 21)
  small <- doubles_raw(small_m)
  # Doubles of full precision hardly compress: the gzip form is still larger
  # than the streaming road's first piece.
  set.seed(22)
  large_m <- matrix(runif(40000 * 20), 40000)
  large <- doubles_raw(large_m)
  ids <- sprintf("ENST%011d.%d", 1:3000, 1:3000 %% 7)
  text <- charToRaw(paste(ids, collapse = "\t"))
  road <- function(label, what, bytes, m = NULL, fifo = FALSE, cold = FALSE, surplus = FALSE) {
    path <- normalizePath(write_raw(bytes))
    list(label = label, what = what, path = path, fifo = fifo, cold = cold,
         n_trans = if (!is.null(m)) nrow(m), n_boot = if (!is.null(m)) ncol(m),
         value = if (what == "boot") reference_dispersion(m) else ids,
         warnings = if (surplus) "Additional data exists in file after expected matrix data" else character(0))
  }
  roads <- list(
    road("boot plain", "boot", small, small_m),
    road("boot gzip", "boot", gzip_raw(small), small_m),
    # A byte past the matrix: the zlib road on every build.
    road("boot gzip with surplus", "boot", gzip_raw(c(small, as.raw(1))), small_m, surplus = TRUE),
    road("boot plain FIFO", "boot", small, small_m, fifo = TRUE),
    road("boot gzip FIFO", "boot", gzip_raw(small), small_m, fifo = TRUE),
    road("boot large plain", "boot", large, large_m),
    road("boot large gzip", "boot", gzip_raw(large, level = 1), large_m),
    road("boot large gzip, cold", "boot", gzip_raw(large, level = 1), large_m, cold = TRUE),
    road("names plain", "names", text),
    road("names gzip", "names", gzip_raw(text)),
    road("names gzip FIFO", "names", gzip_raw(text), fifo = TRUE)
  )
  expect_gt(file.size(roads[[7]]$path), 4 * 2^20)
  child <- run_child_with_faults(input = roads, quote({
    call <- function(r, path) {
      if (r$what == "boot") .Call("calc_boot_row_vals", path, r$n_trans, r$n_boot, NULL, PACKAGE = "quobrel")
      else .Call("parse_trans_names", path, PACKAGE = "quobrel")
    }
    # A FIFO of its own for every read, filled by cat in the background.
    source_of <- function(r) {
      if (!r$fifo) return(r$path)
      fifo <- tempfile("fifo")
      stopifnot(system2("mkfifo", fifo) == 0)
      fifo <- normalizePath(fifo)
      system2("sh", c("-c", shQuote(sprintf("cat '%s' > '%s' 2>/dev/null &", r$path, fifo))))
      fifo
    }
    outcome <- function(r, kind = "none", nth = 0L) {
      path <- source_of(r)
      faults(path, kind, nth, r$cold)
      warnings <- character(0)
      got <- withCallingHandlers(tryCatch(call(r, path), error = function(e) e), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      calls <- fault_calls()
      faults("")
      what <- if (inherits(got, "error")) conditionMessage(got)
        else if (identical(got, r$value) && identical(warnings, r$warnings)) "value" else "wrong values"
      data.frame(road = r$label, kind = kind, nth = nth, path = path, calls = calls, what = what)
    }
    got <- list()
    for (r in input) {
      pristine <- readBin(r$path, "raw", file.size(r$path))
      clean <- outcome(r)
      got[[length(got) + 1]] <- clean
      # A pipe ends wherever its writer stops: an early end or more bytes
      # are what it holds.
      tried <- setdiff(names(kinds), c("none", if (r$fifo) c("end", "grow")))
      for (kind in tried) for (nth in seq_len(clean$calls)) {
        got[[length(got) + 1]] <- outcome(r, kind, nth)
        if (kind == "grow") writeBin(pristine, r$path)
      }
    }
    output <- do.call(rbind, got)
  }))
  got <- expect_child_ok(child)

  # Each road read its file cleanly, and with more than one read.
  clean <- got[got$kind == "none", ]
  expect_identical(clean$what, rep("value", length(roads)), info = paste(clean$road, clean$what, collapse = "\n"))
  expect_true(all(clean$calls >= 2), info = paste(clean$road, clean$calls, collapse = "\n"))
  # What each fault may end in besides the values.
  lead <- ifelse(grepl("^names", got$road), "Gzip error: ", "Error reading from file: ")
  may_fail <- list(
    eintr = function(g) rep(FALSE, nrow(g)),
    short = function(g) rep(FALSE, nrow(g)),
    eio = function(g) g$what == paste0(lead[g$i], g$path, ": Input/output error"),
    eio_always = function(g) g$what == paste0(lead[g$i], g$path, ": Input/output error"),
    end = function(g) startsWith(g$what, sprintf("File '%s' was cut while it was read: ", g$path)),
    grow = function(g) startsWith(g$what, sprintf("File '%s' grew while it was read: ", g$path)))
  got$i <- seq_len(nrow(got))
  for (kind in names(may_fail)) {
    g <- got[got$kind == kind, ]
    ok <- g$what == "value" | may_fail[[kind]](g)
    expect_true(all(ok), info = paste(kind, ":", g$road[!ok], g$nth[!ok], g$what[!ok], collapse = "\n"))
  }
  # An I/O error that lasts fails every road, and a file cut or grown under
  # the zlib road fails it.
  always <- got[got$kind == "eio_always" & got$nth == 1, ]
  expect_true(all(always$what != "value"), info = paste(always$road, always$what, collapse = "\n"))
  for (kind in c("end", "grow")) for (r in c("boot plain", "names plain", "names gzip")) {
    expect_true(any(got$kind == kind & got$road == r & got$what != "value"), label = paste(kind, r))
  }
})

test_that("in a study, a names file that reads short or fails is named in its samples' error", {
  m <- bootstrap_matrix(300, 10, seed = 23)
  boot <- normalizePath(write_raw(doubles_raw(m)))
  text <- charToRaw(paste(sprintf("ENST%011d.1", 1:300), collapse = "\t"))
  names_files <- c(plain = normalizePath(write_raw(text)), gzip = normalizePath(write_raw(gzip_raw(text))))
  # The first read() of the names file finds an early end, or every read of
  # it fails.
  child <- run_child_with_faults(input = list(boot = boot, names = names_files), quote({
    output <- list()
    for (form in names(input$names)) for (fault in list(list("end", 2L), list("eio_always", 1L))) {
      path <- input$names[[form]]
      faults(path, fault[[1]], fault[[2]])
      warnings <- character(0)
      e <- withCallingHandlers(tryCatch({
        boot_dispersion(input$boot, path)
        NULL
      }, error = function(e) e), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      faults("")
      output[[length(output) + 1]] <- list(form = form, fault = fault[[1]], path = path,
                                           message = if (!is.null(e)) conditionMessage(e),
                                           file = if (!is.null(e)) e$path, warnings = warnings)
    }
  }))
  for (g in expect_child_ok(child)) {
    label <- paste(g$form, g$fault)
    expect_identical(g$file, g$path, label = label)
    expect_true(startsWith(g$message %||% "", sprintf("Reading '%s'", g$path)), label = paste(label, g$message))
    cause <- if (g$fault == "end") "the file was cut while it was read: " else "Input/output error"
    expect_match(g$message %||% "", cause, fixed = TRUE, label = label)
    # The path once, where the error says which file it reads.
    expect_identical(lengths(regmatches(g$message, gregexpr(g$path, g$message, fixed = TRUE))), 1L, label = label)
    expect_identical(g$warnings, character(0), label = label)
  }
})

test_that("in a study, a replicate file whose reads fail keeps the system's reason and its path", {
  m <- bootstrap_matrix(300, 10, seed = 24)
  text <- charToRaw(paste(sprintf("ENST%011d.1", 1:300), collapse = "\t"))
  names_file <- normalizePath(write_raw(text))
  boots <- c(plain = normalizePath(write_raw(doubles_raw(m))),
             gzip = normalizePath(write_raw(gzip_raw(doubles_raw(m)))),
             gzip_2 = normalizePath(write_form(doubles_raw(m), "gzip_2")))
  ok <- normalizePath(write_raw(doubles_raw(m)))
  # Every read of the sample's file fails, with the count found from the
  # file and given.
  child <- run_child_with_faults(input = list(boots = boots, ok = ok, names = names_file), quote({
    output <- list()
    for (form in names(input$boots)) for (n_boot in list(NULL, 10L)) {
      path <- input$boots[[form]]
      faults(path, "eio_always", 1L)
      warnings <- character(0)
      e <- withCallingHandlers(tryCatch({
        boot_dispersion(c(ok = input$ok, bad = path), input$names, n_boot)
        NULL
      }, error = function(e) e), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      faults("")
      output[[length(output) + 1]] <- list(form = form, given = !is.null(n_boot), path = path,
                                           failures = if (!is.null(e)) e$failures, warnings = warnings)
    }
  }))
  for (g in expect_child_ok(child)) {
    label <- paste(g$form, if (g$given) "n_boot given" else "n_boot found")
    expect_identical(g$failures$sample, "bad", label = label)
    expect_identical(g$failures$kind, "replicate", label = label)
    expect_true(startsWith(g$failures$message %||% "", sprintf("Reading '%s' (sample 'bad'): ", g$path)),
                label = paste(label, g$failures$message))
    expect_match(g$failures$message %||% "", "Input/output error", fixed = TRUE, label = label)
    expect_identical(g$warnings, character(0), label = label)
  }
})
