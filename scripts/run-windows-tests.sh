#!/usr/bin/env bash
# Runs the Windows build's tests (build/windows) under wine, with simulated devices on COM ports:
# the host build's corvane-sim (build/default) serves each device on a pseudo-terminal, wine maps
# the pseudo-terminal to a COM port, and the tests learn the port names from CORVANE_TEST_COM_*.
# Arguments go to ctest. Uses a private wine prefix under build/windows.
set -euo pipefail
cd "$(dirname "$0")/.."

sim=build/default/sim/corvane-sim
[ -x "$sim" ] || { echo "missing $sim: build the default preset first" >&2; exit 1; }
[ -d build/windows ] || { echo "missing build/windows: build the windows preset first" >&2; exit 1; }

# The same prefix and settings as the windows test preset.
export WINEPREFIX="$PWD/build/windows/wineprefix"
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
run=$(mktemp -d "$PWD/build/windows/simulators.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

# role, COM port, simulator options (one device each). Ports from COM10 on need the device
# namespace prefix, which the tests thereby exercise.
roles=(
  "VX640 COM21"
  "EXCHANGE COM22"
  "SILENT COM23 --fault silence"
  "CANCEL COM24 --fault silence"
  "HANGUP COM25 --fault hang-up"
  "BOARD COM26 --vx640 0 --qb730 1"
  "CONSOLE COM27 --vx640 0 --console 1"
  "HELD COM28"
  "VIEW COM29"
  "REPLUG COM30 --replug-every 700"
)
{
  echo 'Windows Registry Editor Version 5.00'
  echo
  echo '[HKEY_LOCAL_MACHINE\Software\Wine\Ports]'
} >"$run/ports.reg"
for entry in "${roles[@]}"; do
  read -r role port options <<<"$entry"
  # A device that is replugged gets a fresh terminal each time: its COM port maps to the link
  # that follows it.
  links=""
  case "$options" in *--replug-every*) links="$run/$role.links"; mkdir -p "$links"; options="$options --link-dir $links" ;; esac
  # shellcheck disable=SC2086  # options are words
  "$sim" --vx640 1 --qb730 0 --console 0 $options >"$run/$role.log" 2>&1 </dev/null &
  pids+=($!)
  pty=""
  for _ in $(seq 100); do
    pty=$(sed -n 's/^\(VX640\|QB730\|CONSOLE\) \(\/dev\/[^ ]*\) .*/\2/p' "$run/$role.log")
    [ -n "$pty" ] && grep -q '^serving' "$run/$role.log" && break
    pty=""
    sleep 0.1
  done
  [ -n "$pty" ] || { echo "corvane-sim did not start:" >&2; cat "$run/$role.log" >&2; exit 1; }
  [ -z "$links" ] || pty="$links/vx640-0"
  printf '"%s"="%s"\n' "$port" "$pty" >>"$run/ports.reg"
  export "CORVANE_TEST_COM_$role=$port" "CORVANE_TEST_PTY_$role=$pty"
done

# Wine's helpers inherit the standard streams of the first wine process; with a persistent
# server started first and one program run with redirected streams, no test waits on them.
quiet() { "$@" </dev/null >/dev/null 2>&1; }
# -k only signals the server; -w waits until it is gone, so that no test meets a dying one.
stop_wineserver() { quiet wineserver -k || true; quiet wineserver -w || true; }
stop_wineserver
quiet wine cmd /c exit  # creates the prefix on the first run
quiet wine regedit /S "$(winepath -w "$run/ports.reg" 2>/dev/null)"
stop_wineserver  # the mapping takes effect when wine starts again
# The server opens the ports. As root it would open a terminal that another program holds in
# exclusive mode all the same (CAP_SYS_ADMIN); without that capability it is refused, as a port
# in use is on Windows.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  quiet setpriv --bounding-set=-sys_admin --inh-caps=-sys_admin wineserver -p
else
  quiet wineserver -p
fi
quiet wine cmd /c exit

# The tool's tests (label windows-tool) come last and alone: corvane doctor probes every mapped
# port, and the hang-up simulator's port goes away at its first request.
status=0
ctest --preset windows -LE windows-tool "$@" || status=$?
ctest --preset windows -L windows-tool "$@" || status=$?
exit $status
