#!/usr/bin/env bash
# Builds the layout fuzzer with clang and runs it for a bounded time (seconds, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
DIR=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMEALBROOK_BUILD_TESTS=OFF -DMEALBROOK_BUILD_FUZZERS=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" >/dev/null
cmake --build "$DIR" --target render_fuzzer
mkdir -p "$DIR/corpus"
"$DIR/tests/fuzz/render_fuzzer" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 \
  -dict=tests/fuzz/render.dict -print_final_stats=1 "$DIR/corpus" tests/fuzz/seeds 2>&1 | tail -n 12
echo "fuzz: no crash in ${SECONDS_TO_RUN}s"
