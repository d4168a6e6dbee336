#!/usr/bin/env bash
# Screenshots of every tab and the preview window under Xvfb (a real X server, real fonts) into docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEALBROOK_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --target screenshots
home=$(mktemp -d)
HOME="$home" xvfb-run -a -s "-screen 0 1280x900x24" "$BUILD_DIR"/tests/screenshots docs/screenshots
rm -rf "$home"
ls docs/screenshots
