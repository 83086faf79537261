#!/usr/bin/env bash
# Builds libbsp and runs the example host program on the simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target bsp_example
exec build/default/bsp_example "$@"
