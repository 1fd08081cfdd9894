#!/usr/bin/env bash
# Runs the shipped example from a build folder (default: build).
set -euo pipefail
build=${1:-build}
demo="$build/examples/zorcore_demo"
if [ ! -x "$demo" ]; then
  echo "run-example: $demo not found; build first (./run.sh does)" >&2
  exit 1
fi
exec "$demo"
