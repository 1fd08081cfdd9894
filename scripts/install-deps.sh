#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need. Idempotent:
# only missing packages are fetched. Works as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake g++ make binutils pkg-config
  python3 python3-dev python3-pytest python3-greenlet python3-yaml
  googletest libgtest-dev libgmock-dev libbenchmark-dev pybind11-dev libprotobuf-dev
  libcurl4-openssl-dev zlib1g-dev libyaml-dev libssl-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  run_root() { "$@"; }
elif command -v sudo >/dev/null 2>&1; then
  run_root() { sudo "$@"; }
else
  echo "Need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
run_root apt-get update -q
run_root apt-get install -y -q --no-install-recommends "${missing[@]}"
