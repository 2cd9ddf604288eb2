#!/usr/bin/env bash
# The Debian packages in DIST as a user meets them, with no build tree in sight: lintian reports
# no error; apt accepts the amd64 packages for this machine; unpacked into a throwaway root, the
# tool reads a spectrum from corvane-sim into CSV, and the quick start's C program, built once
# with pkg-config and once with find_package against the unpacked files, finds its peak. The arm64
# packages are unpacked into a root of their own and their tool and the quick start (cross-built)
# run under qemu-aarch64 against the same native simulator. Arguments: DIST, source tree.
set -euo pipefail
dist=$(realpath "$1")
source=$(realpath "$2")
work=$(mktemp -d)
# shellcheck source=common.sh
. "$source/tests/dist/common.sh"
trap 'stop_simulators; rm -rf "$work"' EXIT
version=$(sed -n 's/^project(Corvane VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")

port=$(start_spectrometer)
quickstart_source "$work/peak.c"

for arch in amd64 arm64; do
  debs=()
  for package in libcorvane2 libcorvane-dev corvane-tools; do
    deb=$dist/${package}_${version}_${arch}.deb
    if [ "$package" = corvane-tools ] && [ ! -f "$deb" ]; then
      # The tool is packaged for an architecture once its build makes it.
      echo "$arch: no corvane-tools package (the $arch build has no corvane tool)"
      continue
    fi
    [ -f "$deb" ] || fail "missing $deb"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not for $arch"
    debs+=("$deb")
  done
  # Errors fail; warnings are listed.
  lintian --no-cfg --fail-on error "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true
  lintian --no-cfg --fail-on error "${debs[@]}" >/dev/null 2>&1 || fail "lintian reports errors for the $arch packages"

  root=$work/root-$arch
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
  [ -f "$root/lib/udev/rules.d/60-corvane.rules" ] || [ ${#debs[@]} -eq 2 ] || fail "$arch: udev rules missing"
  for package in libcorvane2 libcorvane-dev; do
    [ -f "$root/usr/share/doc/$package/copyright" ] || fail "$arch: $package has no copyright file"
  done
  case $arch in
    amd64) triplet=x86_64-linux-gnu; run=() ;;
    arm64) triplet=aarch64-linux-gnu; run=(qemu-aarch64) ;;
  esac
  libdir=$root/usr/lib/$triplet
  [ -L "$libdir/libCorvane.so" ] && [ -L "$libdir/libCorvane.so.2" ] && [ -f "$libdir/libCorvane.so.$(echo "$version" | cut -d. -f1-3)" ] ||
    fail "$arch: library files missing: $(ls -l "$libdir")"

  if [ "$arch" = amd64 ]; then
    # What dpkg -i would check: every dependency is satisfiable here (a simulated installation).
    apt-get install --simulate --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 ||
      { cat "$work/apt.log"; fail "apt would not install the amd64 packages"; }
    cc=(cc)
    cmake_cross=()
  else
    cc=(aarch64-linux-gnu-gcc)
    cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-aarch64-linux-gnu.cmake")
  fi

  # pkg-config: the .pc finds its prefix from its own place in the root.
  pc_flags=$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH='' pkg-config --cflags --libs corvane)
  [ "$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --modversion corvane)" = "$version" ] ||
    fail "$arch: pkg-config version is not $version"
  # shellcheck disable=SC2086  # the flags are words
  "${cc[@]}" -std=c99 -Wall -Werror -o "$work/peak-pc-$arch" "$work/peak.c" $pc_flags
  peak=$(LD_LIBRARY_PATH=$libdir "${run[@]}" "$work/peak-pc-$arch" "$port")
  check_peak "$arch quick start (pkg-config)" "$peak"

  # find_package
  cmake -S "$source/tests/dist/quickstart" -B "$work/cmake-$arch" -G Ninja "${cmake_cross[@]}" \
    -DCMAKE_PREFIX_PATH="$root/usr" -DQUICKSTART_SOURCE="$work/peak.c" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "$arch: find_package(Corvane) failed against the unpacked packages"; }
  grep -q "$root/usr/lib/$triplet/cmake/Corvane" "$work/cmake-$arch/CMakeCache.txt" ||
    fail "$arch: find_package found another Corvane than the unpacked one"
  cmake --build "$work/cmake-$arch" >/dev/null
  peak=$(LD_LIBRARY_PATH=$libdir "${run[@]}" "$work/cmake-$arch/peak" "$port")
  check_peak "$arch quick start (find_package)" "$peak"

  if [ -x "$root/usr/bin/corvane" ]; then
    # The packaged tool has no run path: it finds libCorvane.so.2 where the system keeps it, here
    # through LD_LIBRARY_PATH.
    LD_LIBRARY_PATH=$libdir "${run[@]}" "$root/usr/bin/corvane" --help >"$work/help.txt"
    grep -q '^  read ' "$work/help.txt" || fail "$arch: corvane --help does not list its commands"
    # The manual page names every command the tool has.
    man=$(zcat "$root/usr/share/man/man1/corvane.1.gz")
    for command in $(sed -n '/^Subcommands:/,/^$/s/^  \([a-z]*\) .*/\1/p' "$work/help.txt"); do
      grep -q "^\.B.* $command\b\|^\.B $command\$" <<<"$man" || fail "the manual page does not describe corvane $command"
    done
    LD_LIBRARY_PATH=$libdir "${run[@]}" "$root/usr/bin/corvane" read "$port" --csv "$work/spectrum-$arch.csv" >/dev/null
    rows=$(wc -l <"$work/spectrum-$arch.csv")
    [ "$rows" -gt 100 ] || fail "$arch: corvane read --csv wrote $rows lines"
    echo "$arch corvane read --csv: $rows lines"
  fi
done
echo "Debian packages work as installed"
