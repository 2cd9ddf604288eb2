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

# The tool (when this build has it) runs from the prefix, finding the library through its run path.
if [ -f "$build/tools/corvane/corvane" ]; then
  [ -x "$prefix/bin/corvane" ] || { echo "corvane tool not installed"; exit 1; }
  "$prefix/bin/corvane" --help | grep -q '^  read ' || { echo "installed corvane --help failed"; exit 1; }
fi
[ -f "$prefix/share/doc/Corvane/LICENSE" ] && [ -f "$prefix/share/doc/Corvane/THIRD-PARTY-NOTICES" ] ||
  { echo "LICENSE or THIRD-PARTY-NOTICES not installed"; exit 1; }

# Each component holds its part only: runtime the library and the licence, development the
# header, CMake package, pkg-config file and unversioned link, tools the tool, rules and documents.
for component in runtime development tools; do
  cmake --install "$build" --prefix "$work/$component" --component "$component" >/dev/null
done
listing() { (cd "$work/$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort | tr '\n' ' '); }
case "$(listing runtime)" in
  *corvane.h*|*libCorvane.so\ *|*bin/corvane*) echo "runtime component: $(listing runtime)"; exit 1 ;;
  *libCorvane.so.2.0.3*LICENSE*) ;;
  *) echo "runtime component: $(listing runtime)"; exit 1 ;;
esac
case "$(listing development)" in
  *libCorvane.so.2*|*bin/corvane*) echo "development component: $(listing development)"; exit 1 ;;
  *corvane.h*) ;;
  *) echo "development component: $(listing development)"; exit 1 ;;
esac
case "$(listing tools)" in
  *libCorvane*|*corvane.h*) echo "tools component: $(listing tools)"; exit 1 ;;
  *60-corvane.rules*) ;;
  *) echo "tools component: $(listing tools)"; exit 1 ;;
esac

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
