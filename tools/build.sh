#!/usr/bin/env bash
# Installs what the program needs (no test packages) and builds the program alone, tests off:
# build/src/mealbrook-printer-agent. The way to install from source.
#   bash tools/build.sh            the program
#   bash tools/build.sh --package  the program and its Debian package (build/mealbrook-printer-agent_*.deb)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --program
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEALBROOK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target mealbrook-printer-agent
echo "built: $BUILD_DIR/src/mealbrook-printer-agent"
if [ "${1:-}" = "--package" ]; then
  cmake --build "$BUILD_DIR" --target packaging_files
  (cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
  echo "package: $(ls "$BUILD_DIR"/mealbrook-printer-agent_*.deb)"
fi
