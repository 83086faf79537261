#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer; every *_fuzz.cpp of the tree) and runs each for
# a bounded time, starting from its seed corpus in the tree (*_fuzz.seeds/).
# New inputs go to a scratch corpus, not into the tree; a crashing input is
# kept in build/fuzz/findings/<harness>/ and makes the script fail.
#
# Usage: scripts/fuzz.sh [seconds-per-harness] [harness...]   (default 10 s, all)
#   e.g. scripts/fuzz.sh 300 fuzz_str2int
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
shift || true
scripts/install-deps.sh --fuzz
jobs="${JOBS:-$(nproc)}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null
list=build/fuzz/fuzz-harnesses.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=build/fuzz/findings
mkdir -p "$findings"
failed=0
printf '%-16s %8s %10s %8s  %s\n' harness seconds runs corpus result
while read -r prog seeds; do
  [[ -n "$prog" ]] || continue
  if [[ $# -gt 0 ]] && [[ " $* " != *" $prog "* ]]; then continue; fi
  corpus="$work/$prog"
  # A harness without a seed corpus in the tree starts from nothing.
  [[ -d "$seeds" ]] || seeds=""
  mkdir -p "$corpus" "$findings/$prog"
  log="$work/$prog.log"
  status=0
  # -timeout: one input taking longer than this counts as a finding (a hang).
  build/fuzz/fuzz/"$prog" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$prog/" "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1 || status=$?
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  size=$(find "$corpus" -type f | wc -l)
  if [[ $status -eq 0 ]]; then
    result="nothing found"
  else
    result="FOUND (exit $status): $(grep -m1 -E 'ERROR|SUMMARY|deadly|timeout' "$log" || echo see log)"
    cp "$log" "$findings/$prog/fuzz.log"
    failed=1
  fi
  printf '%-16s %8s %10s %8s  %s\n' "$prog" "$seconds" "${runs:-?}" "$size" "$result"
done <"$list"
[[ $failed -eq 0 ]] || echo "crashing inputs and logs: $findings/" >&2
exit "$failed"
