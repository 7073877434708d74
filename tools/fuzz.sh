#!/usr/bin/env bash
# Builds the libFuzzer targets for both readers (the plain C++ core, without
# its R glue) and for the deflate decoder, and runs each for a bounded time.
#   tools/fuzz.sh [seconds per target]    (default 60)
# New inputs found go to a scratch corpus; crashes are written to build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CXX=${FUZZ_CXX:-clang++-14}
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -ffp-contract=off
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Isrc -pthread)
tools/install-deps.sh fuzz
# The matrix target meets the fast road too, and the road that decodes while
# the file arrives.
"$CXX" "${flags[@]}" src/boot_row_vals.cpp src/cpus.cpp src/crc32.cpp src/deflate_decode.cpp src/dispersion.cpp \
  src/gzip_stream.cpp src/gzip_whole.cpp src/input.cpp src/page_buffer.cpp src/prefault.cpp fuzz/fuzz_boot.cpp -lz \
  -o "$out/fuzz_boot"
"$CXX" "${flags[@]}" src/deflate_decode.cpp fuzz/fuzz_decode.cpp -lz -o "$out/fuzz_decode"
"$CXX" "${flags[@]}" src/trans_names.cpp src/input.cpp fuzz/fuzz_names.cpp -lz -o "$out/fuzz_names"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in boot names decode; do
  mkdir -p "$scratch/$target"
  echo "fuzzing the $target reader for ${seconds}s"
  # A unit slower than a minute is a hang and fails the run; a pause of the
  # shared machine under that is not reported as a slow unit.
  TMPDIR="$scratch" "$out/fuzz_$target" -max_total_time="$seconds" -max_len=65536 \
    -timeout=60 -report_slow_units=60 \
    -print_final_stats=1 -artifact_prefix="$out/$target-" \
    "$scratch/$target" "fuzz/corpus/$target" 2>&1 | grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" || true
  found=$(find "$out" -maxdepth 1 -name "$target-*" -newer "$out/fuzz_$target")
  if [ -n "$found" ]; then
    echo "fuzzing the $target reader found a failure: $found" >&2
    exit 1
  fi
done
echo "fuzzing: no failures"
