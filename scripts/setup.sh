#!/usr/bin/env bash
# Installs every Debian package the build, tests, benchmarks and fuzzing need.
# Safe to run twice: packages already present are skipped, and the package
# lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake pkg-config git ca-certificates
  libssl-dev openssl zlib1g-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  libquickfix-dev
  pybind11-dev python3-dev python3-pytest
  python3-venv python3-pip python3-setuptools python3-wheel python3-numpy
  tinyproxy dante-server
  iproute2 procps
  python3-matplotlib
  nats-server libnats-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The proxy daemons and the NATS server are started by the tests themselves on
# loopback ports; the packages' own services are not needed.
for svc in tinyproxy danted nats-server; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  if command -v service >/dev/null 2>&1; then $SUDO service "$svc" stop >/dev/null 2>&1 || true; fi
done
echo "setup: done"
