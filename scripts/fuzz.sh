#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset "fuzz", clang with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per harness, default 30]
# Corpora grow in build/fuzz/corpus/<name>; a crash leaves its input in
# build/fuzz/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
scripts/install-deps.sh --fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 3 >/dev/null
status=0
for bin in build/fuzz/fuzz_*; do
  name=$(basename "$bin")
  mkdir -p "build/fuzz/corpus/$name"
  echo "== $name (${secs}s)"
  if ! (cd build/fuzz && "./$name" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
        "corpus/$name" 2>&1 | grep -E '^(Done|==[0-9]+==ERROR|SUMMARY|stat::number_of_executed_units)'); then
    :
  fi
  if ls build/fuzz/crash-* build/fuzz/leak-* build/fuzz/timeout-* >/dev/null 2>&1; then status=1; fi
done
exit $status
