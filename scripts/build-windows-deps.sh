#!/usr/bin/env bash
# Builds the libraries that the Windows cross build links, for x86_64-w64-mingw32, into
# build/windows-deps/prefix (never committed):
#  - PCRE2 from Debian's own source package of the installed version (the archive that
#    delivered the installed libpcre2-dev also serves its source; a source entry for that archive
#    is enabled for this script's apt calls only, with private package lists);
#  - GoogleTest from the sources that Debian's googletest package installs in /usr/src.
# Each library is built once per version; a later run with the same versions does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

root="$PWD/build/windows-deps"
prefix="$root/prefix"
toolchain="$PWD/cmake/toolchain-x86_64-w64-mingw32.cmake"
jobs="${JOBS:-4}"
mkdir -p "$root" "$prefix"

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
  work="$root/pcre2-src"
  rm -rf "$work"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/download"
  # Source entries for the archives that serve libpcre2-dev, from the lines of its version table:
  # "<priority> <uri> <suite>/<component> <arch> Packages".
  apt-cache policy "libpcre2-dev:$host_arch" | awk '
    $2 ~ /^[a-z]+:\/\// && $NF == "Packages" { split($3, sc, "/"); print "deb-src", $2, sc[1], sc[2] }
  ' | sort -u >"$work/sources.list"
  if [ ! -s "$work/sources.list" ]; then
    echo "No Debian archive serves libpcre2-dev; cannot fetch the PCRE2 source package" >&2
    exit 1
  fi
  apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "APT::Sandbox::User=root")
  apt-get "${apt_opts[@]}" -qq update
  # The installed version first. An archive that lists a source without serving its files (a
  # mirror that keeps only binary packages of its security suite) leaves the newest source of the
  # same upstream release that is served.
  candidates=$( (echo "$pcre2_version"
    apt-cache "${apt_opts[@]}" showsrc pcre2 | awk '/^Version:/ { print $2 }' |
      { grep -F -x -v "$pcre2_version" || true; } | { grep -F "${pcre2_version%-*}-" || true; } | sort -u -r -V) )
  built=""
  for v in $candidates; do
    if (cd "$work/download" && apt-get "${apt_opts[@]}" -qq source --download-only "pcre2=$v" >/dev/null 2>"$work/fetch.log"); then
      built="$v"
      break
    fi
    echo "The archive does not serve the source of pcre2 $v: $(grep -m1 'E:' "$work/fetch.log" || true)" >&2
  done
  if [ -z "$built" ]; then
    echo "No source package of pcre2 ${pcre2_version%-*} can be fetched" >&2
    exit 1
  fi
  echo "Building PCRE2 $built for mingw (Debian source package; installed: $pcre2_version)"
  # apt-get checked the files against the signed source index; unpacking applies Debian's patches.
  dpkg-source -x "$work/download/pcre2_${built#*:}.dsc" "$work/source" >"$work/unpack.log" 2>&1
  cmake_build "$work/source" "$root/pcre2-build" \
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
