#!/usr/bin/env bash
# Builds the Debian packages (libbsp1, libbsp-dev, bsp-tools) from the tree
# with dpkg-buildpackage, checks them with lintian (no errors allowed) and
# then uses them as a board team would:
#   host:  installs them, builds the installed example against them with
#          pkg-config and through the CMake package, runs it on the simulated
#          board through the installed bsp-sim, reads `man bspsh` and
#          `man bsp-sim`, and removes the packages again;
#   arm64: cross-builds them (dpkg-buildpackage -a arm64), unpacks them into
#          a scratch root, cross-builds the example against that root and
#          runs it on the packaged simulated library under qemu-aarch64.
# Usage: scripts/build-deb.sh [arm64] [--keep]   (--keep leaves the host
# packages installed). Packages land in build/deb/<arch>/.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
arch=$(dpkg --print-architecture)
keep=0
for a in "$@"; do
  case "$a" in
    arm64) arch=arm64 ;;
    --keep) keep=1 ;;
    *) echo "usage: scripts/build-deb.sh [arm64] [--keep]" >&2; exit 64 ;;
  esac
done
native=$([[ "$arch" == "$(dpkg --print-architecture)" ]] && echo 1 || echo 0)

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
need=(debhelper dpkg-dev fakeroot lintian man-db cmake ninja-build g++ pkg-config nlohmann-json3-dev)
if [[ $native -eq 0 ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
    $sudo apt-get update -qq
  fi
  # dpkg-shlibdeps resolves the C++ runtime through the host-architecture
  # packages, which the cross toolchain does not install.
  need+=(crossbuild-essential-"$arch" "libstdc++6:$arch" "libgcc-s1:$arch" qemu-user)
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f="\${Status}\n" "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "build-deb: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The packages are built from a copy of the tree's files (tracked and new,
# not ignored), so the build leaves the tree as it was.
out="$top/build/deb/$arch"
src="$out/libbsp-1.0.0"
rm -rf "$out"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"
log="$out/build.log"
echo "build-deb: dpkg-buildpackage for $arch (log: $log)"
opts=(-us -uc -b -j"$(nproc)")
[[ $native -eq 0 ]] && opts+=(-a "$arch" -Pcross,nocheck)
if ! (cd "$src" && dpkg-buildpackage "${opts[@]}") >"$log" 2>&1; then
  tail -40 "$log"
  echo "build-deb: FAIL: dpkg-buildpackage"
  exit 1
fi
changes=$(ls "$out"/libbsp_*_"$arch".changes)
# lintian refuses to run as root only with a warning; errors fail the check.
lintian --fail-on error --tag-display-limit 0 "$changes" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$changes" >/dev/null 2>&1 || { echo "build-deb: FAIL: lintian errors"; exit 1; }
ls -1 "$out"/*.deb | sed 's|^|build-deb: built |'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "build-deb: FAIL: $*"; exit 1; }
if [[ $native -eq 1 ]]; then
  debs=("$out"/libbsp1_*.deb "$out"/libbsp-dev_*.deb "$out"/bsp-tools_*.deb)
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --reinstall --allow-downgrades "${debs[@]}" >/dev/null
  cleanup() {
    rm -rf "$work"
    [[ $keep -eq 1 ]] || DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq bsp-tools libbsp-dev libbsp1 >/dev/null 2>&1 || true
  }
  trap cleanup EXIT
  cc -Wall -Werror -o "$work/boot_counter" /usr/share/bsp/examples/boot_counter.c $(pkg-config --cflags --libs bsp)
  ldd "$work/boot_counter" | grep -Eq "libbsp.so.1 => /(usr/)?lib/" || fail "the example is not linked against the packaged library"
  outp=$(bsp-sim --state "$work/board" -- "$work/boot_counter") || fail "the example failed on bsp-sim: $outp"
  grep -q 'boot count       1' <<<"$outp" || fail "example output: $outp"
  cmake -S tests/consumer -B "$work/consumer" -G Ninja >/dev/null
  cmake --build "$work/consumer" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "CMake consumer"; }
  "$work/consumer/consumer_cmake" >/dev/null
  for page in bspsh bsp-sim; do
    man -P cat "$page" 2>/dev/null | grep -q "^NAME" || fail "man $page"
  done
  bspsh --help >/dev/null 2>&1 || bspsh -h >/dev/null 2>&1 || fail "bspsh does not start"
  echo "build-deb: installed packages: example built and run on bsp-sim, CMake package found, man pages read"
else
  root="$work/root"
  for d in "$out"/libbsp1_*.deb "$out"/libbsp-dev_*.deb "$out"/bsp-tools_*.deb; do dpkg-deb -x "$d" "$root"; done
  gnu=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  multi=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  lib="$root/usr/lib/$multi"
  file "$lib/libbsp.so.1.0.0" | grep -q 'ARM aarch64' || fail "the packaged library is not an $arch object"
  "$gnu-gcc" -Wall -Werror -I"$root/usr/include" -o "$work/boot_counter" "$root/usr/share/bsp/examples/boot_counter.c" \
    -L"$lib" -lbsp
  outp=$(QEMU_LD_PREFIX=/usr/$gnu LD_LIBRARY_PATH="$lib/bsp-sim:/usr/$gnu/lib" BSP_SIM_BOARD="$lib/bsp-sim/board.json" \
           qemu-aarch64 "$work/boot_counter") || fail "the example failed on the packaged simulated library: $outp"
  grep -q 'libbsp-sim: simulated board' <<<"$outp" || fail "example output: $outp"
  echo "build-deb: $arch packages: example cross-built against them and run on their simulated library under qemu-aarch64"
fi
