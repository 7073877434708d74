# The dispersion kernel on raw pointers, against the replicate-order
# reference over shapes that meet its blocks of transcripts in every way, on
# one thread and shared among several.

test_that("the kernel matches the replicate-order reference on every shape", {
  shapes <- list(c(2, 2), c(3, 2), c(7, 3), c(511, 4), c(512, 2), c(513, 5), c(1024, 3),
                 c(1537, 7), c(3001, 50))
  for (shape in shapes) {
    m <- bootstrap_matrix(shape[[1]], shape[[2]], seed = shape[[1]])
    # Signs, a NaN and means at the threshold in a few rows.
    m[1, ] <- -m[1, ]
    if (nrow(m) > 2) m[3, 1] <- NaN
    if (nrow(m) > 5) m[5, ] <- 1e-17
    for (split in c(one_thread = Inf, shared = 0)) {
      got <- harness_call("harness_dispersion", as.vector(m), nrow(m), ncol(m), split)
      expect_identical(got, reference_dispersion(m),
                       label = paste(paste(shape, collapse = " x "), if (split == 0) "split" else ""))
    }
  }
})
