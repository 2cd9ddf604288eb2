# Helpers of the release artefact tests (sourced). The caller sets $work (a temporary folder that
# the EXIT trap removes) and $source (the source tree).

# Starts the host build's corvane-sim with one spectrometer and prints its pseudo-terminal. The
# simulator is stopped by stop_simulators (the scripts' EXIT trap calls it).
simulator_pids=()
start_spectrometer() {
  local sim=$source/build/default/sim/corvane-sim log
  [ -x "$sim" ] || { echo "missing $sim: build the default preset first" >&2; return 1; }
  log=$(mktemp "$work/sim.XXXXXX")
  "$sim" --vx640 1 --qb730 0 --console 0 >"$log" 2>&1 </dev/null &
  simulator_pids+=($!)
  for _ in $(seq 100); do
    if grep -q '^serving' "$log"; then
      sed -n 's/^VX640 \(\/dev\/[^ ]*\) .*/\1/p' "$log"
      return 0
    fi
    sleep 0.1
  done
  echo "corvane-sim did not start:" >&2
  cat "$log" >&2
  return 1
}
stop_simulators() {
  local pid
  for pid in "${simulator_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${simulator_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# The quick start's C program, as docs/quickstart.md shows it.
quickstart_source() {
  sed -n '/^```c$/,/^```$/p' "$source/docs/quickstart.md" | sed '1d;$d' >"$1"
  grep -q VX640_ReadSpectraOnce "$1" || { echo "no C program found in docs/quickstart.md" >&2; return 1; }
}

# A wavelength printed by the quick start: a number between 100 and 2000 nm.
check_peak() {
  local what=$1 peak=$2
  if ! awk -v p="$peak" 'BEGIN { exit !(p ~ /^[0-9]+\.[0-9][0-9]$/ && p > 100 && p < 2000) }'; then
    echo "$what printed '$peak', not a peak wavelength" >&2
    return 1
  fi
  echo "$what: peak at $peak nm"
}

fail() { echo "$*" >&2; exit 1; }
