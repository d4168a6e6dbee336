#!/usr/bin/env bash
# Builds and runs the benchmarks; figures only, nothing passes or fails on speed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)" --target dispatch_bench render_bench journal_bench printer_word_bench
"$BUILD_DIR"/tests/render_bench "$@"
"$BUILD_DIR"/tests/dispatch_bench "$@"
"$BUILD_DIR"/tests/journal_bench "$@"
"$BUILD_DIR"/tests/printer_word_bench "$@"
