#!/bin/sh
# Runs inside the virtual machine of scripts/vm-test.sh (busybox shell).
# Loads the kernel's MTD simulators, runs the tests that take a kernel MTD
# node, the mtd-utils peer checks and the burn/read benchmark, then the disk
# tests on the emulated SATA disk with smartctl as peer and the disk
# benchmark; prints one line per test and ends with the closing count. Exit status: 0 when all
# passed (and something ran), 1 otherwise.
#
# Devices:
#   /dev/mtd0  mtdram: 1 MiB of RAM-backed flash, 64 KiB erase blocks
#   /dev/mtd1  nandsim partition 0: 8 blocks of 128 KiB, 2048-byte pages, 64 OOB
#   /dev/mtd2  nandsim partition 1: 8 blocks (chip block 13 factory bad)
#   /dev/mtd3  nandsim partition 2: 32 blocks for the NAND test engine (chip block 30 bad)
#   /dev/mtd4  nandsim partition 3: the rest of the 128 MiB chip (benchmark)
#   /dev/sda   qemu's IDE disk on the AHCI controller (model GG5Z-VM-DISK)
set -u
passed=0
failed=0
skipped=0

note() { echo "vm-guest: $*"; }

load() {  # load MODULE [PARAMS...]: the module and what it needs, in order
  m=$1
  shift
  last=$(tail -1 "/vm/mods-$m.list")
  while read -r ko; do
    name=$(basename "$ko" .ko)
    grep -q "^$(echo "$name" | tr - _) " /proc/modules && continue
    if [ "$ko" = "$last" ]; then insmod "$ko" "$@"; else insmod "$ko"; fi || { note "insmod $ko failed"; return 1; }
  done <"/vm/mods-$m.list"
}

# run_tests PROGRAM FILTER [ENV=VALUE...]: every test case as its own process
run_tests() {
  prog=$1
  filter=$2
  shift 2
  list=$("/vm/$prog" --gtest_list_tests --gtest_filter="$filter" | awk '
    /^[^ ]/ { suite = $1; next }
    /^  / { print suite $1 }')
  if [ -z "$list" ]; then
    note "FAIL $prog: no test matches $filter"
    failed=$((failed + 1))
    return
  fi
  for t in $list; do
    out=/tmp/test.out
    env "$@" timeout 300 "/vm/$prog" --gtest_filter="$t" >"$out" 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then
      failed=$((failed + 1))
      echo "[vm] FAIL $prog $t (exit $rc)"
      grep -v '^\[kernel\]\|^\[sim\]' "$out" | tail -60
      grep '^\[kernel\]\|^\[sim\]' "$out"
    elif grep -q '\[  SKIPPED \]' "$out"; then
      skipped=$((skipped + 1))
      echo "[vm] SKIP $prog $t: $(grep -m1 -A1 'Skipped' "$out" | tail -1)"
    else
      passed=$((passed + 1))
      echo "[vm] PASS $prog $t"
      grep '^\[nandt\]\|^\[disk\]' "$out"
    fi
  done
}

load mtdram total_size=1024 erase_size=64 || exit 1
load nandsim id_bytes=0xec,0xf1,0x00,0x15 parts=8,8,32 badblocks=13,30 || exit 1
cat /proc/mtd
for n in 0 1 2 3 4; do
  [ -c /dev/mtd$n ] || { note "/dev/mtd$n missing"; exit 1; }
done

nor="BSP_TEST_MTD_NOR=/dev/mtd0"
nand="BSP_TEST_MTD_NAND=/dev/mtd1"
peer="BSP_TEST_MTD_PEER=/dev/mtd2"

# The simulated MTD flash against the kernel's answers (first: it expects
# no bad block on the NAND partition).
run_tests test_sim 'MtdKernel*' "$nor" "$nand"
# The flash API and the MTD flash driver on mtdram.
run_tests test_devices 'FlashTest.*' "$nor"
# The NAND API and the MTD NAND driver on nandsim.
run_tests test_devices 'NandKernel*' "$nand"
# mtd-utils as peers.
run_tests test_devices 'NandPeer*' "$peer"
# The NAND test engine on nandsim.
nandt="BSP_TEST_MTD_NANDT=/dev/mtd3"
nandt_name="BSP_TEST_MTD_NANDT_NAME=NAND simulator partition 2"
run_tests test_hwtest 'NandEnginesKernel*' "$nandt" "$nandt_name"
# Again on a fresh chip with faults, once for each engine: chip block 40
# (block 24 of the engines' partition, which holds user data) fails after
# two erases, and reads meet random single bit flips the ECC corrects.
for engine in BadBlockTest PowerSafeEngine; do
  rmmod nandsim || exit 1
  load nandsim id_bytes=0xec,0xf1,0x00,0x15 parts=8,8,32 badblocks=13,30 weakblocks=40:2 bitflips=1 || exit 1
  run_tests test_hwtest "NandEnginesKernel.${engine}*" "$nandt" "$nandt_name"
done

# Burn and read 16 MiB: the library against mtd-utils, as ratios of the
# tools' time to the library's (above 1: the library is faster). The
# AArch64 tier brings no benchmark program.
if [ ! -x /vm/bench_nand_vm ]; then
  note "benchmark not in this VM"
elif BSP_BENCH_NAND=/dev/mtd4 timeout 600 /vm/bench_nand_vm >/tmp/bench.out 2>&1 &&
   ! grep -q 'ERROR OCCURRED' /tmp/bench.out; then
  cat /tmp/bench.out
  awk '/^BM_/ { t[$1] = $2 } END {
    printf "bench: verified burn 16 MiB: (flash_erase+nandwrite+nanddump+compare)/library time ratio %.2f\n", t["BM_BurnVerifiedMtdUtils/iterations:2/real_time"] / t["BM_BurnLibrary/iterations:2/real_time"]
    printf "bench: unverified burn 16 MiB: (flash_erase+nandwrite)/library time ratio %.2f\n", t["BM_BurnMtdUtils/iterations:2/real_time"] / t["BM_BurnUnverifiedLibrary/iterations:2/real_time"]
    printf "bench: read 16 MiB: mtd-utils/library time ratio %.2f\n", t["BM_ReadMtdUtils/iterations:2/real_time"] / t["BM_ReadLibrary/iterations:2/real_time"] }' /tmp/bench.out
else
  cat /tmp/bench.out
  echo "[vm] FAIL bench_nand_vm"
  failed=$((failed + 1))
fi

# Raw MTD access: burning and reading 16 MiB with nb_mtd_* against
# flash_erase + nandwrite and nanddump on the benchmark partition, as ratios
# of the tools' time to the library's (above 1: the library is faster).
if [ -x /vm/bench_mtd_raw_vm ]; then
  if BSP_BENCH_MTD_RAW=/dev/mtd4 timeout 600 /vm/bench_mtd_raw_vm >/tmp/bench-raw.out 2>&1 &&
     ! grep -q 'ERROR OCCURRED' /tmp/bench-raw.out; then
    cat /tmp/bench-raw.out
    awk '/^BM_/ { t[$1] = $2 } END {
      printf "bench: raw MTD burn 16 MiB (erase + write): mtd-utils/library time ratio %.2f\n", t["BM_MtdBurnMtdUtils/iterations:2/real_time"] / t["BM_MtdBurnLibrary/iterations:2/real_time"]
      printf "bench: raw MTD read 16 MiB: nanddump/library time ratio %.2f\n", t["BM_MtdReadMtdUtils/iterations:2/real_time"] / t["BM_MtdReadLibrary/iterations:2/real_time"] }' /tmp/bench-raw.out
  else
    cat /tmp/bench-raw.out
    echo "[vm] FAIL bench_mtd_raw_vm"
    failed=$((failed + 1))
  fi
fi
# Raw MTD access against mtd-utils on a fresh nandsim: partition 0 is 16
# blocks with block 3 factory bad, block 6 failing its first erase and page
# 5 of block 9 (chip page 581) failing its first write.
if [ -x /vm/test_nbdrv ]; then
  rmmod nandsim || exit 1
  load nandsim id_bytes=0xec,0xf1,0x00,0x15 parts=16 badblocks=3 weakblocks=6:0 weakpages=581:0 || exit 1
  run_tests test_nbdrv 'MtdRawKernel*' BSP_TEST_MTD_RAW=/dev/mtd1 BSP_TEST_MTD_RAW_FAILING=6,9
fi

# The disk family on the emulated SATA disk, against smartctl (the AArch64
# tier brings no disk: its VM has no module lists for it).
disk_ok=1
if [ ! -f /vm/mods-ahci.list ]; then
  note "no SATA disk in this VM"
  disk_ok=2
fi
[ $disk_ok -eq 1 ] && for m in ahci sd_mod sg; do load "$m" || disk_ok=0; done
n=0
while [ $disk_ok -eq 1 ] && [ ! -b /dev/sda ] && [ $n -lt 100 ]; do
  sleep 0.1
  n=$((n + 1))
done
if [ $disk_ok -eq 1 ] && [ -b /dev/sda ]; then
  run_tests test_devices 'DiskKernel*' BSP_TEST_DISK=/dev/sda
  # Identity plus attributes: smartctl's time to the library's (above 1:
  # the library is faster).
  if BSP_BENCH_DISK=/dev/sda timeout 300 /vm/bench_disk_vm >/tmp/bench-disk.out 2>&1 &&
     ! grep -q 'ERROR OCCURRED' /tmp/bench-disk.out; then
    cat /tmp/bench-disk.out
    awk '/^BM_/ { t[$1] = $2 } END {
      printf "bench: disk identity + attributes: smartctl/library time ratio %.2f\n", t["BM_IdentityAttributesSmartctl/iterations:20/real_time"] / t["BM_IdentityAttributesLibrary/iterations:20/real_time"] }' /tmp/bench-disk.out
  else
    cat /tmp/bench-disk.out
    echo "[vm] FAIL bench_disk_vm"
    failed=$((failed + 1))
  fi
elif [ $disk_ok -ne 2 ]; then
  note "FAIL no SATA disk at /dev/sda"
  failed=$((failed + 1))
fi

echo "vm: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ] && [ $passed -gt 0 ]
