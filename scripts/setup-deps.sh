#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any are missing.
# As root it runs apt-get; otherwise it prints the command to run.
# --arm64 adds the ARM64 cross toolchain, qemu-aarch64 and the :arm64 development packages
# (multiarch), for the cross build whose tests run under the emulator.
set -euo pipefail

if [ "${1:-}" = "--arm64" ]; then
  exec "$0" --arm64-packages
fi

# --windows: also the MinGW-w64 cross compiler and wine, then PCRE2 and GoogleTest built for
# mingw (scripts/build-windows-deps.sh; skipped when already built).
if [ "${1:-}" = "--windows" ]; then
  "$0" --windows-packages
  exec "$(dirname "$0")/build-windows-deps.sh"
fi

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcre2-dev
  clang libclang-rt-14-dev clang-format-14 clang-tidy-14
  lrzsz libmodbus-dev libserialport-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev
  libxml2-utils librsvg2-bin libpng-dev
  libboost-dev chromium fonts-liberation
  libmosquitto-dev mosquitto mosquitto-clients openssl
  python3 python3-pytest python3-numpy python3-setuptools python3-pip python3-jsonschema python3-venv
  valgrind
  lintian file unzip
)
if [ "${1:-}" = "--fuzz-only" ]; then packages=(clang libclang-rt-14-dev); fi
foreign_arch=""
if [ "${1:-}" = "--arm64-packages" ]; then
  foreign_arch=arm64
  packages+=(
    g++-aarch64-linux-gnu qemu-user
    libc6-dev:arm64 libstdc++-12-dev:arm64
    libgtest-dev:arm64 libgmock-dev:arm64 libpcre2-dev:arm64 libmodbus-dev:arm64
    libpng-dev:arm64 libboost-dev:arm64 libmosquitto-dev:arm64 dpkg-dev
  )
fi
# llvm-dlltool makes Corvane.lib in the import-library format Microsoft's linker reads; lld-link
# and clang check that it links.
if [ "${1:-}" = "--windows-packages" ]; then packages+=(dpkg-dev googletest g++-mingw-w64-x86-64-posix wine64 wine llvm lld); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ -n "$foreign_arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign_arch"; then
    dpkg --add-architecture "$foreign_arch"
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages: ${missing[*]}" >&2
  [ -n "$foreign_arch" ] && echo "Run first: sudo dpkg --add-architecture $foreign_arch" >&2
  echo "Run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
