#!/usr/bin/env bash
# Checks that a Windows program imports only DLLs that every Windows carries,
# so that it runs without any DLL beside it.
# Usage: check_system_dlls.sh OBJDUMP PROGRAM.exe
# Exits 1 and names each DLL that is not on the list.
set -euo pipefail
objdump=$1
program=$2

# Windows system DLLs, in lower case. rasapi32.dll is not one of them: a
# Windows without Remote Access lacks it, and a program that imports it would
# not start there (the program loads it by name when it needs it).
allowed=(
  advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll
  comctl32.dll msvcrt.dll ntdll.dll ole32.dll oleaut32.dll shell32.dll
  shlwapi.dll user32.dll userenv.dll winhttp.dll wininet.dll ws2_32.dll
)

imports=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr -d '\r')
if [ -z "$imports" ]; then
  echo "$program: objdump lists no imported DLL" >&2
  exit 1
fi
status=0
while IFS= read -r dll; do
  lower=$(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]')
  found=0
  for ok in "${allowed[@]}"; do
    [ "$lower" = "$ok" ] && found=1 && break
  done
  if [ "$found" -eq 0 ]; then
    echo "$program imports $dll, which is not a Windows system DLL" >&2
    status=1
  fi
done <<<"$imports"
[ "$status" -eq 0 ] && echo "$program imports only system DLLs: $(echo $imports)"
exit "$status"
