# Fixtures are built byte by byte in the tests themselves.

doubles_raw <- function(x) writeBin(as.double(x), raw(), size = 8, endian = "little")

write_raw <- function(bytes, path = tempfile()) {
  writeBin(bytes, path)
  path
}

# gzip-compresses bytes as one member.
gzip_raw <- function(bytes, level = 6) {
  path <- tempfile(fileext = ".gz")
  con <- gzfile(path, "wb", compression = level)
  writeBin(bytes, con)
  close(con)
  readBin(path, "raw", file.size(path))
}

# The dispersion the package computes, taken the slow way: each sum in
# replicate order, every operation rounded on its own.
reference_dispersion <- function(m) {
  s <- numeric(nrow(m))
  for (b in seq_len(ncol(m))) s <- s + m[, b]
  mu <- s / ncol(m)
  q <- numeric(nrow(m))
  for (b in seq_len(ncol(m))) {
    d <- m[, b] - mu
    q <- q + d * d
  }
  ifelse(abs(mu) < .Machine$double.eps, 0, q / mu)
}

# Gamma-like fractional counts with a share of all-zero transcripts.
bootstrap_matrix <- function(n_trans, n_boot, seed = 1) {
  set.seed(seed)
  mu <- rexp(n_trans, 1 / 50) * (runif(n_trans) > 0.45)
  m <- matrix(rgamma(n_trans * n_boot, shape = 3, rate = 3 / pmax(mu, 1e-300)),
              n_trans, n_boot)
  m[mu == 0, ] <- 0
  m
}

open_fds <- function() length(list.files("/proc/self/fd"))

skip_without_proc <- function() {
  skip_if_not(dir.exists("/proc/self/fd"), "no /proc/self/fd on this system")
}

# A field of /proc/self/status in kB: "VmRSS" (resident now), "VmHWM" (its
# peak), "VmSize" (mapped).
status_kb <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(sub("\\D*(\\d+).*", "\\1", grep(paste0("^", field, ":"), status, value = TRUE)))
}
resident_kb <- function() status_kb("VmRSS")

# The growth of this process's peak resident memory while `code` runs, in MB.
peak_growth_mb <- function(code) {
  gc()
  start <- resident_kb()
  cat("5", file = "/proc/self/clear_refs")
  force(code)
  (status_kb("VmHWM") - start) / 1024
}

# Runs `code` under an elapsed time limit of `seconds`.
within_seconds <- function(seconds, code) {
  setTimeLimit(elapsed = seconds, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  code
}

# Whether the installed build reads gzip with the package's own decoder:
# every build does but the zlib-only one, which CI tests with
# QUOBREL_ZLIB_ONLY=1 set; elsewhere, a build whose shared object names the
# decoder (the zlib-only one leaves it out).
fast_road_expected <- function() {
  if (identical(Sys.getenv("QUOBREL_ZLIB_ONLY"), "1")) return(FALSE)
  if (identical(tolower(Sys.getenv("CI")), "true")) return(TRUE)
  so <- system.file("libs", paste0("quobrel", .Platform$dynlib.ext), package = "quobrel")
  length(grepRaw("decode_deflate", readBin(so, "raw", file.size(so)), fixed = TRUE)) > 0
}

# Whether a call here decodes large gzip files while they are read: the
# road is built with the fast one, and needs two CPUs (the calling thread
# and the decoder), counted as `nproc` counts them.
stream_road_here <- function() {
  fast_road_expected() && as.integer(system2("nproc", stdout = TRUE)) >= 2
}

boot_call <- function(path, n_trans, n_boot, extra = NULL) {
  .Call("calc_boot_row_vals", path, n_trans, n_boot, extra, PACKAGE = "quobrel")
}

names_call <- function(path) .Call("parse_trans_names", path, PACKAGE = "quobrel")

skip_without_fifos <- function() {
  skip_on_os("windows")
  skip_if(Sys.which("mkfifo") == "", "no mkfifo")
}

# A FIFO that `cat` fills from `source` in the background; `script` may
# write it some other way.
fifo_from <- function(source, script = sprintf("cat '%s'", source)) {
  fifo <- tempfile("fifo")
  stopifnot(system2("mkfifo", fifo) == 0)
  writeLines(sprintf("(%s) > '%s'", script, fifo), sh <- tempfile(fileext = ".sh"))
  system2("sh", sh, wait = FALSE)
  fifo
}
