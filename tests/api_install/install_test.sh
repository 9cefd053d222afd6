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
for f in include/VelmorMdApi/velmor_md_api.h lib/VelmorMdApi.ini.example \
         lib/cmake/VelmorMdApi/VelmorMdApiConfig.cmake lib/pkgconfig/VelmorMdApi.pc; do
  [ -f "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
lib=$(find "$prefix" -name 'libVelmorMdApi.so' | head -n 1)
[ -n "$lib" ] || { echo "missing after install: libVelmorMdApi.so"; exit 1; }
libdir=$(dirname "$lib")

echo "== every installed file lies under the prefix"
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" | grep -v "^$prefix/" || true)
[ -z "$outside" ] || { echo "installed outside the prefix: $outside"; exit 1; }

if [ -f "$build/python/velmor/__init__.py" ]; then
  echo "== the velmor package loads the installed library from anywhere"
  site=$(find "$prefix" -path '*/dist-packages/velmor' -type d | head -n 1)
  [ -n "$site" ] || { echo "missing after install: the velmor package"; exit 1; }
  # Sanitizer builds need their runtime preloaded into the interpreter; the
  # plain build shows the package's own search path is enough.
  if [ -z "$extra" ]; then
    (cd "$work" && env -u LD_LIBRARY_PATH PYTHONPATH="$(dirname "$site")" /usr/bin/python3 -c \
      "import velmor, os; assert os.path.dirname(velmor.__file__) == '$site', velmor.__file__")
  fi
fi

echo "== the example configuration changes nothing and a user's file survives a reinstall"
[ ! -e "$libdir/VelmorMdApi.ini" ] || { echo "install created a live VelmorMdApi.ini"; exit 1; }
printf '[VelmorMdApi]\nAsyncCBThr = 2\n' >"$libdir/VelmorMdApi.ini"
cp "$libdir/VelmorMdApi.ini" "$work/user.ini"
cmake --install "$build" --prefix "$prefix" >"$work/reinstall.log"
cmp "$libdir/VelmorMdApi.ini" "$work/user.ini" || { echo "reinstall changed the user's file"; exit 1; }

echo "== one version: header, SONAME, pkg-config and CMake package agree"
version=$(sed -n 's/^#define VELMOR_MD_API_VERSION_STRING "\(.*\)"$/\1/p' \
  "$prefix/include/VelmorMdApi/velmor_md_version.h")
[ -n "$version" ] || { echo "no version in the installed velmor_md_version.h"; exit 1; }
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libVelmorMdApi.so.${version%%.*}" ] || { echo "SONAME '$soname', version $version"; exit 1; }
[ -e "$libdir/$soname" ] || { echo "missing after install: $soname"; exit 1; }
[ -e "$libdir/libVelmorMdApi.so.$version" ] || { echo "missing after install: libVelmorMdApi.so.$version"; exit 1; }
pc_version=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion VelmorMdApi)
[ "$pc_version" = "$version" ] || { echo "pkg-config version '$pc_version', header $version"; exit 1; }

echo "== pkg-config prefix for a relative and an absolute libdir"
pcvar() { PKG_CONFIG_PATH=$1 pkg-config --variable="$2" VelmorMdApi; }
[ "$(realpath "$(pcvar "$libdir/pkgconfig" libdir)")" = "$(realpath "$libdir")" ] \
  || { echo "relative libdir: libdir $(pcvar "$libdir/pkgconfig" libdir)"; exit 1; }
[ "$(realpath "$(pcvar "$libdir/pkgconfig" includedir)")" = "$(realpath "$prefix/include")" ] \
  || { echo "relative libdir: includedir $(pcvar "$libdir/pkgconfig" includedir)"; exit 1; }
abs=$work/abs
cmake -DPC_TEMPLATE="$src/../../src/api/VelmorMdApi.pc.in" \
  -DPC_OUT="$abs/lib/x86_64-linux-gnu/pkgconfig/VelmorMdApi.pc" -DPC_PREFIX="$abs/usr" \
  -DPC_LIBDIR="$abs/lib/x86_64-linux-gnu" -DPC_INCLUDEDIR=include -DPC_VERSION=1 \
  -P "$src/../../src/api/write_pc.cmake"
[ "$(pcvar "$abs/lib/x86_64-linux-gnu/pkgconfig" libdir)" = "$abs/lib/x86_64-linux-gnu" ] \
  || { echo "absolute libdir: libdir $(pcvar "$abs/lib/x86_64-linux-gnu/pkgconfig" libdir)"; exit 1; }
[ "$(pcvar "$abs/lib/x86_64-linux-gnu/pkgconfig" includedir)" = "$abs/usr/include" ] \
  || { echo "absolute libdir: includedir $(pcvar "$abs/lib/x86_64-linux-gnu/pkgconfig" includedir)"; exit 1; }

echo "== find_package consumer"
cmake -S "$src/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/consumer" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
grep -q "^-- VelmorMdApi_VERSION=$version\$" "$work/configure.log" \
  || { echo "CMake package version is not $version:"; grep VelmorMdApi_VERSION "$work/configure.log"; exit 1; }
LD_LIBRARY_PATH=$libdir "$work/consumer/consumer" | tee "$work/consumer.out"
grep -q "version=$version\$" "$work/consumer.out" || { echo "the library reports another version"; exit 1; }

echo "== pkg-config consumer"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
# shellcheck disable=SC2086
c++ -std=c++11 -Wall -Wextra -Werror $extra -o "$work/consumer_pc" "$src/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs VelmorMdApi)
LD_LIBRARY_PATH=$libdir "$work/consumer_pc"

echo "== installed tools answer from bin/ and find the library beside them"
for tool in quote-front md_sample velmor-record; do
  [ -x "$prefix/bin/$tool" ] || { echo "missing after install: bin/$tool"; exit 1; }
  "$prefix/bin/$tool" --version | grep -q " $version" || { echo "$tool --version is not $version"; exit 1; }
done

echo "== the installed examples build against the package and run against the installed quote-front"
examples=$prefix/share/VelmorMdApi/examples
[ -f "$examples/CMakeLists.txt" ] || { echo "missing after install: share/VelmorMdApi/examples"; exit 1; }
cmake -S "$examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror $extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" \
  >"$work/examples.configure.log" || { cat "$work/examples.configure.log"; exit 1; }
cmake --build "$work/examples" >"$work/examples.build.log" || { cat "$work/examples.build.log"; exit 1; }
mkdir -p "$work/run"
(cd "$work/run" && exec "$prefix/bin/quote-front" --listen 127.0.0.1:0 --account 1001:123456 \
  --push-rate 50 --quiet >"$work/front.out" 2>&1) &
front_pid=$!
trap 'kill "$front_pid" 2>/dev/null; wait "$front_pid" 2>/dev/null; rm -rf "$work"' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$work/front.out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "quote-front did not start:"; cat "$work/front.out"; exit 1; }
export VELMOR_PASSWORD=123456
(cd "$work/run" && LD_LIBRARY_PATH=$libdir "$work/examples/print_quotes" "tcp://127.0.0.1:$port" 1001 1 SH600000 >"$work/print.out") \
  || { echo "print_quotes failed:"; cat "$work/print.out"; exit 1; }
grep -q "SH600000 last=" "$work/print.out" || { echo "print_quotes printed no quote"; exit 1; }
(cd "$work/run" && LD_LIBRARY_PATH=$libdir "$work/examples/record_quotes" "tcp://127.0.0.1:$port" 1001 1 SZ000001 "$work/out.csv" >/dev/null) \
  || { echo "record_quotes failed"; exit 1; }
[ "$(head -n 1 "$work/out.csv" | cut -d, -f1)" = "instrument" ] && grep -q '^"SZ000001",' "$work/out.csv" \
  || { echo "record_quotes wrote no quote"; exit 1; }
(cd "$work/run" && LD_LIBRARY_PATH=$libdir "$work/examples/latency_histogram" "tcp://127.0.0.1:$port" 1001 1 SH600000,SZ000001 >"$work/hist.out") \
  || { echo "latency_histogram failed:"; cat "$work/hist.out"; exit 1; }
grep -q "samples" "$work/hist.out" || { echo "latency_histogram printed no histogram"; exit 1; }
echo "install test: all checks passed"

