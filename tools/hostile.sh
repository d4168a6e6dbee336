#!/usr/bin/env bash
# What a hostile backend costs the agent's memory: an array bomb in an order's reads, a Realtime ping
# flood, a logo address that changes with every bill. Arguments: seconds of flood (10), logo addresses
# (2000). Figures only.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target hostile_measure
"$BUILD_DIR"/tests/hostile_measure "${1:-10}" "${2:-2000}"
