#!/usr/bin/env bash
# Installs what is missing, builds the Debug build with sanitizers and runs every
# test; then cross-builds the Windows program and runs its tests under wine
# (when the mingw-w64 compilers and wine are there: setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")"
# .ci/run prints how long each stage took (VELMORA_STAGE_TIMES names its list).
stage() { [ -z "${VELMORA_STAGE_TIMES:-}" ] || echo "$(date +%s) $*" >>"$VELMORA_STAGE_TIMES"; }
stage setup
bash scripts/setup.sh
# The test build is clang's where clang is there (setup.sh installs it): it
# compiles the tests in about two thirds of GCC's time, and the same build carries the fuzz
# harnesses linked against libFuzzer, which .ci/run's fuzzing budget runs.
compiler=()
if command -v clang++-19 >/dev/null 2>&1; then
  compiler=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DVELMORA_FUZZ=ON)
  # clang's sanitizers name the lines of a report through llvm-symbolizer.
  for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
    if command -v "$symbolizer" >/dev/null 2>&1; then
      export ASAN_SYMBOLIZER_PATH
      ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
      break
    fi
  done
fi
# The test build carries a signing key of its own (a public key whose private
# half was thrown away), so that the built-in key table is checked with an entry.
# Its debug information is the line tables (-g1), all that the sanitizers'
# reports use: the full information made compiling slower (by a quarter in
# the library files measured).
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_LINKER=mold -DVELMORA_PCH=ON -DVELMORA_UNITY=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  "${compiler[@]}" -DVELMORA_UPDATE_KEY_ID=7e57c0de00000001 \
  -DVELMORA_UPDATE_PUBLIC_KEY=+dtEBntdZN/ANuCFrw8ADVPbfaQK0N6UCMOTHpSLVQ8= >/dev/null
stage linux build
cmake --build build-test
[ -x .tools/pwsh/pwsh ] ||
  echo "test.sh: no PowerShell 7 in .tools/pwsh (no .NET SDK), the real-PowerShell tests are skipped"
stage linux tests
# One test more than the cores: the tests wait on child programs, servers and
# time limits for a good part of their run (on 2 cores, 549 s with 2 at a time,
# 470 s with 3).
(cd build-test && ctest --output-on-failure -j "$(($(nproc) + 1))")

if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 &&
   { command -v wine64 >/dev/null 2>&1 || [ -x /usr/lib/wine/wine64 ]; }; then
  # Test discovery and the tests run in the build's own wine prefix, whose
  # services are started first and detached.
  export WINEPREFIX="${TMPDIR:-/tmp}/velmora-wine-$(id -u)"
  stage windows build
  # A test build: optimized at -O1, which compiles in two thirds of -O3's time,
  # with the precompiled headers and the libraries compiled in batches (half
  # the build's time without them). Windows users get a Release build without
  # the tests (README, the Windows build).
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DVELMORA_BENCHMARKS=OFF -DVELMORA_PCH=ON -DVELMORA_UNITY=ON >/dev/null
  cmake --build build-win
  stage windows tests
  bash scripts/wine_start.sh
  (cd build-win && ctest --output-on-failure -j "$(nproc)")
else
  echo "test.sh: no mingw-w64 or wine, the Windows build is skipped"
fi
