#!/usr/bin/env bash
# Installs what the build and tests need, builds everything and runs every test suite.
#   bash tools/test.sh          every suite (the soak, the window tests and the package check included),
#                               once, built with AddressSanitizer and UndefinedBehaviorSanitizer: memory
#                               misuse, leaks and undefined behaviour fail the run
#   bash tools/test.sh --deep   the deep checks: the threaded suites under ThreadSanitizer, and bounded
#                               fuzzer runs
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

if [ "${1:-}" = "--deep" ]; then
  bash tools/sanitize.sh
  bash tools/fuzz.sh 30
  exit 0
fi

# A tree of its own: `build` stays the plain optimised one the program, the demo and the measurements use.
BUILD_DIR=${BUILD_DIR:-build-asan}
supp="$PWD/tests/sanitizers"
# -O1 and line tables only: the reports keep their file and line, and the build takes a fraction of the
# time a full optimised build with full debug information does.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEALBROOK_BUILD_TESTS=ON \
  -DMEALBROOK_REQUIRE_WINDOWS_CHECK=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -Wno-maybe-uninitialized"
cmake --build "$BUILD_DIR" -j"$(nproc)" --target test_programs
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1" \
LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$BUILD_DIR" -j"$(nproc)" --output-on-failure --timeout 600
