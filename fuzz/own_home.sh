#!/usr/bin/env sh
# Runs a fuzz harness (the command and its arguments) with HOME an empty
# folder of its own and no VELMORA_SIM_ROOT, and fails when the harness left
# anything there: a harness must work in a sim root of its own, never the
# user's ~/.velmora-sim.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-fuzz-home-XXXXXX") || exit 2
env -u VELMORA_SIM_ROOT HOME="$home" "$@"
status=$?
left=$(ls -A "$home")
rm -rf "$home"
if [ -n "$left" ]; then
  echo "fuzz: the harness wrote into its HOME: $left" >&2
  exit 1
fi
exit $status
