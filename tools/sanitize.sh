#!/usr/bin/env bash
# Runs the test suite once more against a build under AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc). Any report aborts R, which fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/Makevars" <<'MK'
CXX17 = g++ -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
CXX17FLAGS = -g -O1
MK
# Build from a copy, so no instrumented object is left in src/.
mkdir "$work/lib" "$work/src"
git ls-files -z | xargs -0 cp --parents -t "$work/src"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
grep -q -- "-fsanitize=address" "$work/install.log" || { echo "sanitizer flags not used" >&2; exit 1; }
# R itself is not instrumented; its allocator is asked for 16 TB in one test.
LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  QUOBREL_COUNTS="" R_LIBS="$work/lib" Rscript tools/run-tests.R
