#!/usr/bin/env bash
# The one library of the ARM64 cross build that its :arm64 Debian packages do not provide in the
# form the corvane tool needs: cpp-httplib as its single header-only httplib.h (Debian's
# libcpp-httplib-dev installs a compiled library with a header of declarations only), from
# Debian's source package of the installed version, into build/arm64-deps/prefix/include (never
# committed). A later run with the same version does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=debian-source.sh
. scripts/debian-source.sh
prefix="$PWD/build/arm64-deps/prefix"
mkdir -p "$prefix"
install_httplib_header "$prefix"
