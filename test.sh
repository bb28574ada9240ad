#!/usr/bin/env bash
# Installs what is missing, builds the Debug build with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >/dev/null
cmake --build build-test
cd build-test
ctest --output-on-failure -j "$(nproc)"
