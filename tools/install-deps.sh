#!/usr/bin/env bash
# Installs from Debian what the extra checks need, when it is missing.
#   tools/install-deps.sh bench|check|fuzz|study|slurm|trace|vignette ...
set -euo pipefail
if [ "$#" -gt 1 ]; then
  for group in "$@"; do "$0" "$group"; done
  exit 0
fi
case "${1:-}" in
  check) need=(checkbashisms pdflatex tidy qpdf)
         packages=(devscripts texlive-latex-base texlive-latex-recommended texlive-fonts-recommended
                   texlive-fonts-extra tidy qpdf) ;;
  bench) need=(gzip)
         packages=(libdeflate-dev gzip) ;;
  fuzz)  need=(clang++-14)
         packages=(clang-14 libclang-rt-14-dev) ;;
  trace) need=(strace)
         packages=(strace) ;;
  study) need=()
         packages=(r-cran-future r-cran-future.apply r-cran-progressr r-cran-parallelly) ;;
  slurm) need=(munged slurmctld slurmd sbatch squeue scontrol scancel sinfo)
         packages=(slurm-wlm munge r-cran-future.batchtools) ;;
  vignette) need=()
         packages=(r-cran-knitr r-cran-markdown) ;;
  *) echo "usage: $0 bench|check|fuzz|study|slurm|trace|vignette" >&2; exit 2 ;;
esac
missing=0
for tool in "${need[@]}"; do command -v "$tool" >/dev/null 2>&1 || missing=1; done
if [ "$1" = bench ] && [ ! -f /usr/include/libdeflate.h ]; then
  missing=1
fi
if [ "$1" = fuzz ] && ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  missing=1
fi
r_packages_missing() {
  ! Rscript -e 'for (p in commandArgs(TRUE)) if (!requireNamespace(p, quietly = TRUE)) quit(status = 1)' "$@" >/dev/null 2>&1
}
if [ "$1" = study ] && r_packages_missing future future.apply progressr parallelly; then
  missing=1
fi
if [ "$1" = slurm ] && r_packages_missing future.batchtools batchtools; then
  missing=1
fi
if [ "$1" = vignette ] && r_packages_missing knitr markdown; then
  missing=1
fi
[ "$missing" -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
for attempt in 1 2 3; do
  if $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null; then
    exit 0
  fi
  sleep 10
done
echo "could not install: ${packages[*]}" >&2
exit 1
