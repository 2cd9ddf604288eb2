#!/bin/sh
# Corvane.dll from its PE tables: it exports exactly the functions that the public header
# declares, imports from the C runtime, kernel32 and advapi32 only (SetupAPI is bound at run time,
# so it is no import), and its import library links those exports to Corvane.dll.
# Usage: check_windows_dll.sh OBJDUMP NM DLL IMPORT_LIBRARY HEADER
set -eu
objdump=$1 nm=$2 dll=$3 implib=$4 header=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

tr '\n' ' ' <"$header" |
  grep -oE 'CORVANE_API[[:space:]]+int32_t[[:space:]]+CORVANE_CALL[[:space:]]+[A-Za-z0-9_]+[[:space:]]*\(' |
  sed -E 's/.*CORVANE_CALL[[:space:]]+([A-Za-z0-9_]+).*/\1/' | sort -u >"$tmp/declared"
"$objdump" -p "$dll" >"$tmp/pe"
sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$tmp/pe" | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' |
  sort -u >"$tmp/exported"
sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' "$tmp/pe" | tr 'A-Z' 'a-z' | sort -u >"$tmp/imports"

declared=$(wc -l <"$tmp/declared")
if [ "$declared" -ne 137 ]; then
  echo "the header declares $declared functions, not 137"; status=1
fi
if ! cmp -s "$tmp/declared" "$tmp/exported"; then
  echo "export table and header differ (< declared only, > exported only):"
  diff "$tmp/declared" "$tmp/exported" | grep '^[<>]' || true
  status=1
fi
while read -r name; do
  case "$name" in
    kernel32.dll | advapi32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
    *) echo "unexpected import: $name"; status=1 ;;
  esac
done <"$tmp/imports"
for name in kernel32.dll advapi32.dll; do
  grep -qx "$name" "$tmp/imports" || { echo "missing import: $name"; status=1; }
done

"$nm" "$implib" >"$tmp/implib" 2>/dev/null || true
missing=0
while read -r name; do
  grep -q "__imp_$name\$" "$tmp/implib" || missing=$((missing + 1))
done <"$tmp/declared"
grep -q 'Corvane_dll_iname' "$tmp/implib" || { echo "the import library does not name Corvane.dll"; status=1; }
if [ "$missing" -ne 0 ]; then
  echo "the import library lacks $missing of the declared functions"; status=1
fi

[ $status -eq 0 ] && echo "$(wc -l <"$tmp/exported") exports; imports: $(tr '\n' ' ' <"$tmp/imports")"
exit $status
