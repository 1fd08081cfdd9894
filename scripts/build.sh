#!/usr/bin/env bash
# Configures and builds one flavour of the tree in its own folder:
#   scripts/build.sh [normal|asan|tsan|bench|fuzz]   (JOBS sets the parallel jobs; default: all
#   cores; TARGETS, split on spaces, builds only those targets; default: all)
# With --dir it only prints the flavour's folder.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-normal}
case "$flavour" in
  normal) dir=build flags=() ;;
  asan) dir=build-asan flags=(-DVELL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVELL_FUZZ=OFF) ;;
  tsan) dir=build-tsan flags=(-DVELL_TSAN=ON) ;;
  bench) dir=build-bench flags=(-DCMAKE_BUILD_TYPE=Release -DVELL_BENCH=ON) ;;
  # The fuzz targets on libFuzzer with coverage, under the same sanitizers: clang, since GCC
  # gives libFuzzer no coverage. -O1 keeps the runs fast and the reports readable.
  fuzz) dir=build-fuzz flags=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
                              -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-g -O1"
                              "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DVELL_SANITIZE=ON
                              -DVELL_FUZZ=ON) ;;
  *)
    echo "build.sh: unknown flavour '$flavour' (normal, asan, tsan, bench, fuzz)" >&2
    exit 2
    ;;
esac
if [ "${2:-}" = --dir ]; then
  echo "$dir"
  exit 0
fi

# CMAKE_FLAGS: extra configure options, split on spaces.
read -r -a extra <<<"${CMAKE_FLAGS:-}"
cmake -S . -B "$dir" "${flags[@]}" "${extra[@]}"
read -r -a targets <<<"${TARGETS:-}"
cmake --build "$dir" -j "${JOBS:-$(nproc)}" ${targets[@]+--target "${targets[@]}"}
