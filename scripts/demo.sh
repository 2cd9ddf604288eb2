#!/usr/bin/env bash
# The main demo: starts corvane-sim (a spectrometer, an LED board and a board firmware console on
# pseudo-terminals) and drives them with the corvane tool as a user would: discovery, device
# information, a spectrum with and without the wavelength axis (CSV and SVG), a two-second
# stream, an LED duty, a firmware update from a generated package. Everything it starts is
# stopped again, also on Ctrl-C.
#   scripts/demo.sh [BUILD_DIR] [OUTPUT_DIR]
set -u
build=${1:-build/default}
out=${2:-build/demo}
corvane="$build/tools/corvane/corvane"
sim="$build/sim/corvane-sim"
for f in "$corvane" "$sim"; do
    [ -x "$f" ] || { echo "demo: $f not built" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

log="$out/corvane-sim.log"
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
}
trap cleanup EXIT
interrupted() { echo; echo "demo: interrupted; stopping the simulators"; exit 130; }
trap interrupted INT TERM

bold= plain=
if [ -t 1 ]; then
    bold=$(tput bold 2>/dev/null || true)
    plain=$(tput sgr0 2>/dev/null || true)
fi
step() { echo; echo "${bold}== $*${plain}"; }
# Runs one corvane command, showing it first; the demo ends at the first failure.
run() {
    echo "\$ corvane ${*}"
    "$corvane" "$@"
    status=$?
    # A command ended by Ctrl-C exits with 130 after cleaning up; the demo stops as well.
    [ $status -eq 130 ] && interrupted
    [ $status -eq 0 ] || { echo "demo: 'corvane $*' failed with exit status $status" >&2; exit "$status"; }
}

step "Starting corvane-sim"
"$sim" >"$log" 2>&1 &
pid=$!
# One line per device ("VX640 /dev/pts/5 sensor ..."), the port path second.
vx640= qb730= console=
for _ in $(seq 100); do
    vx640=$(awk '$1 == "VX640" { print $2; exit }' "$log")
    qb730=$(awk '$1 == "QB730" { print $2; exit }' "$log")
    console=$(awk '$1 == "CONSOLE" { print $2; exit }' "$log")
    [ -n "$vx640" ] && [ -n "$qb730" ] && [ -n "$console" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$vx640" ] || [ -z "$qb730" ] || [ -z "$console" ]; then
    echo "demo: corvane-sim did not report its three ports:" >&2
    cat "$log" >&2
    exit 1
fi
grep -E '^(VX640|QB730|CONSOLE) ' "$log"

step "Discovery (corvane-sim run gives the command the devices as USB serial adapters)"
echo "\$ corvane-sim run -- corvane discover"
"$sim" run -- "$corvane" discover
status=$?
discovery="ran"
[ $status -eq 130 ] && interrupted
if [ $status -eq 125 ]; then
    discovery="skipped (no private mount namespace here; see the message above)"
    echo "demo: discovery skipped; the other steps use the ports directly"
elif [ $status -ne 0 ]; then
    echo "demo: discovery failed with exit status $status" >&2
    exit $status
fi

step "Spectrometer information"
run info "$vx640"

step "One spectrum, wavelength axis"
run read "$vx640" --integration-time 20000 --csv "$out/spectrum.csv" --svg "$out/spectrum.svg"
step "The same spectrum settings, pixel axis"
run read "$vx640" --integration-time 20000 --axis pixel --csv "$out/spectrum-pixel.csv" --svg "$out/spectrum-pixel.svg"

step "Streaming for two seconds"
echo "\$ corvane stream $vx640 --seconds 2"
"$corvane" stream "$vx640" --seconds 2 | tee "$out/stream.txt"
status=${PIPESTATUS[0]}
[ $status -eq 130 ] && interrupted
[ $status -eq 0 ] || { echo "demo: the stream failed with exit status $status" >&2; exit "$status"; }
rate=$(awk '/spectra\/s$/ && / in / { print $(NF-1); exit }' "$out/stream.txt")

step "LED board: set channel 0 to half duty and read it back"
run led set "$qb730" 0 500
run led get "$qb730"

step "Firmware update of the simulated board from a generated package"
head -c 262144 /dev/urandom >"$out/firmware.bin"
run package make "$out/firmware.bin" "$out/firmware.rbl" --name demo --version 1.1.0
run query "$console"
run update "$console" "$out/firmware.rbl" --device-wait 2000 --trace "$out/update-trace.txt"
step "The board has restarted with the new firmware"
run query "$console"

step "At a real line's speed: 115200 baud through a USB serial adapter model (62-byte packets, 16 ms latency timer)"
wirelog="$out/corvane-sim-wire.log"
"$sim" --wire 115200 --qb730 0 >"$wirelog" 2>&1 &
wirepid=$!
wirevx= wireconsole=
for _ in $(seq 100); do
    wirevx=$(awk '$1 == "VX640" { print $2; exit }' "$wirelog")
    wireconsole=$(awk '$1 == "CONSOLE" { print $2; exit }' "$wirelog")
    [ -n "$wirevx" ] && [ -n "$wireconsole" ] && break
    kill -0 "$wirepid" 2>/dev/null || break
    sleep 0.1
done
stop_wire() { kill "$wirepid" 2>/dev/null; wait "$wirepid" 2>/dev/null; }
if [ -z "$wirevx" ] || [ -z "$wireconsole" ]; then
    echo "demo: corvane-sim --wire did not report its ports:" >&2
    cat "$wirelog" >&2
    stop_wire
    exit 1
fi
echo "\$ corvane stream $wirevx --seconds 2"
"$corvane" stream "$wirevx" --seconds 2 | tee "$out/stream-wire.txt"
status=${PIPESTATUS[0]}
[ $status -eq 130 ] && { stop_wire; interrupted; }
[ $status -eq 0 ] || { echo "demo: the stream at 115200 failed with exit status $status" >&2; stop_wire; exit "$status"; }
wirerate=$(awk '/spectra\/s$/ && / in / { print $(NF-1); exit }' "$out/stream-wire.txt")
head -c 32768 /dev/urandom >"$out/firmware-small.bin"
"$corvane" package make "$out/firmware-small.bin" "$out/firmware-small.rbl" --name demo --version 1.1.1 >/dev/null
echo "\$ corvane update $wireconsole $out/firmware-small.rbl"
wirestart=$(date +%s.%N)
"$corvane" update "$wireconsole" "$out/firmware-small.rbl" --device-wait 2000
status=$?
wiretime=$(echo "$(date +%s.%N) $wirestart" | awk '{ printf "%.1f", $1 - $2 }')
stop_wire
[ $status -eq 130 ] && interrupted
[ $status -eq 0 ] || { echo "demo: the update at 115200 failed with exit status $status" >&2; exit "$status"; }

step "Summary"
cat <<EOF
devices        spectrometer $vx640, LED board $qb730, firmware console $console (corvane-sim)
discovery      $discovery
spectrum       $out/spectrum.csv, $out/spectrum.svg (wavelength axis)
               $out/spectrum-pixel.csv, $out/spectrum-pixel.svg (pixel axis)
stream         ${rate:-?} spectra/s over two seconds
LED            channel 0 set to 500 and read back
update         $out/firmware.rbl sent; trace in $out/update-trace.txt
at 115200 baud ${wirerate:-?} spectra/s; a 32 KiB update in ${wiretime:-?} s (corvane-sim --wire 115200)
simulator log  $log
EOF
