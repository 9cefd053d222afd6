#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed number of
# inputs over its committed seed corpus (a regression check, not a campaign).
#   scripts/fuzz.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
runs=${1:-20000}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVELMOR_BUILD_FUZZ=ON -DVELMOR_BUILD_TESTS=OFF \
  -DVELMOR_BUILD_BENCH=OFF -DVELMOR_WERROR="${VELMOR_WERROR:-ON}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >build-fuzz.configure.log 2>&1 ||
  { cat build-fuzz.configure.log; exit 1; }
# Only the fuzz targets (and what they link) are built in this tree.
targets=()
for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"
status=0
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus=fuzz/corpus/$name
  work=$(mktemp -d)
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzz: $name ($runs inputs)"
  if ! ASAN_OPTIONS=detect_leaks=1 ./build-fuzz/fuzz/"$name" -runs="$runs" -max_len=4096 \
       -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    echo "fuzz: $name FAILED"
    status=1
  fi
  rm -rf "$work"
done
exit $status
