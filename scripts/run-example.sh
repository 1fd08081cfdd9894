#!/usr/bin/env bash
# Runs the shipped example from a build folder (default: build): the host with the example's
# scripts, which quits by itself after about five seconds.
set -euo pipefail
build=${1:-build}
host="$build/src/runhost/runhost"
if [ ! -x "$host" ]; then
  echo "run-example: $host not found; build first (./run.sh does)" >&2
  exit 1
fi
exec "$host" lib=examples/host
