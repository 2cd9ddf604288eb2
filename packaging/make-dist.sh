#!/usr/bin/env bash
# make dist: every release artefact into dist/ with SHA256SUMS. Each release build is configured
# afresh (no cache carried over) from its preset: dist-amd64 and dist-arm64 give the Debian
# packages libcorvane2, libcorvane-dev and corvane-tools, dist-windows the Windows x64 kit. The
# wheels carry the libraries exactly as the packages and the kit ship them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-6}
dist=$PWD/dist
fail() { echo "make dist: $*" >&2; exit 1; }

version=$(sed -n 's/^project(Corvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
release=$(echo "$version" | cut -d. -f1-3)  # the library file's version: major.minor.patch
python_version=$(sed -n 's/^version = "\(.*\)"$/\1/p' bindings/python/pyproject.toml)
[ "$version" = "$python_version" ] ||
  fail "the project is version $version but bindings/python/pyproject.toml says $python_version"

rm -rf "$dist"
mkdir -p build
mkdir -p "$dist"
for preset in dist-amd64 dist-arm64 dist-windows; do
  echo "== $preset"
  cmake --preset "$preset" --fresh >"build/$preset.configure.log" 2>&1 || { cat "build/$preset.configure.log"; fail "$preset: configure failed"; }
  rm -f "build/$preset.configure.log"
  cmake --build --preset "$preset" -j "$jobs"
  rm -rf "build/$preset/packages"
  (cd "build/$preset" && cpack)
  find "build/$preset/packages" -maxdepth 1 \( -name '*.deb' -o -name '*.zip' \) -exec cp {} "$dist"/ \;
done
for arch in amd64 arm64; do
  [ -f "$dist/corvane-tools_${version}_$arch.deb" ] ||
    echo "make dist: no corvane-tools_${version}_$arch.deb (the $arch build has no corvane tool)" >&2
  [ -f "$dist/libcorvane2_${version}_$arch.deb" ] && [ -f "$dist/libcorvane-dev_${version}_$arch.deb" ] ||
    fail "the $arch library packages were not made"
done
[ -f "$dist/corvane-$version-windows-x64.zip" ] || fail "the Windows kit was not made"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
wheel() { python3 bindings/python/build_backend/corvane_wheel.py --library "$1" --out "$dist" --license-dir .; }
for arch in amd64:x86_64-linux-gnu arm64:aarch64-linux-gnu; do
  dpkg-deb -x "$dist/libcorvane2_${version}_${arch%%:*}.deb" "$unpacked/${arch%%:*}"
  wheel "$unpacked/${arch%%:*}/usr/lib/${arch#*:}/libCorvane.so.$release"
done
unzip -q "$dist/corvane-$version-windows-x64.zip" "*/bin/Corvane.dll" -d "$unpacked/windows"
wheel "$unpacked"/windows/*/bin/Corvane.dll

(cd "$dist" && sha256sum -- *.deb *.zip *.whl >SHA256SUMS)
echo "== dist/"
ls -l "$dist"
