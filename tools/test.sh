#!/usr/bin/env bash
# Installs what the build and tests need, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEALBROOK_REQUIRE_WINDOWS_CHECK=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"

ctest --test-dir "$BUILD_DIR" -j2 --output-on-failure

# The suite again under AddressSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer.
bash tools/sanitize.sh

# Bounded runs of the fuzzers (clang, libFuzzer, ASan and UBSan).
bash tools/fuzz.sh 30
