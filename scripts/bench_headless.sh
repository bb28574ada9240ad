# Sourced by the benchmark scripts: the headless program on a sim root of its
# own with 5,000 profiles, removed again when the script ends.
#
#   bench_start_headless NAME BUILD AUTOCONNECT [READY]
#
# NAME prefixes the messages, BUILD holds velmora, AUTOCONNECT (True or False)
# is the settings' autoconnect_proxy, READY is a command that must succeed too
# before the start counts as done. Sets root, pid and url (the page's address
# as the program printed it).

root=""
pid=""
bench_finish() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" || true
  fi
  [ -z "$root" ] || rm -rf "$root"
}
trap bench_finish EXIT

bench_start_headless() {
  local name=$1 build=$2 autoconnect=$3 ready=${4:-true}
  root=$(mktemp -d /tmp/velmora-bench-XXXXXX)
  mkdir -m 700 "$root/run"
  local data="$root/ProgramData/Velmora"
  mkdir -p "$data"
  python3 - "$data" "$autoconnect" <<'PY'
import json, sys
data, autoconnect = sys.argv[1], sys.argv[2] == "True"
servers = [{"name": "Local SOCKS", "address": "127.0.0.1", "port": 1, "protocol": "socks"}]
for i in range(1, 5000):
    servers.append({
        "name": f"Server {i:04d} 🇩🇪 Frankfurt", "address": f"de{i}.example.net", "port": 443,
        "protocol": "vless", "uuid": f"{i:08x}-1111-4222-8333-444455556666",
        "encryption": "none", "type": "tcp", "security": "reality", "sni": "www.example.com",
        "fp": "chrome", "pbk": "p" * 43, "sid": "0123abcd", "flow": "xtls-rprx-vision", "cc": "de",
    })
json.dump(servers, open(f"{data}/servers.json", "w"), indent=2)
settings = {"onboarding_done": True}
if autoconnect:
    settings = {"autoconnect_proxy": True, **settings}
json.dump(settings, open(f"{data}/app_settings.json", "w"))
open(f"{data}/active.json", "w").write("0")
PY
  env -u DISPLAY -u WAYLAND_DISPLAY VELMORA_SIM_ROOT="$root" XDG_RUNTIME_DIR="$root/run" \
    "$build/velmora" >"$root/out" 2>"$root/err" &
  pid=$!
  echo "$name: started $build/velmora (pid $pid, sim root $root)" >&2
  local _
  for _ in $(seq 1 900); do
    if grep -q "the page is at" "$root/out" && $ready; then
      break
    fi
    sleep 0.1
  done
  grep -q "the page is at" "$root/out" && $ready ||
    { cat "$root/err" >&2; echo "$name: no start" >&2; exit 1; }
  url=$(sed -n 's/.*the page is at //p' "$root/out")
}
