#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan) and runs each for a bounded time
# (seconds per target, default 30). Corpora grow in build-fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-30}
DIR=build-fuzz
targets=(render backend settings escpos websocket)
CC=clang CXX=clang++ cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMEALBROOK_BUILD_TESTS=OFF -DMEALBROOK_BUILD_FUZZERS=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" >/dev/null
cmake --build "$DIR" --target "${targets[@]/%/_fuzzer}"
for t in "${targets[@]}"; do
  mkdir -p "$DIR/corpus/$t"
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=("-dict=tests/fuzz/$t.dict")
  echo "== $t: ${SECONDS_EACH}s"
  "$DIR/tests/fuzz/${t}_fuzzer" -max_total_time="$SECONDS_EACH" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    "${dict[@]}" -print_final_stats=1 "$DIR/corpus/$t" "tests/fuzz/seeds/$t" 2>&1 | tail -n 6
done
echo "fuzz: no crash in ${SECONDS_EACH}s for each of ${targets[*]}"
