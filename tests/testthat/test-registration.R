# The shared object R loaded for the package.
so_path <- function() getLoadedDLLs()[["quobrel"]][["path"]]

test_that("a plain load registers nothing and the routines are reached by name", {
  dll <- getLoadedDLLs()[["quobrel"]]
  expect_length(getDLLRegisteredRoutines(dll)$.Call, 0)
  for (routine in c("calc_boot_row_vals", "parse_trans_names")) {
    expect_true(is.loaded(routine, PACKAGE = "quobrel"))
  }
  path <- write_raw(doubles_raw(c(2, 1, 4, 1)))
  expect_identical(boot_call(path, 2L, 2L), c(2 / 3, 0))
})

test_that("R_init_mypackage registers both routines with their argument counts", {
  dir <- tempfile("reg")
  dir.create(dir)
  copy <- file.path(dir, paste0("mypackage", .Platform$dynlib.ext))
  expect_true(file.copy(so_path(), copy))
  dll <- dyn.load(copy)
  on.exit(dyn.unload(copy), add = TRUE)

  routines <- getDLLRegisteredRoutines(dll)
  calls <- routines$.Call
  expect_setequal(names(calls), c("calc_boot_row_vals", "parse_trans_names"))
  expect_identical(calls$calc_boot_row_vals$numParameters, 4L)
  expect_identical(calls$parse_trans_names$numParameters, 1L)
  for (other in c(".C", ".Fortran", ".External")) expect_length(routines[[other]], 0)

  path <- write_raw(doubles_raw(c(2, 1, 4, 1)))
  expect_identical(.Call(calls$calc_boot_row_vals, path, 2L, 2L, NULL), c(2 / 3, 0))
  expect_error(.Call(calls$calc_boot_row_vals, path, 2L, 2L), "Incorrect number of arguments")
  expect_error(.Call(calls$parse_trans_names, path, path), "Incorrect number of arguments")
  # Lookup by name is off for the registered copy.
  expect_false(is.loaded("R_init_mypackage", PACKAGE = "mypackage"))
})
