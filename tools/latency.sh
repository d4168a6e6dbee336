#!/usr/bin/env bash
# Bill-to-paper latency over the real watcher (orders, poll seconds, and "wakeups" to compare Realtime
# wake-ups off and on, "early" to compare early reads, the logo cache and an HTTP/2 front with wake-ups on,
# or "down" to time the printouts on healthy printers while one printer is down); figures only.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target latency_bench
"$BUILD_DIR"/tests/latency_bench "${1:-50}" "${2:-1}" ${3:+"$3"}
