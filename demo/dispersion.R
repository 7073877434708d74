# Dispersion of the shipped example: 12 transcripts, 20 bootstrap replicates.
library(quobrel)

boot_file <- system.file("extdata", "example_boot.bin.gz", package = "quobrel")
names_file <- system.file("extdata", "example_names.tsv.gz", package = "quobrel")

# A vector named by transcript; the number of transcripts comes from the names.
dispersion <- boot_dispersion(boot_file, names_file, n_boot = 20)

cat("Transcripts with the highest dispersion:\n")
print(round(head(sort(dispersion, decreasing = TRUE), 5), 3))
cat(sprintf("\n%d of %d transcripts have no expression (dispersion 0)\n",
            sum(dispersion == 0), length(dispersion)))
