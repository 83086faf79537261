#!/usr/bin/env bash
# Installs what building and testing libbsp needs on a Debian machine.
# Usage: scripts/install-deps.sh [--cross] [--bench] [--fuzz]
#   --cross adds the AArch64 toolchain and qemu, --bench the benchmarks'
#   optional peers (ISA-L for bench_crc32), --fuzz clang for scripts/fuzz.sh.
set -euo pipefail

pkgs=(cmake ninja-build g++ make googletest libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev pkg-config iproute2 libpcap-dev nlohmann-json3-dev)
pkgs+=(tar gzip)  # the log and patrol archives run tar with gzip
if [[ " $* " == *" --cross "* ]]; then
  pkgs+=(g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user binutils-aarch64-linux-gnu)
fi
if [[ " $* " == *" --bench "* ]]; then
  pkgs+=(libisal-dev)
fi
# The fuzzing build alone uses clang (with its libFuzzer runtime).
if [[ " $* " == *" --fuzz "* ]]; then
  pkgs+=(clang libclang-rt-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
