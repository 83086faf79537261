#!/usr/bin/env bash
# Builds libbsp for this machine and runs its test suite.
# Usage: scripts/test.sh [preset]   (default, asan or aarch64; default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
if [[ "$preset" == "aarch64" ]]; then
  scripts/install-deps.sh --cross
else
  scripts/install-deps.sh
fi
jobs=$(nproc)
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$jobs"
# Skipped cases record their reasons here; they are listed after the run.
skips="$PWD/build/$preset/skipped-tests.txt"
rm -f "$skips"
status=0
BSP_TEST_SKIP_LOG="$skips" ctest --preset "$preset" -j "$jobs" || status=$?
if [[ -s "$skips" ]]; then
  echo "Skipped tests and their reasons:"
  sort -u "$skips" | sed 's/^/  /'
fi
exit "$status"
