#!/bin/sh
# Runs examples/device_demo against simulated devices: starts corvane-sim with one spectrometer
# and one LED board on pseudo-terminals, waits for it to print their ports, runs the demo on
# them and stops the simulator again, whatever the demo's outcome.
#   scripts/run-device-demo.sh [BUILD_DIR]
set -u
build=${1:-build/default}
sim="$build/sim/corvane-sim"
demo="$build/examples/device_demo"
for f in "$sim" "$demo"; do
    [ -x "$f" ] || { echo "run-device-demo: $f not built" >&2; exit 1; }
done

log=$(mktemp)
"$sim" --vx640 1 --qb730 1 >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$log"' EXIT
trap 'exit 130' INT TERM

# The simulator prints one line per port ("VX640 /dev/pts/5 sensor ...") once it serves them.
vx640= qb730=
i=0
while [ $i -lt 100 ]; do
    vx640=$(awk '$1 == "VX640" { print $2; exit }' "$log")
    qb730=$(awk '$1 == "QB730" { print $2; exit }' "$log")
    [ -n "$vx640" ] && [ -n "$qb730" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
    i=$((i + 1))
done
if [ -z "$vx640" ] || [ -z "$qb730" ]; then
    echo "run-device-demo: corvane-sim did not report its ports:" >&2
    cat "$log" >&2
    exit 1
fi

echo "== corvane-sim serves:"
cat "$log"
echo "== $demo"
"$demo" --vx640 "$vx640" --qb730 "$qb730"
