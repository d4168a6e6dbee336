#!/usr/bin/env bash
# The watcher, dispatcher, exactly-once, fault-injection, print path, printout, Realtime, websocket, name lookup,
# logo cache, HTTP/2, window and tray tests under ThreadSanitizer. Any report fails the run. (The whole suite
# runs under AddressSanitizer and UndefinedBehaviorSanitizer in tools/test.sh.)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
supp="$PWD/tests/sanitizers"

# -O1 and line tables only: the reports keep their file and line, and the template-heavy websocket code
# compiles in a fraction of the time.
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEALBROOK_REQUIRE_WINDOWS_CHECK=OFF
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

echo "== ThreadSanitizer"
# Asio fences each handler it runs; the sanitizer warns that it cannot model fences. Asio hands its
# handlers over under the scheduler's mutex, which it does see.
cmake -S . -B build-tsan "${common[@]}" "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" >/dev/null
cmake --build build-tsan -j"$jobs" --target watcher_tests dispatch_e2e_tests fault_tests exactly_once_tests backend_tests realtime_tests ui_tests printouts_ui_tests desktop_ui_tests print_sim_tests standby_sql_tests
# The simulated print path with fewer generated sequences: the races it can show need few, and 500 still
# meet every fault and mark the run requires.
RC_PARAMS="max_success=500 max_size=40" \
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$supp/tsan.supp" \
  ctest --test-dir build-tsan -j2 --output-on-failure --timeout 600 -R "Watcher|Dispatch|Backend|Faults|ExactlyOnce|PrintPath|Printouts|Realtime|Wakeups|Websocket|NameLookup|Standby|^ui_tests$|^printouts_ui_tests$|^desktop_ui_tests$"
