#!/usr/bin/env bash
# Walks every road of both routines under valgrind (memcheck). Fails on any
# invalid read or write, use of uninitialised values, or bytes definitely
# lost from the package's own frames.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
R -q -d "valgrind --leak-check=full --errors-for-leak-kinds=none --log-file=$log" \
  --vanilla -f tools/valgrind-roads.R >/dev/null || status=$?
grep -E "ERROR SUMMARY|definitely lost:" "$log" || true
if [ "$status" -ne 0 ]; then
  echo "valgrind: R failed (exit $status)" >&2
  tail -40 "$log" >&2
  exit 1
fi
# Each error record runs from its headline to the next blank report line.
unexpected=$(awk '
  /^==[0-9]+== (Invalid (read|write|free)|Mismatched free|Conditional jump|Use of uninitialised|Syscall param|Source and destination overlap)/ {
    if (rec != "") print rec; rec = $0; next }
  rec != "" && /^==[0-9]+== *$/ { print rec; rec = ""; next }
  rec != "" { rec = rec "\n" $0 }
  END { if (rec != "") print rec }' "$log")
if [ -n "$unexpected" ]; then
  echo "valgrind: memcheck found errors" >&2
  printf '%s\n' "$unexpected" | head -80 >&2
  exit 1
fi
# A definitely-lost record whose stack passes through quobrel.so.
if awk '/definitely lost in/ {rec=1; hit=0; next} rec && /quobrel\.so/ {hit=1} rec && /^==[0-9]+== *$/ {if (hit) found=1; rec=0} END {exit !found}' "$log"; then
  echo "valgrind: memory definitely lost from quobrel's frames" >&2
  exit 1
fi
echo "valgrind: clean"
