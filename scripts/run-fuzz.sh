#!/usr/bin/env bash
# Runs fuzz targets: scripts/run-fuzz.sh [--merge] [--expect-coverage-gain] SECONDS RUNS TARGET...
# (RUNS 0: no execution limit). Each target starts from its seed corpus (fuzz/corpus/<name>/);
# what it learns goes to a temporary folder that is removed afterwards. A failing input is kept
# beside the program (<program>-crash-*, -leak-*, -timeout-*, -oom-*) for reproduction:
# TARGET <that file>. Each run ends with a line "<name>: cov SEEDS -> REACHED, N exec/s" (the
# libFuzzer programs' coverage from the seeds alone and at the end).
#   --merge: (libFuzzer programs) the inputs that add coverage go into the seed corpus.
#   --expect-coverage-gain: the run fails unless coverage grew beyond the seeds', which shows
#     that the program follows coverage at all.
# The sanitizers are set as for the tests, with Python's objects from malloc so ASan sees past
# their ends; leaks are counted unless the interpreter drives the target (fuzz_<name>.py beside
# it), since the interpreter keeps memory at exit by design.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
merge=0 expect_gain=0
while [ $# -gt 0 ]; do
  case "$1" in
    --merge) merge=1 ;;
    --expect-coverage-gain) expect_gain=1 ;;
    *) break ;;
  esac
  shift
done
seconds=$1 runs=$2
shift 2
[ "$runs" -gt 0 ] || runs=-1
status=0
for target in "$@"; do
  # A glob over the programs' folder also meets the inputs kept from failed runs.
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="$here/fuzz/corpus/${name#fuzz_}"
  leaks=1
  [ -f "$here/fuzz/$name.py" ] && leaks=0
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=$leaks"
  export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc
  work=$(mktemp -d)
  log=$(mktemp)
  echo "== $name: at most $seconds s or $runs runs"
  "$target" -max_total_time="$seconds" -runs="$runs" -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$target-" "$work" "$seeds" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  # libFuzzer's lines: "#12 INITED cov: 120 ft: ..." and "#3400 DONE cov: 180 ft: ...".
  seeded=$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' "$log" | head -n 1)
  reached=$(sed -n 's/.*DONE *cov: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  rm -f "$log"
  [ -n "$seeded" ] && echo "$name: cov $seeded -> ${reached:-?}, ${speed:-?} exec/s"
  if [ $rc -eq 0 ] && [ $expect_gain -eq 1 ] &&
    ! [ "${reached:-0}" -gt "${seeded:-0}" ] 2>/dev/null; then
    echo "$name: coverage did not grow beyond the seeds' (${seeded:-none} -> ${reached:-none})"
    rc=1
  fi
  if [ $rc -eq 0 ] && [ $merge -eq 1 ]; then
    log=$(mktemp)
    "$target" -merge=1 "$seeds" "$work" >"$log" 2>&1
    rc=$?
    grep '^MERGE-OUTER: .* new files' "$log" || cat "$log"
    rm -f "$log"
  fi
  rm -rf "$work"
  [ $rc -eq 0 ] || { echo "$name: FAILED (exit $rc)"; status=1; }
done
exit $status
