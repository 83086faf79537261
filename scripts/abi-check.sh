#!/usr/bin/env bash
# Compares the ABI of the built libbsp.so.1 with the baseline kept in
# abi/libbsp.so.1.abi (written by abidw from libabigail, restricted to the
# types the public headers declare). Any difference fails: a changed
# signature of an exported function, a changed exported variable, a changed
# layout of a public record, and also an added or removed symbol. Update the
# baseline in the same change that alters the ABI on purpose, and write in
# the commit whether the SONAME changes (an incompatible change needs
# libbsp.so.2):
#
#   scripts/abi-check.sh --update        rewrites the baseline
#   scripts/abi-check.sh [build-dir]     checks (default: build/default)
#
# The baseline is the x86-64 build's; the check runs on the host build.
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
if [[ "${1:-}" == "--update" ]]; then update=1; shift; fi
build=${1:-build/default}
lib="$build/libbsp.so.1"
baseline=abi/libbsp.so.1.abi
if ! command -v abidw >/dev/null || ! command -v abidiff >/dev/null; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends abigail-tools >/dev/null
fi
[[ -f "$lib" ]] || { echo "abi-check: $lib not built" >&2; exit 1; }
if [[ $(uname -m) != x86_64 ]]; then
  echo "abi-check: the baseline is the x86-64 library's; skipped on $(uname -m)"
  exit 0
fi
current=$(mktemp)
trap 'rm -f "$current"' EXIT
abidw --headers-dir include/bsp --drop-private-types --no-corpus-path --no-comp-dir-path --no-show-locs \
  --out-file "$current" "$lib"
if [[ $update -eq 1 ]]; then
  cp "$current" "$baseline"
  chmod 644 "$baseline"
  echo "abi-check: baseline $baseline rewritten from $lib"
  exit 0
fi
[[ -f "$baseline" ]] || { echo "abi-check: no baseline $baseline (scripts/abi-check.sh --update)" >&2; exit 1; }
status=0
abidiff --no-default-suppression --added-fns --added-vars --harmless "$baseline" "$current" || status=$?
if [[ $status -ne 0 ]]; then
  echo "abi-check: FAIL: libbsp.so.1 differs from $baseline (abidiff status $status)." >&2
  echo "abi-check: if the change is meant, run scripts/abi-check.sh --update and say in the commit" >&2
  echo "abi-check: whether it keeps the SONAME (additions) or needs libbsp.so.2 (incompatible)." >&2
  exit 1
fi
echo "abi-check: libbsp.so.1 matches $baseline"
