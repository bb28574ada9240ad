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

# Started once the page's address is printed and the core's HTTP port answers.
coreAnswers() { (exec 3<>/dev/tcp/127.0.0.1/22081) 2>/dev/null; }
. scripts/bench_headless.sh
bench_start_headless bench_memory "$build" True coreAnswers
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
