#!/usr/bin/env bash
# Runs one Windows program under wine for ctest (the windows preset's emulator). When many
# programs start at once, wine's launcher now and then fails to start one: it exits with status 1
# within milliseconds and the program prints nothing. Such a start is tried once more; a program
# that ran and failed is never run again.
set -uo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$@" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
if [ "$rc" -eq 1 ] && [ ! -s "$out" ]; then
  echo "wine did not start $1; starting it again" >&2
  wine "$@" 2>&1
  rc=$?
fi
exit "$rc"
