#!/usr/bin/env bash
# Real-kernel test tier on the board's architecture (scripts/vm-test.sh
# aarch64): Debian's arm64 kernel under qemu-system-aarch64 (machine virt,
# software emulation) runs the AArch64 build's MTD and NAND tests and the
# mtd-utils peer checks, with the same guest script as the x86-64 tier.
#
# Debian's arm64 kernel is built without raw NAND support, nandsim and
# mtdram. Their modules are therefore built here from the same kernel
# release's own source (linux-source) against that kernel's headers
# (cross-compiled; module versions checked against its Module.symvers):
# mtdram, the raw NAND core, the software Hamming ECC and nandsim. Every
# other module (mtd, nandcore, ...) is the kernel package's own.
#
# The kernel, headers, source, busybox and mtd-utils are arm64 (or
# architecture-independent) Debian packages fetched with apt-get download
# and unpacked under build/vm-aarch64/; nothing of them is installed on the
# host. The benchmark is not run here (the x86-64 tier runs it).
#
#   VM_TIMEOUT  seconds the VM may run (default 2400: software emulation)
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
out="$top/build/vm-aarch64"
cache="$out/cache"
mkdir -p "$cache"
build=1
[[ "${1:-}" == "--no-build" ]] && build=0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
# --- host packages -----------------------------------------------------------
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  $sudo apt-get update -qq
fi
pkgs=(qemu-system-arm cpio kmod xz-utils make crossbuild-essential-arm64 dpkg-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "vm-aarch64: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- the test programs (AArch64 build) -----------------------------------------
bin="$top/build/aarch64"
if [[ $build -eq 1 ]]; then
  scripts/install-deps.sh --cross
  cmake --preset aarch64 >/dev/null
  cmake --build --preset aarch64 -j "${VM_JOBS:-$(nproc)}" --target test_devices test_sim test_hwtest
fi
progs=()
for p in "$bin/tests/test_devices" "$bin/tests/test_sim" "$bin/tests/test_hwtest"; do
  [[ -x "$p" ]] || { echo "vm-aarch64: FAIL: $p not built"; exit 1; }
  progs+=("$p")
done

# --- arm64 packages: kernel, its headers and source, busybox, mtd-utils ----
fetch() {  # fetch PACKAGE...: .deb files into the cache (once)
  local p
  for p in "$@"; do
    ls "$cache/${p%%:*}"_*.deb >/dev/null 2>&1 && continue
    (cd "$cache" && apt-get download "$p" 2>&1 | grep -v 'unsandboxed' || true)
    ls "$cache/${p%%:*}"_*.deb >/dev/null 2>&1 || { echo "vm-aarch64: FAIL: cannot download $p"; exit 1; }
  done
}
image=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
[[ -n "$image" ]] || { echo "vm-aarch64: FAIL: no linux-image-arm64 in the package lists"; exit 1; }
kver=${image#linux-image-}
abi=${kver%-arm64}          # 6.1.0-61
series=$(echo "$abi" | cut -d. -f1-2)   # 6.1
fetch "$image:arm64" "linux-headers-$kver:arm64" "linux-headers-$abi-common" "linux-kbuild-$series" \
  "linux-source-$series" busybox-static:arm64 mtd-utils:arm64

kdir="$out/kernel-$kver"
if [[ ! -s "$kdir/done" ]]; then
  echo "vm-aarch64: unpacking $kver and building its MTD simulator modules"
  rm -rf "$kdir"
  mkdir -p "$kdir/root" "$kdir/mods"
  for d in "$image" "linux-headers-$kver" "linux-headers-$abi-common" "linux-kbuild-$series" "linux-source-$series"; do
    dpkg-deb -x "$(ls "$cache/$d"_*.deb | head -1)" "$kdir/root"
  done
  hdr="$kdir/root/usr/src/linux-headers-$kver"
  # The headers' Makefile names the common part by its installed path.
  sed -i "s|include /usr/src/|include $kdir/root/usr/src/|" "$hdr/Makefile"
  tar -xJf "$kdir/root/usr/src/linux-source-$series.tar.xz" -C "$kdir" \
    "linux-source-$series/drivers/mtd/devices/mtdram.c" "linux-source-$series/drivers/mtd/nand/raw" \
    "linux-source-$series/drivers/mtd/nand/ecc-sw-hamming.c"
  srcd="$kdir/linux-source-$series/drivers/mtd"
  cp "$srcd/devices/mtdram.c" "$srcd/nand/ecc-sw-hamming.c" "$srcd"/nand/raw/nand_*.c "$srcd/nand/raw/nandsim.c" \
     "$srcd/nand/raw/internals.h" "$kdir/mods/"
  cat >"$kdir/mods/Kbuild" <<'KB'
# The raw NAND core and the software Hamming ECC as this kernel would have
# built them with CONFIG_MTD_RAW_NAND and CONFIG_MTD_NAND_ECC_SW_HAMMING.
ccflags-y += -DCONFIG_MTD_NAND_ECC_SW_HAMMING=1 -DCONFIG_MTD_RAW_NAND=1
CFLAGS_mtdram.o += -DCONFIG_MTDRAM_TOTAL_SIZE=4096 -DCONFIG_MTDRAM_ERASE_SIZE=128
obj-m += mtdram.o nand.o nandsim.o nand_ecc_sw_hamming.o
nand-y := nand_base.o nand_legacy.o nand_bbt.o nand_timings.o nand_ids.o nand_onfi.o nand_jedec.o \
  nand_amd.o nand_esmt.o nand_hynix.o nand_macronix.o nand_micron.o nand_samsung.o nand_toshiba.o
nand_ecc_sw_hamming-y := ecc-sw-hamming.o
KB
  make -s -C "$hdr" M="$kdir/mods" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- -j "$(nproc)" modules \
    >"$kdir/modules.log" 2>&1 || { tail -30 "$kdir/modules.log"; echo "vm-aarch64: FAIL: module build"; exit 1; }
  mkdir -p "$kdir/root/lib/modules/$kver/extra"
  cp "$kdir"/mods/*.ko "$kdir/root/lib/modules/$kver/extra/"
  depmod -b "$kdir/root" "$kver"
  echo ok >"$kdir/done"
fi
kernel="$kdir/root/boot/vmlinuz-$kver"

# --- initramfs ------------------------------------------------------------------
lib=/usr/aarch64-linux-gnu/lib
r="$out/root"
rm -rf "$r"
mkdir -p "$r"/{bin,sbin,proc,sys,dev,tmp,mnt,vm,lib/aarch64-linux-gnu,lib/modules}
dpkg-deb -x "$(ls "$cache"/busybox-static_*.deb | head -1)" "$out/busybox"
cp "$out/busybox/bin/busybox" "$r/bin/busybox"
for a in sh mount umount mkdir cat echo insmod rmmod poweroff cmp md5sum dd head tail grep sed awk \
         sleep date seq ls rm cp tr wc od hexdump time xargs expr test true false sync \
         timeout env basename cut sort uniq; do
  ln -sf busybox "$r/bin/$a"
done
copy_libs() {  # copy_libs FILE...: the AArch64 shared libraries FILE needs, from the cross root
  local f n
  for f in "$@"; do
    for n in $(aarch64-linux-gnu-readelf -d "$f" 2>/dev/null | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
      [[ -e "$r/lib/aarch64-linux-gnu/$n" ]] && continue
      [[ -e "$lib/$n" ]] || { echo "vm-aarch64: FAIL: $n (needed by $f) not in $lib"; exit 1; }
      cp -L "$lib/$n" "$r/lib/aarch64-linux-gnu/$n"
      copy_libs "$lib/$n"
    done
  done
}
cp -L "$lib/ld-linux-aarch64.so.1" "$r/lib/ld-linux-aarch64.so.1"
dpkg-deb -x "$(ls "$cache"/mtd-utils_*.deb | head -1)" "$out/mtd-utils"
mkdir -p "$r/usr/sbin"
for t in nanddump nandwrite flash_erase mtdinfo nandtest; do
  cp "$out/mtd-utils/usr/sbin/$t" "$r/usr/sbin/$t"
  copy_libs "$r/usr/sbin/$t"
done
for p in "${progs[@]}"; do
  cp "$p" "$r/vm/$(basename "$p")"
  copy_libs "$p"
done
# Modules: what mtdram and nandsim need, in load order (as the x86-64 tier).
for m in mtdram nandsim; do
  : >"$r/vm/mods-$m.list"
  while read -r _ path _; do
    [[ -n "$path" ]] || continue
    rel=${path#"$kdir/root"}
    mkdir -p "$r$(dirname "$rel")"
    cp "$path" "$r$rel"
    case "$rel" in
      *.ko.xz) xz -d -f "$r$rel"; rel=${rel%.xz} ;;
      *.ko.zst) zstd -q -d --rm "$r$rel"; rel=${rel%.zst} ;;
    esac
    echo "$rel" >>"$r/vm/mods-$m.list"
  done < <(modprobe -d "$kdir/root" -S "$kver" --show-depends "$m" | grep '^insmod')
done
cp scripts/vm/guest.sh "$r/vm/guest.sh"
cat >"$r/init" <<INIT
#!/bin/sh
export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/vm
export LD_LIBRARY_PATH=/lib/aarch64-linux-gnu
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
echo "vm-guest: booted \$(cat /proc/sys/kernel/osrelease) \$(uname -m)"
KVER=$kver sh /vm/guest.sh 2>&1
echo "VM-RESULT rc=\$?"
sync
poweroff -f
INIT
chmod +x "$r/init"
(cd "$r" && find . -print0 | cpio --null -o -H newc --quiet) >"$out/initramfs.cpio"

# --- boot -------------------------------------------------------------------------
console="$out/console.log"
: >"$console"
echo "vm-aarch64: booting $kver under qemu-system-aarch64 (virt, TCG; timeout ${VM_TIMEOUT:-2400} s)"
start=$(date +%s)
set +e
# pauth-impdef: the cheaper pointer-authentication algorithm, which TCG runs
# much faster than the architected one (the guest cannot tell).
timeout --foreground -k 10 "${VM_TIMEOUT:-2400}" qemu-system-aarch64 \
  -M virt -accel tcg,thread=multi -cpu max,pauth-impdef=on -smp 2 -m 1024 -nodefaults -display none -no-reboot \
  -kernel "$kernel" -initrd "$out/initramfs.cpio" \
  -append "console=ttyAMA0 panic=-1 quiet loglevel=1" \
  -serial "file:$console" </dev/null
qrc=$?
set -e
secs=$(( $(date +%s) - start ))
grep -v '^\[ *[0-9.]*\] ' "$console" | tr -d '\r' | grep -v '^VM-RESULT' || true
echo "vm-aarch64: VM ran ${secs} s (qemu exit ${qrc})"
grep -q "vm-guest: booted" "$console" || { echo "vm-aarch64: FAIL: the VM did not boot"; tail -40 "$console"; exit 1; }
rc=$(tr -d '\r' <"$console" | sed -n 's/^VM-RESULT rc=\([0-9]*\).*/\1/p' | tail -1)
[[ -n "$rc" ]] || { echo "vm-aarch64: FAIL: the VM gave no result (timeout or crash)"; tail -40 "$console"; exit 1; }
[[ "$rc" == 0 ]] || { echo "vm-aarch64: FAIL: guest tests exit status $rc"; exit 1; }
echo "vm-aarch64: passed"
