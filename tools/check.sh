#!/usr/bin/env bash
# R CMD check --as-cran on the built tarball, vignette included; fails on any
# ERROR or WARNING. The NOTEs that remain offline: "unable to verify current
# time" (the check asks a time server), and without pandoc that NEWS.md
# cannot be checked.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh check vignette
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
top=$PWD
(cd "$work" && R CMD build "$top" >build.log 2>&1) || { cat "$work/build.log"; exit 1; }
tarball=$(ls "$work"/quobrel_*.tar.gz)
status=0
(cd "$work" && _R_CHECK_CRAN_INCOMING_REMOTE_=false R CMD check --as-cran "$tarball" >check.log 2>&1) || status=$?
grep -E "^\* .*\.\.\. (NOTE|WARNING|ERROR)|^Status:" "$work/check.log" || true
if [ "$status" -ne 0 ] || grep -qE "^Status: .*(ERROR|WARNING)" "$work/check.log"; then
  cat "$work/check.log" >&2
  exit 1
fi
