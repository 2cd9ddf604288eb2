#!/usr/bin/env bash
# Prints the root of an ARM64 Python 3.11 for tests under qemu-aarch64, made once in
# build/arm64-python: Debian's arm64 interpreter packages are downloaded with apt-get download
# and unpacked (not installed); `qemu-aarch64 -L ROOT ROOT/usr/bin/python3.11` runs it. The
# :arm64 architecture must be known to apt (scripts/setup-deps.sh --arm64).
set -euo pipefail
cd "$(dirname "$0")/.."
base=$PWD/build/arm64-python
root=$base/root
if [ -x "$root/usr/bin/python3.11" ]; then
  echo "$root"
  exit 0
fi
packages=(
  python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libffi8 libexpat1 zlib1g libbz2-1.0
  liblzma5 libssl3 libsqlite3-0 libuuid1 libncursesw6 libtinfo6 libreadline8 libdb5.3 libgdbm6
  libnsl2 libtirpc3 libcrypt1
)
rm -rf "$base"
mkdir -p "$base/debs" "$root"
(cd "$base/debs" && apt-get download -q "${packages[@]/%/:arm64}" >&2)
for deb in "$base"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
[ -x "$root/usr/bin/python3.11" ] || { echo "no python3.11 in $root" >&2; exit 1; }
echo "$root"
