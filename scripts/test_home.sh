#!/usr/bin/env sh
# Runs a test command (the command and its arguments) with HOME and the XDG
# folders in a fresh folder of TMPDIR (a folder of the build during the tests),
# removed when the command ends. The browser and the toolkit that the page's
# and the window's tests start keep their settings and caches there
# (chromium's .config/chromium, WebKit's and dconf's caches), which must reach
# neither the user's HOME nor a later run.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-test-home-XXXXXX") || exit 2
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
  XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state "$@"
status=$?
rm -rf "$home"
exit $status
