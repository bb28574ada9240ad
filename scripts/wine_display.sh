#!/usr/bin/env bash
# Runs a command (the Windows tests under wine) with an X display: the one it
# was given, else a private Xvfb for as long as the command runs. Without
# either, wine can make no window: the tests of the tray, the dialog and the
# browser window then skip, saying so.
# Usage: wine_display.sh COMMAND [ARGS...]
set -euo pipefail
xvfb=/usr/bin/Xvfb
if [ -n "${DISPLAY:-}" ] || [ ! -x "$xvfb" ]; then
  exec "$@"
fi
fifo=$(mktemp -u "${TMPDIR:-/tmp}/velmora-xvfb.XXXXXX")
mkfifo "$fifo"
exec 3<>"$fifo"
rm -f "$fifo"
"$xvfb" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
display=""
if ! read -r -t 30 display <&3 || [ -z "$display" ]; then
  echo "wine_display.sh: Xvfb did not start; running without a display" >&2
  exec 3>&-
  "$@"
  exit $?
fi
exec 3>&-
export DISPLAY=":$display"
status=0
"$@" || status=$?
exit "$status"
