#!/usr/bin/env bash
# Installs what is missing, builds the Release build and starts Velmora on the
# simulated Windows.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'TEXT'
Usage: ./run.sh [--headless] [--sim-root DIR]

Installs what building and running need, builds Velmora (Release, in build/,
without the tests) and starts it on the simulated Windows.
With a display it opens the window and the tray icon; without one (or with
--headless) it prints the address of its page, which any browser on this
machine can open, and runs until Ctrl+C.

  --headless      run without a window even when a display is there
  --sim-root DIR  the simulated Windows to run on (default: $VELMORA_SIM_ROOT,
                  else ~/.velmora-sim)
  --help          this text
TEXT
}

headless=0
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    --sim-root)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      export VELMORA_SIM_ROOT="$2"
      shift
      ;;
    --help | -h) usage; exit 0 ;;
    *) echo "run.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

# Only what building and running need: the tests' packages come with test.sh.
bash scripts/setup.sh --run
# A user build: the program, its window and the programs it carries or runs,
# without the tests; a compiler's false alarm must not stop it (the test build
# keeps -Werror).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF \
  -DVELMORA_WERROR=OFF >/dev/null
cmake --build build --target velmora
if [ "$headless" = 1 ]; then
  unset DISPLAY WAYLAND_DISPLAY
fi
exec build/velmora
