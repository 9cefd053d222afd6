#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, then builds and runs a small
# consumer against it twice: through find_package(VelmorMdApi) and through
# pkg-config. Usage: install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS]
# EXTRA_FLAGS (e.g. the sanitizer flags the library was built with) go to the
# consumers' compile and link lines.
set -euo pipefail
build=$1
src=$2
extra=${3:-}
work=$(mktemp -d /tmp/velmor_install_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in include/VelmorMdApi/velmor_md_api.h lib/VelmorMdApi.ini \
         lib/cmake/VelmorMdApi/VelmorMdApiConfig.cmake lib/pkgconfig/VelmorMdApi.pc; do
  [ -f "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
lib=$(find "$prefix" -name 'libVelmorMdApi.so' | head -n 1)
[ -n "$lib" ] || { echo "missing after install: libVelmorMdApi.so"; exit 1; }
libdir=$(dirname "$lib")

echo "== find_package consumer"
cmake -S "$src/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/consumer" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
LD_LIBRARY_PATH=$libdir "$work/consumer/consumer"

echo "== pkg-config consumer"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
# shellcheck disable=SC2086
c++ -std=c++11 -Wall -Wextra -Werror $extra -o "$work/consumer_pc" "$src/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs VelmorMdApi)
LD_LIBRARY_PATH=$libdir "$work/consumer_pc"
