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
ctest --preset "$preset" -j "$jobs"
