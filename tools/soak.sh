#!/usr/bin/env bash
# Soak run: bills (default 5000) through the real watcher to a loopback printer; fails when any bill
# is lost or printed twice, and reports memory.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target soak
"$BUILD_DIR"/tests/soak "${1:-5000}"
