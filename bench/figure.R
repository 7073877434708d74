# Draws man/figures/performance.png, the README's picture, from the figures
# of one run of bench/bench_figures.R (bench/figures.csv): one sample's time
# for plain R and the package, plain and gzip, warm and cold, on each kind of
# matrix, with the package's gzip decoder alone beside them; and a study's speed-up
# against its workers beside the machine's ceiling. Base graphics only.
#   Rscript bench/figure.R [figures.csv] [out.png]     (from the root)
args <- commandArgs(trailingOnly = TRUE)
in_file <- if (length(args) >= 1) args[[1]] else file.path("bench", "figures.csv")
out_file <- if (length(args) >= 2) args[[2]] else file.path("man", "figures", "performance.png")
figures <- utils::read.csv(in_file, comment.char = "#", stringsAsFactors = FALSE)
header <- sub("^# ", "", grep("^#", readLines(in_file), value = TRUE))
machine <- sub("^machine: ", "", grep("^machine: ", header, value = TRUE))
run <- sub("^run: ", "", grep("^run: ", header, value = TRUE))

seconds <- function(figure, kind = "counts", form = "gzip", cache = "warm", workers = 1L) {
  x <- figures$seconds[figures$figure == figure & figures$kind == kind & figures$form == form &
                         figures$cache == cache & figures$workers == workers]
  if (length(x) != 1) stop("no single figure for ", paste(figure, kind, form, cache, workers))
  x
}

dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
grDevices::png(out_file, width = 10, height = 3.9, units = "in", res = 150, pointsize = 10)
graphics::layout(matrix(1:3, 1), widths = c(1, 1, 1.05))
graphics::par(mar = c(4.2, 4.2, 3, 0.8), oma = c(1.6, 0, 0, 0), mgp = c(2.4, 0.7, 0), las = 1)
colours <- c(`plain R` = "grey70", quobrel = "#2166ac")
titles <- c(counts = "One sample, count-like values", doubles = "One sample, full-precision doubles")
top <- max(figures$seconds[figures$figure %in% names(colours)]) * 1.15
for (kind in c("counts", "doubles")) {
  cases <- expand.grid(cache = c("warm", "cold"), form = c("plain", "gzip"), stringsAsFactors = FALSE)
  m <- vapply(seq_len(nrow(cases)), function(i) {
    vapply(names(colours), function(r) seconds(r, kind, cases$form[[i]], cases$cache[[i]]), numeric(1))
  }, numeric(2))
  colnames(m) <- paste(cases$form, cases$cache, sep = "\n")
  at <- graphics::barplot(m, beside = TRUE, col = colours, border = NA, ylim = c(0, top),
                          ylab = "seconds per sample", main = titles[[kind]], font.main = 1)
  graphics::text(at, m, ifelse(m < 0.1, sprintf("%.3f", m), sprintf("%.2f", m)), pos = 3, cex = 0.8, xpd = TRUE)
  # The package's gzip decoder alone, input in memory, across the gzip
  # groups' bars.
  alone <- seconds("own decoder alone", kind)
  gz <- at[, cases$form == "gzip"]
  graphics::segments(min(gz) - 0.6, alone, max(gz) + 0.6, alone, lty = 2, lwd = 1.5, col = "#b2182b")
  if (kind == "counts") {
    graphics::legend("topleft", c(names(colours), "its decoder alone, in memory"),
                     fill = c(colours, NA), border = NA, lty = c(NA, NA, 2), lwd = c(NA, NA, 1.5),
                     col = c(NA, NA, "#b2182b"), bty = "n", merge = TRUE)
  }
}

workers <- sort(unique(figures$workers[figures$figure == "study"]))
study <- seconds("study, one session") / vapply(workers, function(w) seconds("study", workers = w), numeric(1))
ceiling <- seconds("bare, one session") / vapply(workers, function(w) seconds("bare, in forks", workers = w),
                                                 numeric(1))
lim <- c(0, max(workers))
graphics::plot(workers, study, type = "n", xlim = lim, ylim = lim, xlab = "workers",
               ylab = "speed-up over one session",
               main = sprintf("A study of %s gzip samples", sub(".* and ([0-9]+) samples.*", "\\1", run)),
               font.main = 1)
graphics::abline(0, 1, col = "grey85")
graphics::lines(workers, ceiling, type = "b", pch = 1, lty = 2, col = "grey40")
graphics::lines(workers, study, type = "b", pch = 19, col = colours[["quobrel"]])
graphics::legend("topleft", c("boot_dispersion(), multisession", "the machine's ceiling: the reader alone in forks",
                             "as many times as workers"),
                 col = c(colours[["quobrel"]], "grey40", "grey85"), lty = c(1, 2, 1), pch = c(19, 1, NA),
                 bty = "n")
graphics::mtext(paste0(machine, "; ", run), side = 1, outer = TRUE, line = 0.4, cex = 0.7, col = "grey30")
invisible(grDevices::dev.off())
cat("wrote", out_file, "\n")
