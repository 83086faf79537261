#!/usr/bin/env bash
# Builds the benchmarks (build/bench). The optional peers (ISA-L) are
# installed when they can be; the build's output is shown only on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench >/dev/null 2>&1 || echo "benchmark peers not installed: bench_crc32 leaves ISA-L out"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! { cmake --preset bench && cmake --build --preset bench -j "$(nproc)"; } >"$out" 2>&1; then
  tail -n 60 "$out"
  echo "benchmarks failed to build"
  exit 1
fi
echo "benchmarks built"
