#!/usr/bin/env bash
# Builds one flavour (see build.sh) and runs every test registered in it; ends with ctest's
# summary and its exit code.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
scripts/build.sh "$flavour"
# The libFuzzer build runs only its fuzz targets (label "fuzz").
only=()
[ "$flavour" = fuzz ] && only=(-L fuzz)
ctest --test-dir "$(scripts/build.sh "$flavour" --dir)" --output-on-failure -j "${JOBS:-$(nproc)}" \
  "${only[@]}"
