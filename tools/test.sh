#!/usr/bin/env bash
# Installs what the build and tests need, builds everything and runs every test suite.
#   bash tools/test.sh          the build and every suite (the soak and the window tests included)
#   bash tools/test.sh --deep   the deep checks: the suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#                               the threaded suites under ThreadSanitizer, and bounded fuzzer runs
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

if [ "${1:-}" = "--deep" ]; then
  bash tools/sanitize.sh
  bash tools/fuzz.sh 30
  exit 0
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEALBROOK_BUILD_TESTS=ON -DMEALBROOK_REQUIRE_WINDOWS_CHECK=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" -j"$(nproc)" --output-on-failure
