#!/usr/bin/env bash
# Runs the shipped example from a build folder.
set -euo pipefail
build=${1:-build}
exec "$build/examples/zorcore_demo"
