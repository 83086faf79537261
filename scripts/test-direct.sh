#!/usr/bin/env bash
# Runs every test program of a build by hand, as a developer would (each
# program runs its cases in child processes of its own, see
# tests/test_main.cpp), and then, when started as root, once more as the
# unprivileged user "nobody" with a directory it may not search at the head
# of PATH: cases needing a privilege skip with their reason, none may fail.
# Usage: scripts/test-direct.sh [preset]   (default: default; built already)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
tests="build/$preset/tests"
progs=()
for p in "$tests"/test_* "$tests"/export_test; do
  [[ -f "$p" && -x "$p" ]] && progs+=("$p")
done
[[ ${#progs[@]} -gt 0 ]] || { echo "no test programs in $tests (build first)" >&2; exit 1; }

status=0
run_all() {
  local who="$1"
  shift
  for p in "${progs[@]}"; do
    local out
    out=$(mktemp)
    if "$@" "$p" >"$out" 2>&1; then
      echo "$who $(basename "$p"): $(grep -E '^\[==========\] [0-9]+ cases:' "$out" | tail -n 1)"
      sed -n '/^Skipped cases and their reasons:/,$p' "$out"
    else
      cat "$out"
      echo "$who $(basename "$p"): FAILED"
      status=1
    fi
    rm -f "$out"
  done
}

run_all "direct" env BSP_TEST_TIMEOUT=300

if [[ $(id -u) -eq 0 ]]; then
  if ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "${progs[0]}"; then
    echo "unprivileged run skipped: user nobody cannot reach $tests"
  else
    blocked=$(mktemp -d /var/tmp/bsp-unsearchable.XXXXXX)
    chmod 700 "$blocked"
    run_all "as nobody" setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env -i HOME=/nonexistent PATH="$blocked:/usr/local/bin:/usr/bin:/bin" BSP_TEST_TIMEOUT=300
    rmdir "$blocked"
  fi
else
  echo "unprivileged run skipped: not started as root (this run already is unprivileged)"
fi
exit "$status"
