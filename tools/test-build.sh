#!/usr/bin/env bash
# Runs the test suite against another build of the package, installed from a
# copy of the tree into a scratch library (no object is left in src/):
#   tools/test-build.sh sanitize    AddressSanitizer and UndefinedBehaviorSanitizer
#                                   (gcc); any report aborts R and fails the run
#   tools/test-build.sh zlib-only   zlib's decoding alone (QUOBREL_ZLIB_ONLY=1), without
#                                   the package's decoder and CRC-32; built in a tree
#                                   that holds a default build's objects, none of
#                                   which may be kept
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib" "$work/src"
git ls-files -z | xargs -0 cp --parents -t "$work/src"
run=(env QUOBREL_COUNTS= R_LIBS="$work/lib")
clean=(--preclean)
case "$mode" in
  sanitize)
    cat > "$work/Makevars" <<'MK'
CXX17 = g++ -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
CXX17FLAGS = -g -O1
MK
    install=(env R_MAKEVARS_USER="$work/Makevars")
    expect="-fsanitize=address"
    # R itself is not instrumented; one test asks its allocator for 16 TB.
    run+=(LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
          ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1
          UBSAN_OPTIONS=print_stacktrace=1) ;;
  zlib-only)
    R CMD INSTALL --no-test-load -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
      { cat "$work/install.log"; exit 1; }
    clean=()
    install=(env QUOBREL_ZLIB_ONLY=1)
    run+=(QUOBREL_ZLIB_ONLY=1)
    expect="zlib only" ;;
  *) echo "usage: $0 sanitize|zlib-only" >&2; exit 2 ;;
esac
"${install[@]}" R CMD INSTALL "${clean[@]}" --no-test-load -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
grep -q -- "$expect" "$work/install.log" || { cat "$work/install.log"; echo "the $mode build was not made" >&2; exit 1; }
# An object of the default build kept would name the decoder or the CRC-32,
# defined or called. (grep reads all of nm's output: with -q, nm could die
# of the closed pipe and, under pipefail, hide the match.)
if [ "$mode" = zlib-only ] && nm -C "$work/lib/quobrel/libs/quobrel.so" | grep 'quobrel::\(decode_deflate\|crc32\)' >/dev/null; then
  echo "the zlib-only build kept objects of the build before it" >&2
  exit 1
fi
if [ "$mode" = zlib-only ] && grep -q '\(deflate_decode\|crc32\)\.o' "$work/install.log"; then
  echo "the zlib-only build compiled the deflate decoder or the CRC-32, which nothing there calls" >&2
  exit 1
fi
"${run[@]}" Rscript tools/run-tests.R
