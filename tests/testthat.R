library(testthat)
library(quobrel)

test_check("quobrel")
