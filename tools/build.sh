#!/usr/bin/env bash
# Installs what the program needs (no test packages) and builds the program alone, tests off:
# build/src/mealbrook-printer-agent. The way to install from source.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --program
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEALBROOK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target mealbrook-printer-agent
echo "built: $BUILD_DIR/src/mealbrook-printer-agent"
