#!/usr/bin/env bash
# Builds libbsp and starts the operator console bspsh on the simulated board.
# Usage: scripts/run-console.sh [bspsh options]   (e.g. -c version)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target bspsh >/dev/null
exec build/default/bin/bspsh --sim "$@"
