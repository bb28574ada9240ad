#!/usr/bin/env bash
# Runs every fuzz harness (or the ones named) with libFuzzer for SECONDS each.
#
#   scripts/fuzz.sh [--build DIR] SECONDS [HARNESS...]
#
# Builds the harnesses with clang, libFuzzer and the sanitizers in build-fuzz/,
# optimized, then runs them, as many at once as there are cores. With --build,
# uses the harnesses of a build configured with VELMORA_FUZZ (test.sh's
# build-test/ is one), building only what is out of date there. Each harness
# starts from its committed seeds (fuzz/seeds/<harness>/, never written to) and
# the inputs earlier runs kept (<build>/corpus/<harness>/). An input that breaks
# a harness is saved in <build>/findings/<harness>/ and printed in hex; once the
# fault is mended, copy it into the harness's seed folder, so that every test
# run replays it. Exits 1 when any harness found something.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh [--build DIR] SECONDS [HARNESS...]" >&2
  exit 2
}
build=""
if [ "${1:-}" = "--build" ]; then
  [ $# -ge 2 ] || usage
  build=$2
  shift 2
fi
seconds=${1:-}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
shift

# .ci/run prints how long each stage took (VELMORA_STAGE_TIMES names its list).
stage() { [ -z "${VELMORA_STAGE_TIMES:-}" ] || echo "$(date +%s) $*" >>"$VELMORA_STAGE_TIMES"; }
if [ -n "$build" ]; then
  if ! grep -qx 'VELMORA_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "fuzz: $build is not a build configured with -DVELMORA_FUZZ=ON" >&2
    exit 2
  fi
  cmake --build "$build" --target velmora_fuzzers >/dev/null
else
  cc=${VELMORA_FUZZ_CC:-clang-19}
  cxx=${VELMORA_FUZZ_CXX:-clang++-19}
  if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "fuzz: $cxx not found (scripts/setup.sh installs it)" >&2
    exit 2
  fi
  stage fuzz build
  build=build-fuzz
  # Line tables are all the debug information the sanitizers' reports use; the
  # full information took a fifth of the compile time.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DVELMORA_SANITIZE=ON -DVELMORA_FUZZ=ON -DVELMORA_BENCHMARKS=OFF -DVELMORA_WERROR=OFF -DVELMORA_PCH=OFF \
    -DVELMORA_LINKER="$(command -v mold >/dev/null 2>&1 && echo mold)" >/dev/null
  cmake --build "$build" --target velmora_fuzzers -j "${VELMORA_FUZZ_BUILD_JOBS:-$(nproc)}" >/dev/null
fi

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for seeds in fuzz/seeds/*/; do harnesses+=("$(basename "$seeds")"); done
fi
for h in "${harnesses[@]}"; do
  if [ ! -x "$build/fuzz/$h" ]; then
    echo "fuzz: no harness $h (have: $(ls "$build/fuzz" | tr '\n' ' '))" >&2
    exit 2
  fi
done

# One harness: libFuzzer for the given time, its log kept; the exit status is
# libFuzzer's.
run_one() {
  local h=$1 seconds=$2 build=$3
  mkdir -p "$build/corpus/$h" "$build/findings/$h" "$build/logs"
  # Leak checks stay on: a harness that leaks per input would exhaust memory.
  ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/fuzz/$h" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$h/" \
      "$build/corpus/$h" "fuzz/seeds/$h" >"$build/logs/$h.log" 2>&1
}
export -f run_one

# The harnesses make their simulated Windows roots in TMPDIR and run the tools
# those carry: a folder of the build, as for the tests, since a machine's /tmp
# may be mounted noexec.
mkdir -p "$build/tmp"
TMPDIR=$(cd "$build/tmp" && pwd)
export TMPDIR

stage fuzz runs
start=$(date +%s)
jobs=$(nproc)
# The summary's folder must be there before tee opens it, on a fresh clone too.
mkdir -p "$build/logs"
printf '%s\n' "${harnesses[@]}" |
  xargs -P "$jobs" -I{} bash -c 'if run_one "$1" "$2" "$3"; then echo "fuzz: $1 ok"; else echo "fuzz: $1 FAILED"; fi' _ {} "$seconds" "$build" |
  tee "$build/logs/summary.txt"

passed=0 failed=0
for h in "${harnesses[@]}"; do
  log="$build/logs/$h.log"
  runs=$(grep -ao 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  if grep -qx "fuzz: $h ok" "$build/logs/summary.txt"; then
    passed=$((passed + 1))
    echo "fuzz: $h: ${runs:-?} inputs in ${seconds}s"
  else
    failed=$((failed + 1))
    echo "fuzz: $h found a fault; last lines of $log:"
    tail -n 40 "$log" | sed 's/^/  /'
    for f in "$build/findings/$h"/*; do
      [ -f "$f" ] || continue
      echo "  input $f (hex):"
      od -An -tx1 -v "$f" | head -n 64 | sed 's/^/   /'
    done
  fi
done
echo "fuzz: took $(( $(date +%s) - start ))s for ${#harnesses[@]} harnesses at ${seconds}s each, $jobs at a time"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
