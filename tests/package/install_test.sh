#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds the consumer against it, once
# with find_package and once with pkg-config; both programs must run. Arguments: build tree,
# source tree.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libCorvane.so' -printf '%h\n')
[ -n "$libdir" ] || { echo "libCorvane.so not installed"; exit 1; }

# The versioned file, the SONAME link and the unversioned link.
[ -L "$libdir/libCorvane.so" ] && [ -L "$libdir/libCorvane.so.2" ] && [ -f "$libdir/libCorvane.so.2.0.3" ] ||
  { echo "library links missing:"; ls -l "$libdir"; exit 1; }
soname=$(readelf -d "$libdir/libCorvane.so.2.0.3" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libCorvane.so.2" ] || { echo "SONAME is '$soname'"; exit 1; }
[ -f "$prefix/include/corvane/corvane.h" ] || { echo "header not installed"; exit 1; }
[ -f "$prefix/lib/udev/rules.d/60-corvane.rules" ] || { echo "udev rules not installed"; exit 1; }
# Nothing but the shared library: no layer archives, test programs or simulators.
extra=$(find "$prefix" -name '*.a' -o -name 'test_*' -o -name 'corvane-sim' -o -name 'corvane_*')
[ -z "$extra" ] || { echo "installed but not part of the package: $extra"; exit 1; }

# find_package
cmake -S "$source/tests/package/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake/consumer"
# The version file accepts a request for the same major version only.
if cmake -S "$source/tests/package/consumer" -B "$work/cmake3" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
     -DCORVANE_REQUEST=3.0 >/dev/null 2>&1; then
  echo "find_package(Corvane 3.0) accepted a 2.x package"; exit 1
fi

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion corvane)" = "2.0.3.3" ] || { echo "pkg-config version mismatch"; exit 1; }
# shellcheck disable=SC2046
cc -std=c99 -pedantic-errors -Wall -Werror -o "$work/pc-consumer" "$source/tests/package/consumer/consumer.c" \
  $(pkg-config --cflags --libs corvane)
LD_LIBRARY_PATH=$libdir "$work/pc-consumer"
echo "installed package works with CMake and pkg-config"
