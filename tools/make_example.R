# Writes the small example files shipped in inst/extdata:
# a 12-transcript by 20-replicate bootstrap matrix and its transcript names.
set.seed(20261220)
n_trans <- 12L
n_boot <- 20L
means <- c(0, 150, 3.5, 0, 42, 980, 12, 0, 7.25, 310, 0.5, 64)
shape <- c(1, 50, 2, 1, 8, 200, 1.5, 1, 4, 30, 0.8, 2.5)
boot <- vapply(seq_len(n_boot), function(b) {
  ifelse(means == 0, 0, rgamma(n_trans, shape = shape, rate = shape / means))
}, numeric(n_trans))
con <- gzfile("inst/extdata/example_boot.bin.gz", "wb")
writeBin(as.vector(boot), con, size = 8, endian = "little")
close(con)

ids <- sprintf("ENST%011d.%d", sample(1e5:9e5, n_trans), sample(1:9, n_trans, TRUE))
con <- gzfile("inst/extdata/example_names.tsv.gz", "wb")
writeChar(paste0(paste(ids, collapse = "\t"), "\n"), con, eos = NULL)
close(con)
