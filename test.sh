#!/usr/bin/env bash
# Installs what is missing, builds the Debug build with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
# The test build carries a signing key of its own (a public key whose private
# half was thrown away), so that the built-in key table is checked with an entry.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON \
  -DVELMORA_UPDATE_KEY_ID=7e57c0de00000001 \
  -DVELMORA_UPDATE_PUBLIC_KEY=+dtEBntdZN/ANuCFrw8ADVPbfaQK0N6UCMOTHpSLVQ8= >/dev/null
cmake --build build-test
cd build-test
ctest --output-on-failure -j "$(nproc)"
