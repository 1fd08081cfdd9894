#!/usr/bin/env bash
# Runs every benchmark program of a build folder, then the Python benchmark scripts.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")/.." && pwd)
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for s in "$here"/bench/bench_*.py; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  PYTHONPATH="$build/python" /usr/bin/python3 "$s"
done
