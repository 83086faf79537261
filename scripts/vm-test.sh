#!/usr/bin/env bash
# Real-kernel test tier: boots Debian's kernel under qemu-system-x86_64 with
# the kernel's own MTD simulators (mtdram as a NOR-like chip, nandsim as a
# NAND chip) and an emulated SATA disk (qemu's AHCI controller with an IDE
# disk), runs the flash and NAND tests against them, the mtd-utils peer
# checks, the disk tests with smartctl as peer and the benchmarks, and
# brings the results and the exit status back through a second serial port.
#
# Usage: scripts/vm-test.sh [--no-build]
#   VM_TIMEOUT  seconds the VM may run (default 900)
#   VM_ACCEL    kvm or tcg (default: kvm when it works, else tcg)
# The kernel/module/tool part of the initramfs is cached under build/vm/.
# Exits non-zero when the VM does not boot, does not report, or a test fails.
#
# scripts/vm-test.sh aarch64 [--no-build] runs the same tests of the AArch64
# build on Debian's arm64 kernel under qemu-system-aarch64 (scripts/vm/aarch64.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "aarch64" ]]; then
  shift
  exec scripts/vm/aarch64.sh "$@"
fi
top=$(pwd)
out="$top/build/vm"
mkdir -p "$out"

build=1
[[ "${1:-}" == "--no-build" ]] && build=0

# --- packages --------------------------------------------------------------
pkgs=(qemu-system-x86 linux-image-amd64 busybox-static mtd-utils cpio kmod smartmontools)
missing=()
for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "vm-test: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- the test programs -------------------------------------------------------
bin="$top/build/default"
if [[ $build -eq 1 ]]; then
  scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default -j "${VM_JOBS:-3}" --target test_devices test_sim test_hwtest
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "${VM_JOBS:-3}" --target bench_nand_vm bench_disk_vm
fi
progs=()
for p in "$bin/tests/test_devices" "$bin/tests/test_sim" "$bin/tests/test_hwtest" "$top/build/bench/bench/bench_nand_vm" \
         "$top/build/bench/bench/bench_disk_vm"; do
  [[ -x "$p" ]] || { echo "vm-test: FAIL: $p not built"; exit 1; }
  progs+=("$p")
done
# Raw MTD access: its kernel tests (test_nbdrv) and its benchmark.
if [[ $build -eq 1 ]]; then
  cmake --build --preset default -j "${VM_JOBS:-3}" --target test_nbdrv
  cmake --build --preset bench -j "${VM_JOBS:-3}" --target bench_mtd_raw_vm
fi
for p in "$bin/tests/test_nbdrv" "$top/build/bench/bench/bench_mtd_raw_vm"; do
  [[ -x "$p" ]] || { echo "vm-test: FAIL: $p not built"; exit 1; }
  progs+=("$p")
done

# --- kernel ------------------------------------------------------------------
kver=""
for k in $(ls -1 /boot/vmlinuz-*-amd64 2>/dev/null | sort -V -r); do
  v=${k#/boot/vmlinuz-}
  [[ -d /lib/modules/$v/kernel/drivers/mtd ]] && { kver=$v; break; }
done
[[ -n "$kver" ]] || { echo "vm-test: FAIL: no Debian amd64 kernel with MTD modules in /boot"; exit 1; }
kernel=/boot/vmlinuz-$kver
[[ -r "$kernel" ]] || { echo "vm-test: FAIL: cannot read $kernel"; exit 1; }

# --- initramfs: cached base (busybox, modules, mtd-utils) --------------------
mkcpio() { (cd "$1" && find . -print0 | cpio --null -o -H newc --quiet) >"$2"; }
copy_with_libs() {  # copy_with_libs ROOT FILE...: files and their shared libraries at their own paths
  local root=$1; shift
  local f l
  for f in "$@"; do
    mkdir -p "$root$(dirname "$f")"
    cp -L "$f" "$root$f"
    for l in $(ldd "$f" 2>/dev/null | grep -o '/[^ ]*' || true); do
      [[ -e "$root$l" ]] && continue
      mkdir -p "$root$(dirname "$l")"
      cp -L "$l" "$root$l"
    done
  done
}
mtdtools=(nanddump nandwrite flash_erase mtdinfo nandtest)
disktools=(smartctl)
base="$out/base-$kver.cpio"
if [[ ! -s "$base" || "$0" -nt "$base" ]]; then
  echo "vm-test: building the initramfs base for $kver"
  r="$out/base-root"
  rm -rf "$r"
  mkdir -p "$r"/{bin,sbin,proc,sys,dev,tmp,mnt,vm,lib/modules}
  cp /bin/busybox "$r/bin/busybox"
  for a in sh mount umount mkdir cat echo insmod rmmod poweroff cmp md5sum dd head tail grep sed awk \
           sleep date seq ls rm cp tr wc od hexdump time xargs expr test true false sync \
           timeout env basename cut sort uniq; do
    ln -sf busybox "$r/bin/$a"
  done
  # The MTD simulators; the AHCI controller, the SCSI disk and generic
  # drivers of the emulated SATA disk.
  for m in mtdram nandsim ahci sd_mod sg; do
    while read -r _ path _; do
      [[ -n "$path" ]] || continue
      mkdir -p "$r$(dirname "$path")"
      cp "$path" "$r$path"
      case "$path" in
        *.ko.xz) xz -d -f "$r$path"; path=${path%.xz} ;;
        *.ko.zst) zstd -q -d --rm "$r$path"; path=${path%.zst} ;;
      esac
      echo "$path" >>"$r/vm/mods-$m.list"
    done < <(modprobe -S "$kver" --show-depends "$m" | grep '^insmod')
  done
  tools=()
  for t in "${mtdtools[@]}" "${disktools[@]}"; do tools+=("$(command -v "$t" || echo "/usr/sbin/$t")"); done
  copy_with_libs "$r" "${tools[@]}"
  mkcpio "$r" "$base.tmp" && mv "$base.tmp" "$base"
fi

# --- initramfs: this build's programs and the guest script ------------------
t="$out/tests-root"
rm -rf "$t"
mkdir -p "$t/vm"
# The programs go to /vm itself (the build tree may lie under /tmp, which the
# guest mounts over); their shared libraries go to their own paths.
copy_with_libs "$t" "${progs[@]}"
for p in "${progs[@]}"; do
  mv "$t$p" "$t/vm/$(basename "$p")"
done
cp scripts/vm/guest.sh "$t/vm/guest.sh"
cat >"$t/init" <<EOF
#!/bin/sh
export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/vm
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
echo "vm-guest: booted \$(cat /proc/sys/kernel/osrelease)"
KVER=$kver sh /vm/guest.sh >/dev/ttyS1 2>&1
rc=\$?
echo "VM-RESULT rc=\$rc" >/dev/ttyS1
sync
poweroff -f
EOF
chmod +x "$t/init"

# --- accelerator ------------------------------------------------------------
# /dev/kvm may be there and open without a guest ever running: a short boot
# to a probe init decides, and TCG is the fallback.
printf '#!/bin/sh\necho kvm-probe-ok >/dev/ttyS0\n/bin/poweroff -f\n' >"$t/vm/probe"
chmod +x "$t/vm/probe"
mkcpio "$t" "$out/tests.cpio"
cat "$base" "$out/tests.cpio" >"$out/initramfs.cpio"
accel=${VM_ACCEL:-}
if [[ -z "$accel" ]]; then
  accel=tcg
  if [[ -r /dev/kvm && -w /dev/kvm ]]; then
    : >"$out/probe.log"
    timeout -k 5 "${VM_KVM_PROBE:-15}" qemu-system-x86_64 -accel kvm -cpu host -m 512 -nodefaults \
      -display none -no-reboot -kernel "$kernel" -initrd "$out/initramfs.cpio" \
      -append "console=ttyS0 panic=-1 quiet rdinit=/vm/probe" -serial "file:$out/probe.log" \
      </dev/null >/dev/null 2>&1 || true
    grep -q kvm-probe-ok "$out/probe.log" && accel=kvm
  fi
fi
cpu=max
[[ "$accel" == "kvm" ]] && cpu=host

# --- the SATA disk -----------------------------------------------------------
# A sparse image behind qemu's AHCI controller; qemu's IDE disk answers
# IDENTIFY and SMART itself, with the model, serial and firmware given here.
disk_img="$out/disk.img"
rm -f "$disk_img"
truncate -s 64M "$disk_img"
disk_dev=(-device ahci,id=ahci0
          -drive "if=none,id=vmdisk,file=$disk_img,format=raw,cache=unsafe"
          -device "ide-hd,bus=ahci0.0,drive=vmdisk,model=GG5Z-VM-DISK,serial=VMDISK0001,ver=VMFW1.0")

# --- boot ---------------------------------------------------------------------
console="$out/console.log"
results="$out/results.log"
: >"$console"
: >"$results"
echo "vm-test: booting $kver under $accel (timeout ${VM_TIMEOUT:-900} s)"
start=$(date +%s)
set +e
timeout --foreground -k 10 "${VM_TIMEOUT:-900}" qemu-system-x86_64 \
  -accel "$accel" -cpu "$cpu" -smp 2 -m 1024 -nodefaults -display none -no-reboot \
  -kernel "$kernel" -initrd "$out/initramfs.cpio" "${disk_dev[@]}" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4" \
  -serial "file:$console" -serial "file:$results" </dev/null
qrc=$?
set -e
secs=$(( $(date +%s) - start ))
cat "$results"
echo "vm-test: VM ran ${secs} s (qemu exit ${qrc})"
if ! grep -q "vm-guest: booted" "$console"; then
  echo "vm-test: FAIL: the VM did not boot; console:"
  tail -40 "$console"
  exit 1
fi
rc=$(sed -n 's/^VM-RESULT rc=\([0-9]*\).*/\1/p' "$results" | tail -1)
if [[ -z "$rc" ]]; then
  echo "vm-test: FAIL: the VM gave no result (timeout or crash); console tail:"
  tail -40 "$console"
  exit 1
fi
if [[ "$rc" != 0 ]]; then
  echo "vm-test: FAIL: guest tests exit status $rc"
  exit 1
fi
echo "vm-test: passed"
