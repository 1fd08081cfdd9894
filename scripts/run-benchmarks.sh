#!/usr/bin/env bash
# Runs every benchmark program of a build folder, then the Python benchmark scripts. Each line
# with a target ends with "ok" or "MISSED"; the run ends with one summary line. Misses are
# reported, never a failure: the exit code says only whether every benchmark ran.
set -uo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")/.." && pwd)
# The programs colour their verdicts when this script prints to a terminal.
if [ -t 1 ]; then export VELL_BENCH_COLOR=1; else export VELL_BENCH_COLOR=0; fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0

echo "Note: Debian's Google Benchmark library prints \"Library was built as DEBUG\": that is" \
  "Debian's build of the benchmark library itself; the code measured here is built Release."
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 2>&1 | tee -a "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$(basename "$b") failed"; status=1; }
done
for s in "$here"/bench/bench_*.py; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  PYTHONPATH="$build/python:$here/bench" /usr/bin/python3 "$s" 2>&1 | tee -a "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$(basename "$s") failed"; status=1; }
done

plain=$(sed 's/\x1b\[[0-9;]*m//g' "$log")
met=$(grep -cE '  ok$' <<<"$plain")
missed=$(grep -cE '  MISSED$' <<<"$plain")
echo
echo "$met targets met, $missed missed"
exit $status
