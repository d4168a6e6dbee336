#!/usr/bin/env bash
# Installs what the agent needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEALBROOK_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)" --target mealbrook-printer-agent

agent="$BUILD_DIR/src/mealbrook-printer-agent"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting the window on a virtual X server (xvfb-run)"
  exec xvfb-run -a -s "-screen 0 1280x900x24" "$agent"
fi
exec "$agent"
