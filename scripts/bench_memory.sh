#!/usr/bin/env bash
# Idle resident memory of the headless program after start-up with 5,000
# profiles and the stand-in core running (goals: under 40 MB for the program,
# under 10 MB for the core). Uses the fixed loopback ports 22080-22085: run it
# where nothing else binds them.
#
#   scripts/bench_memory.sh [build folder]     (default: build, as ./run.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -x "$build/velmora" ] || { echo "bench_memory: $build/velmora is not built" >&2; exit 2; }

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
json.dump({"autoconnect_proxy": True, "onboarding_done": True}, open(f"{data}/app_settings.json", "w"))
open(f"{data}/active.json", "w").write("0")
PY

env -u DISPLAY -u WAYLAND_DISPLAY VELMORA_SIM_ROOT="$root" XDG_RUNTIME_DIR="$root/run" \
  "$build/velmora" >"$root/out" 2>"$root/err" &
pid=$!
echo "bench_memory: started (pid $pid, sim root $root)" >&2
for _ in $(seq 1 900); do
  if grep -q "the page is at" "$root/out" && (exec 3<>/dev/tcp/127.0.0.1/22081) 2>/dev/null; then
    break
  fi
  sleep 0.1
done
grep -q "the page is at" "$root/out" && (exec 3<>/dev/tcp/127.0.0.1/22081) 2>/dev/null || { cat "$root/err" >&2; echo "bench_memory: no start" >&2; exit 1; }
url=$(sed -n 's/.*the page is at //p' "$root/out")
# One status read as the page makes it (the token from the address's fragment
# in its header), then idle.
curl -s -o /dev/null "${url%%#*}"
curl -s -o /dev/null -H "X-Velmora-Token: ${url##*#token=}" "${url%%/#*}/api/status"
sleep 5

rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
set +e
core=""
for exe in /proc/[0-9]*/exe; do
  case "$(readlink "$exe" 2>/dev/null)" in
    "$root"/*xray.exe) core=${exe#/proc/}; core=${core%/exe} ;;
  esac
done
set -e
echo "program: $(rss "$pid") MB resident (goal: under 40 MB)"
if [ -n "$core" ]; then
  echo "stand-in core: $(rss "$core") MB resident (goal: under 10 MB)"
else
  echo "stand-in core: not running"; tail -20 "$root/err" >&2
fi
