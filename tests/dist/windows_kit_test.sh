#!/usr/bin/env bash
# The Windows x64 kit in DIST as a user meets it: unpacked, it holds the DLL, both import
# libraries, the header, the CMake package, the documentation, LICENSE and the notices; the quick
# start's C program, built with the MinGW cross compiler through find_package, runs under wine
# against corvane-sim's spectrometer on a COM port; Corvane.lib links with a Microsoft-style linker
# (lld-link). corvane.exe, when the kit has it, lists the port and reads a spectrum into CSV.
# Arguments: DIST, source tree, wine prefix (created when missing).
set -euo pipefail
dist=$(realpath "$1")
source=$(realpath "$2")
export WINEPREFIX=$(realpath -m "$3")
export WINEDEBUG=-all
work=$(mktemp -d)
# shellcheck source=common.sh
. "$source/tests/dist/common.sh"
quiet() { "$@" </dev/null >/dev/null 2>&1; }
stop_wineserver() { quiet wineserver -k || true; quiet wineserver -w || true; }
trap 'stop_simulators; stop_wineserver; rm -rf "$work"' EXIT
version=$(sed -n 's/^project(Corvane VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")

zip=$dist/corvane-$version-windows-x64.zip
[ -f "$zip" ] || fail "missing $zip"
unzip -q "$zip" -d "$work"
kit=$work/corvane-$version-windows-x64
for f in bin/Corvane.dll lib/Corvane.lib lib/libCorvane.dll.a include/corvane/corvane.h \
         lib/cmake/Corvane/CorvaneConfig.cmake lib/cmake/Corvane/CorvaneTargets.cmake \
         doc/README.md doc/quickstart.md LICENSE THIRD-PARTY-NOTICES; do
  [ -f "$kit/$f" ] || fail "the kit has no $f"
done
# Nothing of the development machine: no simulators, tests or layer archives.
extra=$(cd "$kit" && find . -name 'corvane-sim*' -o -name 'test_*' -o -name '*.a' ! -name 'libCorvane.dll.a')
[ -z "$extra" ] || fail "the kit holds files that are not part of it: $extra"

# Corvane.lib in the short import format (every member an import of Corvane.dll) links a
# program with lld-link, as Microsoft's linker would.
if command -v lld-link >/dev/null && command -v clang >/dev/null; then
  printf '#include <corvane/corvane.h>\nint mainCRTStartup(void) { size_t n = 0; return VX640Net_GetVersion(0, 0, &n); }\n' >"$work/msvc.c"
  clang --target=x86_64-pc-windows-msvc -ffreestanding -I"$kit/include" -c "$work/msvc.c" -o "$work/msvc.obj"
  lld-link /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib /out:"$work/msvc.exe" \
    "$work/msvc.obj" "$kit/lib/Corvane.lib"
  x86_64-w64-mingw32-objdump -p "$work/msvc.exe" | grep -q 'DLL Name: Corvane.dll' ||
    fail "the program linked with Corvane.lib does not import Corvane.dll"
  echo "Corvane.lib links with lld-link"
fi

# The quick start, built as a MinGW user would: a plain cross toolchain and the kit's CMake package.
quickstart_source "$work/peak.c"
cat >"$work/mingw.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
EOF
cmake -S "$source/tests/dist/quickstart" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/mingw.cmake" \
  -DCMAKE_PREFIX_PATH="$kit" -DQUICKSTART_SOURCE="$work/peak.c" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "find_package(Corvane) failed against the kit"; }
cmake --build "$work/build" >/dev/null
# Windows finds a program's DLLs beside it.
cp "$kit/bin/Corvane.dll" "$work/build/"

# corvane-sim's spectrometer on COM7.
pty=$(start_spectrometer)
mkdir -p "$WINEPREFIX"
stop_wineserver
quiet wine cmd /c exit
quiet wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /d "$pty" /f
stop_wineserver
quiet wineserver -p
quiet wine cmd /c exit

peak=$(wine "$work/build/peak.exe" COM7 </dev/null | tr -d '\r')
check_peak "quick start under wine (find_package, MinGW)" "$peak"

if [ -f "$kit/bin/corvane.exe" ]; then
  wine "$kit/bin/corvane.exe" --help </dev/null | grep -q read || fail "corvane.exe --help does not list its commands"
  wine "$kit/bin/corvane.exe" ports </dev/null | tr -d '\r' | grep -q '^COM7\b' || fail "corvane.exe ports does not list COM7"
  wine "$kit/bin/corvane.exe" read COM7 --csv "$(winepath -w "$work/spectrum.csv")" </dev/null >/dev/null
  rows=$(wc -l <"$work/spectrum.csv")
  [ "$rows" -gt 100 ] || fail "corvane.exe read --csv wrote $rows lines"
  echo "corvane.exe read --csv: $rows lines"
else
  echo "the kit has no corvane.exe (the Windows build has no corvane tool)"
fi
echo "the Windows kit works"
