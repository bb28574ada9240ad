#!/usr/bin/env bash
# Installs what is missing, builds the Release build and starts Velmora.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
if [ -x build/velmora ]; then
  exec build/velmora "$@"
fi
echo "The application entry is not built yet; the libraries and tests are (see ./test.sh)."
