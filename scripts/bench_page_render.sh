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

root=$(mktemp -d /tmp/velmora-bench-XXXXXX)
pid=""
finish() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" || true
  fi
  rm -rf "$root"
}
trap finish EXIT
mkdir -m 700 "$root/run"
data="$root/ProgramData/Velmora"
mkdir -p "$data"
python3 - "$data" <<'PY'
import json, sys
data = sys.argv[1]
servers = [{"name": "Local SOCKS", "address": "127.0.0.1", "port": 1, "protocol": "socks"}]
for i in range(1, 5000):
    servers.append({
        "name": f"Server {i:04d} 🇩🇪 Frankfurt", "address": f"de{i}.example.net", "port": 443,
        "protocol": "vless", "uuid": f"{i:08x}-1111-4222-8333-444455556666",
        "encryption": "none", "type": "tcp", "security": "reality", "sni": "www.example.com",
        "fp": "chrome", "pbk": "p" * 43, "sid": "0123abcd", "flow": "xtls-rprx-vision", "cc": "de",
    })
json.dump(servers, open(f"{data}/servers.json", "w"), indent=2)
json.dump({"onboarding_done": True}, open(f"{data}/app_settings.json", "w"))
open(f"{data}/active.json", "w").write("0")
PY

env -u DISPLAY -u WAYLAND_DISPLAY VELMORA_SIM_ROOT="$root" XDG_RUNTIME_DIR="$root/run" \
  "$build/velmora" >"$root/out" 2>"$root/err" &
pid=$!
for _ in $(seq 1 900); do
  grep -q "the page is at" "$root/out" && break
  sleep 0.1
done
grep -q "the page is at" "$root/out" || { cat "$root/err" >&2; echo "bench_page_render: no start" >&2; exit 1; }
url=$(sed -n 's/.*the page is at //p' "$root/out")
echo "bench_page_render: $build/velmora (pid $pid) at ${url%%#*}" >&2
node scripts/bench_page_render.mjs "$url" frontend/dist "$runs"
