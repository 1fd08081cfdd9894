#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job (scripts/run-example.sh). Needs bash
# and apt-get.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh normal
scripts/run-example.sh build
