#!/usr/bin/env bash
# The page's first render in headless chromium with 5,000 profiles, from the
# headless program's own server against the same files from a plain static
# server (goal: within 1.2 times). The program runs without
# the core (no fixed ports). Prints the medians (scripts/bench_page_render.mjs).
#
#   scripts/bench_page_render.sh [build folder] [runs]   (default: build, as ./run.sh makes it; 15)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-15}
[ -x "$build/velmora" ] || { echo "bench_page_render: $build/velmora is not built" >&2; exit 2; }
[ -d frontend/node_modules/playwright-core ] || { echo "bench_page_render: frontend/node_modules is missing (a test build installs it)" >&2; exit 2; }
[ -f frontend/dist/index.html ] || { echo "bench_page_render: frontend/dist is not built" >&2; exit 2; }

. scripts/bench_headless.sh
bench_start_headless bench_page_render "$build" False
node scripts/bench_page_render.mjs "$url" frontend/dist "$runs"
