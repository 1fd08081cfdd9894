#!/usr/bin/env bash
# Installs the Debian packages the build and the tests use (and, with `bench`, those the
# benchmarks add). Needs only bash, apt-get and dpkg-query; fetches only what is missing.
# Works as root, or through sudo for other users.
set -euo pipefail

# What each package is for; a package comes in with the first code that uses it.
packages=(
  make cmake gcc g++ binutils   # the build
  python3 python3-dev           # Debian's interpreter and its headers: the modules are built for it
  python3-greenlet              # the tasklet runtime switches greenlets (its C API header too)
  libgtest-dev libgmock-dev     # native tests (GoogleTest, GoogleMock)
  python3-pytest python3-yaml   # Python-facing tests (PyYAML reads the persisted-classes report)
  libmimalloc-dev               # the engine's plain heap (opened at run time, never linked)
  binutils-mingw-w64-x86-64 python3-pefile  # PE fixtures (windres, ld) and their independent reader
  iproute2                      # the adapters test compares with `ip -j addr`
  zlib1g-dev                    # Adler-32 of marshal streams; compressed GELF messages
  strace                        # a tracer: the frame-time watchdog test runs a process under it
  libcurl4-openssl-dev libssl-dev  # HTTP(S): remote files, the log forwarder; MD5, crypto
  libyaml-dev                   # the event parser and emitter of YAML object files
  python3-cryptography          # the build's keys and signed manifest; the crypto tests' peer
  clang-16 libclang-rt-16-dev   # the fuzz build: libFuzzer and clang's sanitizers (tests only)
)
if [ "${1:-}" = bench ]; then
  packages+=(libbenchmark-dev pybind11-dev  # Google Benchmark; pybind11 for the binding's peers
             libprotobuf-dev             # protobuf's varints, the bit coder's peer
             python3-numpy               # peers of the half-float and percentile benchmarks
             curl                        # the download benchmark's peer
             libssl-dev                  # OpenSSL's Base64 block coder, the peer of ours
             libspdlog-dev)              # spdlog's file sink, the file logger's peer
fi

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
