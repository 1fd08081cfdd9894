#!/usr/bin/env bash
# test_install.sh BUILD CONSUMER: installs BUILD into a temporary prefix, builds the consumer
# project against it and runs the program, then imports the installed Python modules; leaves
# nothing behind.
set -euo pipefail
build=$1 consumer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
"$work/build/consumer"
# The installed module folder alone serves a plain python3, the host's default scripts included.
(cd "$work" && PYTHONPATH="$work/prefix/lib/vell/python" /usr/bin/python3 -c \
  "import vell, pythonstatus, tessel.common.lib.const; vell.pyos.CreateTasklet(len, ('x',))")
