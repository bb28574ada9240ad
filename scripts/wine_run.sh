#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine64 (CMake's emulator for
# test discovery and the tests). The prefix is the build's own, made on first
# use; wine's own chatter is silenced so that test output stays readable.
set -euo pipefail
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/velmora-wine-$(id -u)}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winebrowser.exe=d}"
exec "$wine" "$@"
