#!/usr/bin/env bash
# Builds a host that takes the Corvane source tree with add_subdirectory and runs it. Arguments:
# source tree, build jobs.
set -euo pipefail
source=$1
jobs=${2:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source/tests/package/subproject" -B "$work" -G Ninja -DCORVANE_SOURCE_DIR="$source" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work" -j "$jobs" --target consumer >/dev/null
"$work/consumer"
