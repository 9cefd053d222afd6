#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --tsan     ThreadSanitizer in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
mode=${1:-normal}
case "$mode" in
  normal) dir=build; args=() ;;
  --asan) dir=build-asan; args=(-DVELMOR_SANITIZE="address;undefined" -DVELMOR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  --tsan) dir=build-tsan; args=(-DVELMOR_SANITIZE=thread -DVELMOR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [--asan|--tsan]" >&2; exit 2 ;;
esac
bash scripts/build.sh "$dir" "${args[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
# The soak and stream stress tests run shorter and slower under sanitizers.
if [ "$mode" != normal ]; then
  export VELMOR_SOAK_SECONDS=${VELMOR_SOAK_SECONDS:-30}
  export VELMOR_STRESS_SCALE=${VELMOR_STRESS_SCALE:-0.25}
fi
cd "$dir"
ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" --timeout 300
