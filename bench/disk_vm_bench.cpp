// Disk identity plus SMART attributes on a kernel SATA disk: the library
// (IDENTIFY DEVICE, then the model's SMART parser) against "smartctl -i -A"
// on the same disk in the same run. Runs in the real-kernel tier
// (scripts/vm-test.sh sets BSP_BENCH_DISK to the disk node); without it
// every benchmark reports an error. Compare the times as ratios.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include "bsp/disk.h"

namespace {

const char *device() {
  const char *d = getenv("BSP_BENCH_DISK");
  return d != nullptr && d[0] == '/' ? d : nullptr;
}

using bench::run_tool;

void BM_IdentityAttributesLibrary(benchmark::State &state) {
  const char *dev = device();
  if (dev == nullptr) {
    state.SkipWithError("BSP_BENCH_DISK not set");
    return;
  }
  for (auto _ : state) {
    dc_ata_identify id;
    dc_ata_smart_info info;
    if (dc_ata_scsi_read_identify_info(dev, &id, nullptr) != 0 || dc_ata_scsi_get_smart_info(dev, &info) != 0) {
      state.SkipWithError("library read failed");
      return;
    }
    benchmark::DoNotOptimize(info.raw[2]);
  }
}

void BM_IdentityAttributesSmartctl(benchmark::State &state) {
  const char *dev = device();
  if (dev == nullptr) {
    state.SkipWithError("BSP_BENCH_DISK not set");
    return;
  }
  for (auto _ : state) {
    // smartctl's exit status is a bit mask of findings; only a failure to
    // run or to open the device (bits 0-1) counts here.
    int rc = run_tool({"smartctl", "-i", "-A", dev});
    if (rc < 0 || (rc & 3) != 0) {
      state.SkipWithError("smartctl failed");
      return;
    }
  }
}

BENCHMARK(BM_IdentityAttributesLibrary)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdentityAttributesSmartctl)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
