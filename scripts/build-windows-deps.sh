#!/usr/bin/env bash
# Builds the libraries that the Windows cross build links, for x86_64-w64-mingw32, into
# build/windows-deps/prefix (never committed):
#  - PCRE2 from Debian's own source package of the installed version (the archive that
#    delivered the installed libpcre2-dev also serves its source; a source entry for that archive
#    is enabled for this script's apt calls only, with private package lists);
#  - GoogleTest from the sources that Debian's googletest package installs in /usr/src;
#  - the header-only libraries of the corvane tool (at the end).
# Each library is built once per version; a later run with the same versions does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

root="$PWD/build/windows-deps"
prefix="$root/prefix"
toolchain="$PWD/cmake/toolchain-x86_64-w64-mingw32.cmake"
jobs="${JOBS:-4}"
mkdir -p "$root" "$prefix"
# shellcheck source=debian-source.sh
. scripts/debian-source.sh

cmake_build() {  # source dir, build dir, extra cmake arguments...
  local src="$1" bld="$2"
  shift 2
  rm -rf "$bld"
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$bld.log" 2>&1 ||
    { tail -30 "$bld.log" >&2; return 1; }
  cmake --build "$bld" -j "$jobs" >>"$bld.log" 2>&1 || { tail -30 "$bld.log" >&2; return 1; }
  cmake --install "$bld" >>"$bld.log" 2>&1
}

# --- PCRE2 -------------------------------------------------------------------------------------
host_arch=$(dpkg --print-architecture)
pcre2_version=$(dpkg-query -W -f='${source:Version}' "libpcre2-dev:$host_arch")
pcre2_stamp="$root/pcre2-for-$pcre2_version.done"
if [ ! -f "$pcre2_stamp" ]; then
  fetch_debian_source libpcre2-dev pcre2 "$root/pcre2-src"
  built="$debian_source_version"
  echo "Building PCRE2 $built for mingw (Debian source package; installed: $pcre2_version)"
  cmake_build "$root/pcre2-src/source" "$root/pcre2-build" \
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_JIT=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF
  rm -f "$root"/pcre2-*.done
  echo "$built" >"$pcre2_stamp"
fi

# --- GoogleTest --------------------------------------------------------------------------------
gtest_version=$(dpkg-query -W -f='${Version}' "googletest:all" 2>/dev/null || dpkg-query -W -f='${Version}' googletest)
gtest_stamp="$root/googletest-$gtest_version.done"
if [ ! -f "$gtest_stamp" ]; then
  echo "Building GoogleTest $gtest_version for mingw (/usr/src/googletest)"
  cmake_build /usr/src/googletest "$root/googletest-build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  rm -f "$root"/googletest-*.done
  touch "$gtest_stamp"
fi

# --- Header-only libraries of the corvane tool ---------------------------------------------------
# CLI11, nlohmann-json, fmt (used with FMT_HEADER_ONLY) and, when installed, Boost are the host's
# Debian headers, which are the same for every target: linked into the prefix, whose include
# folder is the only one the mingw build searches.
mkdir -p "$prefix/include"
for dir in CLI nlohmann fmt boost; do
  if [ -d "/usr/include/$dir" ]; then ln -sfn "/usr/include/$dir" "$prefix/include/$dir"; fi
done
