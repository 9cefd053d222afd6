#!/usr/bin/env bash
# Configures and builds one build tree with warnings as errors:
#   scripts/build.sh <dir> [cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
jobs=$(nproc 2>/dev/null || echo 2)
# Warnings are errors here unless VELMOR_WERROR=OFF is in the environment (a
# -DVELMOR_WERROR=... in the arguments wins too).
cmake -S . -B "$dir" -DVELMOR_WERROR="${VELMOR_WERROR:-ON}" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs"
