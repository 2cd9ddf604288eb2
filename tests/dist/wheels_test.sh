#!/usr/bin/env bash
# The three wheels in DIST: the x86-64 one installs with plain pip into a fresh venv (no system
# site packages, no network) and the quick start's Python reads a spectrum from corvane-sim with
# the library it carries and no environment variable set; the aarch64 one, installed for ARM64
# Python 3.11, does the same in Debian's arm64 interpreter under qemu-aarch64
# (scripts/arm64-python.sh); the win_amd64 one carries an x86-64 Corvane.dll (the kit's) and its
# loader takes the DLL by its absolute path in the package only (no Windows Python here).
# Arguments: DIST, source tree.
set -euo pipefail
dist=$(realpath "$1")
source=$(realpath "$2")
work=$(mktemp -d)
# shellcheck source=common.sh
. "$source/tests/dist/common.sh"
trap 'stop_simulators; rm -rf "$work"' EXIT
unset CORVANE_LIBRARY PYTHONPATH
version=$(sed -n 's/^project(Corvane VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")

one_wheel() {
  # shellcheck disable=SC2206  # the platform is a pattern
  local found=("$dist"/corvane-"$version"-py3-none-$1.whl)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || fail "expected one wheel corvane-$version-py3-none-$1.whl in $dist"
  echo "${found[0]}"
}
x86=$(one_wheel 'manylinux_*_x86_64')
arm=$(one_wheel 'manylinux_*_aarch64')
win=$(one_wheel win_amd64)

port=$(start_spectrometer)
# The quick start's Python (docs/quickstart.md) on the simulator's port, and where the library came from.
cat >"$work/quickstart.py" <<EOF
import os, sys, corvane
with corvane.Spectrometer.connect(sys.argv[1]) as s:
    s.integration_time_us = 20000
    spectrum = s.spectrum()
    print("%.2f" % spectrum.peak_wavelength)
print(corvane.library_path())
print(os.path.dirname(os.path.abspath(corvane.__file__)))
EOF
check_run() {
  local what=$1 output=$2 peak library package
  peak=$(sed -n 1p <<<"$output")
  library=$(sed -n 2p <<<"$output")
  package=$(sed -n 3p <<<"$output")
  check_peak "$what" "$peak"
  [ "$(dirname "$library")" = "$package" ] || fail "$what loaded $library, not the library in the package ($package)"
}

# x86-64: a fresh venv of Debian's python3.
/usr/bin/python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --disable-pip-version-check "$x86"
output=$(cd "$work" && env -u CORVANE_LIBRARY "$work/venv/bin/python" "$work/quickstart.py" "$port")
check_run "x86-64 wheel in a fresh venv" "$output"

# aarch64: pip installs it for that platform into a folder, which Debian's arm64 python3.11 uses.
tag=$(basename "$arm" .whl | sed 's/.*-py3-none-//')
/usr/bin/python3 -m pip install --quiet --no-index --disable-pip-version-check --root-user-action=ignore --no-deps --only-binary=:all: \
  --platform "$tag" --python-version 3.11 --implementation cp --target "$work/site-arm64" "$arm"
root=$("$source/scripts/arm64-python.sh")
output=$(cd "$work" && PYTHONPATH=$work/site-arm64 qemu-aarch64 -L "$root" "$root/usr/bin/python3.11" \
  "$work/quickstart.py" "$port")
check_run "aarch64 wheel under qemu-aarch64" "$output"
file -L "$work/site-arm64/corvane/libCorvane.so.2" | grep -q 'ARM aarch64' || fail "the aarch64 wheel's library is not for aarch64"

# win_amd64: the DLL inside is the kit's, and the loader asks for nothing but its absolute path.
unzip -q "$win" -d "$work/site-win"
kit=$dist/corvane-$version-windows-x64.zip
if [ -f "$kit" ]; then
  unzip -q -o "$kit" "*/bin/Corvane.dll" -d "$work/kit"
  cmp -s "$work/site-win/corvane/Corvane.dll" "$work"/kit/*/bin/Corvane.dll || fail "the win_amd64 wheel's DLL is not the kit's"
fi
grep -q '^Tag: py3-none-win_amd64$' "$work"/site-win/corvane-*.dist-info/WHEEL || fail "win_amd64 wheel: wrong tag"
loader=$(cd "$work" && PYTHONPATH=$work/site-win /usr/bin/python3 - <<'EOF'
import ctypes, os, sys
import corvane._library as library
sys.platform = "win32"
added, opened = [], []
os.add_dll_directory = lambda d: added.append(d) or d
class Exports:
    def __getattr__(self, name):
        return lambda *a: 0
ctypes.CDLL = lambda path: opened.append(path) or Exports()
print(library.candidates())
library._load()
print(opened, added)
EOF
)
package=$(realpath "$work/site-win/corvane")
expected="['$package/Corvane.dll']
['$package/Corvane.dll'] ['$package']"
[ "$loader" = "$expected" ] || fail "win_amd64 loader: expected
$expected
got
$loader"
echo "win_amd64 wheel: Corvane.dll by its absolute path in the package only"
echo "the wheels work"
