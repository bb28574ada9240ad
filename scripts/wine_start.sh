#!/usr/bin/env bash
# Makes the wine prefix of the cross build and starts its services detached, so
# that the tests' first wine start does not wait for them on an inherited pipe.
set -euo pipefail
export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/velmora-wine-$(id -u)}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
server=$(command -v wineserver || true)
[ -n "$server" ] || server=/usr/lib/wine/wineserver
"$(dirname "$0")/wine_run.sh" cmd /c exit </dev/null >/dev/null 2>&1 &
wait $! || true
# The server stays up for the tests that follow (a minute after the last one).
"$server" -p60 </dev/null >/dev/null 2>&1 || true
