#!/usr/bin/env bash
# Runs fuzz targets: scripts/run-fuzz.sh SECONDS RUNS TARGET...  (RUNS 0: no execution limit)
# Each target starts from its seed corpus (fuzz/corpus/<name>/); what it learns goes to a
# temporary folder that is removed afterwards, and a crashing input is kept beside the
# program (<program>-crash-*) for reproduction: TARGET <that file>.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=$1 runs=$2
shift 2
[ "$runs" -gt 0 ] || runs=-1
status=0
for target in "$@"; do
  name=$(basename "$target")
  seeds="$here/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  echo "== $name: at most $seconds s or $runs runs"
  "$target" -max_total_time="$seconds" -runs="$runs" -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$target-" "$work" "$seeds"
  rc=$?
  rm -rf "$work"
  [ $rc -eq 0 ] || { echo "$name: FAILED (exit $rc)"; status=1; }
done
exit $status
