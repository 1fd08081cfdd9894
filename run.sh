#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job (scripts/run-example.sh). Needs bash
# and apt-get.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
# Only what the example runs (the host, the modules it loads and its scripts); ./test.sh
# builds everything.
TARGETS=runhost scripts/build.sh normal
scripts/run-example.sh build
