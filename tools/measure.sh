#!/usr/bin/env bash
# The agent as a user runs it, under Xvfb: start-up time, memory after start and after many orders,
# CPU while listening. Arguments: orders (1000), seconds of listening (60). Figures only.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target mealbrook-printer-agent agent_measure
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" \
  "$BUILD_DIR"/tests/agent_measure "$BUILD_DIR"/src/mealbrook-printer-agent "${1:-1000}" "${2:-60}"
