#!/usr/bin/env bash
# Every test: installs what is missing, then builds and tests the normal build, the ASan +
# UBSan build, the ThreadSanitizer build and the fuzz build (every fuzz target on libFuzzer
# from its corpus, for a bounded time). Needs bash and apt-get; ends with one summary line and
# exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh || { echo "install-deps.sh failed"; exit 1; }

passed=0 failed=0 lines=()
for flavour in normal asan tsan fuzz; do
  echo "== $flavour"
  start=$SECONDS
  log=$(mktemp)
  scripts/check.sh "$flavour" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  # ctest's summary: "100% tests passed, 0 tests failed out of 229"
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  rm -f "$log"
  minutes=$(((SECONDS - start + 30) / 60))
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    f=${BASH_REMATCH[1]} t=${BASH_REMATCH[2]}
    passed=$((passed + t - f)) failed=$((failed + f))
    lines+=("$flavour: $((t - f)) passed, $f failed ($minutes min)")
  else
    failed=$((failed + 1))
    lines+=("$flavour: did not build or run (exit $rc, $minutes min)")
  fi
  # A non-zero exit without failed tests (a build error, no tests) still counts as one.
  if [ "$rc" -ne 0 ] && [[ ${lines[-1]} == *" 0 failed"* ]]; then
    failed=$((failed + 1))
    lines[-1]="${lines[-1]}, exit $rc"
  fi
done

echo
printf '%s\n' "${lines[@]}"
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
