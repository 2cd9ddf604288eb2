#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a short time on a scratch copy of its seed corpus.
#   scripts/run-fuzz.sh [build-dir] [seconds]     (defaults: build/fuzz, $FUZZ_SECONDS or 20)
# Limits: no single allocation of 64 MB or more, at most 1 GB resident, 10 s per input. Inputs up
# to 66000 bytes cover the largest reply frame (65545 bytes) with the targets' header fields.
# A failing target prints the end of its log; its crashing input is kept under
# <build-dir>/fuzz-artifacts/.
set -euo pipefail
dir=${1:-build/fuzz}
seconds=${2:-${FUZZ_SECONDS:-20}}
root=$(cd "$(dirname "$0")/.." && pwd)
artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts"

shopt -s nullglob
targets=("$dir"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $dir/fuzz (build the fuzz preset first)" >&2
  exit 1
fi

status=0
for bin in "${targets[@]}"; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  work=$(mktemp -d)
  log=$(mktemp)
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -r "$root/fuzz/corpus/$name/." "$work/"
  else
    echo "warning: no seed corpus for $name" >&2
  fi
  echo "== fuzz $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=66000 -malloc_limit_mb=64 -rss_limit_mb=1024 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work" >"$log" 2>&1; then
    tail -n 40 "$log"
    status=1
  else
    grep -E '^#[0-9]+.*DONE' "$log" | tail -n 1 || true
    grep -E 'stat::number_of_executed_units' "$log" || true
  fi
  rm -rf "$work" "$log"
done
exit $status
