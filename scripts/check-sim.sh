#!/usr/bin/env bash
# Installs the default build into a scratch prefix, builds the example host
# program against the installed package with pkg-config only, and runs it
# unchanged on the simulated board through the installed bsp-sim: twice over
# one state directory (the log window and the flash count survive), once
# with a power cut. Also checks that the simulated library is installed
# only in its own directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name bsp.pc -path '*pkgconfig*' | head -1)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"
fail() { echo "sim check: $*" >&2; exit 1; }

[[ -e "$libdir/bsp-sim/libbsp.so.1" && -e "$libdir/bsp-sim/board.json" ]] || fail "the simulated library is not in $libdir/bsp-sim"
[[ ! -e "$libdir/libbsp-sim.so.1" ]] || fail "the simulated library lies beside the board library"
cc -o "$work/boot_counter" "$prefix/share/bsp/examples/boot_counter.c" $(pkg-config --cflags --libs bsp)

state="$work/board"
run() { LD_LIBRARY_PATH="$libdir" "$prefix/bin/bsp-sim" --state "$state" "$@" -- "$work/boot_counter"; }
# Linked against the board library, the program runs on the simulated one.
out=$(run) || fail "first run failed: $out"
head -1 <<<"$out" | grep -q 'libbsp-sim: simulated board' || fail "first line does not say simulated: $out"
grep -q 'board type       33' <<<"$out" || fail "board values not from the description: $out"
grep -q 'boot count       1' <<<"$out" || fail "first boot: $out"
out=$(run) || fail "second run failed: $out"
grep -q 'boot count       2' <<<"$out" || fail "flash did not survive: $out"
grep -q 'boot_counter: boot 1' "$state/root/orvane/publog.txt" || fail "log window did not survive"
set +e
run --power-cut-after 1 >/dev/null 2>&1
status=$?
set -e
[[ $status -eq 75 ]] || fail "power cut: status $status"
out=$(run) || fail "run after the power cut failed: $out"
grep -q 'boot count       3' <<<"$out" || fail "count after the power cut: $out"
! grep -q 'boot_counter: boot 2' "$state/root/orvane/publog.txt" || fail "reserved memory survived a power cut"
# Run by library path alone, without the launcher, it is simulated too.
out=$(LD_LIBRARY_PATH="$libdir/bsp-sim" "$work/boot_counter") || fail "library path alone: $out"
head -1 <<<"$out" | grep -q 'libbsp-sim: simulated board' || fail "library path alone: $out"
# And without it the board library is used: no simulated line (on this
# machine it finds no board drivers, so its status is not looked at).
out=$(LD_LIBRARY_PATH="$libdir" "$work/boot_counter" 2>&1 || true)
! grep -q 'libbsp-sim' <<<"$out" || fail "the board library printed the simulated line"
echo "sim check: ok"
