# Dispersion of the shipped example: 12 transcripts, 20 bootstrap replicates.
library(quobrel)

boot_file <- system.file("extdata", "example_boot.bin.gz", package = "quobrel")
names_file <- system.file("extdata", "example_names.tsv.gz", package = "quobrel")

transcripts <- parse_trans_names(names_file)
dispersion <- calc_boot_row_vals(boot_file, n_trans = length(transcripts), n_boot = 20)

result <- data.frame(transcript = transcripts, dispersion = dispersion)
cat("Transcripts with the highest dispersion:\n")
print(head(result[order(result$dispersion, decreasing = TRUE), ], 5), row.names = FALSE)
cat(sprintf("\n%d of %d transcripts have no expression (dispersion 0)\n",
            sum(dispersion == 0), length(dispersion)))
