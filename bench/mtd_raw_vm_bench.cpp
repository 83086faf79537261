// Burning and reading a 16 MiB image on a kernel NAND partition through
// the raw MTD functions, against mtd-utils on the same partition in the
// same run: nb_mtd_erase + nb_mtd_write against flash_erase + nandwrite,
// nb_mtd_read against nanddump (each writes the image file or a dump file).
// Runs in the real-kernel tier (scripts/vm-test.sh sets BSP_BENCH_MTD_RAW to
// a nandsim node of at least 16 MiB of good blocks); without it every
// benchmark reports an error. Compare the times as ratios.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include "bsp/mtd_raw.h"

namespace {

constexpr size_t kImage = 16u << 20;
const char *const kImageFile = "/tmp/bench-mtdraw.img";
const char *const kDumpFile = "/tmp/bench-mtdraw.dump";

const char *device() {
  const char *d = getenv("BSP_BENCH_MTD_RAW");
  return d != nullptr && d[0] == '/' ? d : nullptr;
}

bool image_file() {
  static bool ok = [] {
    std::vector<u8> v(kImage);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<u8>(i * 131 + (i >> 13));
    int fd = open(kImageFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool w = write(fd, v.data(), v.size()) == static_cast<ssize_t>(v.size());
    close(fd);
    return w;
  }();
  return ok;
}

void BM_MtdBurnLibrary(benchmark::State &state) {
  const char *d = device();
  if (d == nullptr || !image_file()) return state.SkipWithError("no kernel NAND device (BSP_BENCH_MTD_RAW)");
  for (auto _ : state) {
    if (nb_mtd_erase(d, 0, static_cast<i64>(kImage)) != 0 || nb_mtd_write(d, kImageFile, 0) != 0)
      return state.SkipWithError("library burn failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void BM_MtdBurnMtdUtils(benchmark::State &state) {
  const char *d = device();
  if (d == nullptr || !image_file()) return state.SkipWithError("no kernel NAND device (BSP_BENCH_MTD_RAW)");
  nb_mtd_info info{};
  if (nb_get_mtd_info_user(&info, d) != 0 || info.erasesize == 0) return state.SkipWithError("MEMGETINFO failed");
  const std::string blocks = std::to_string(kImage / info.erasesize);
  for (auto _ : state) {
    if (bench::run_tool({"flash_erase", "-q", d, "0", blocks}) != 0 ||
        bench::run_tool({"nandwrite", "-q", "-p", d, kImageFile}) != 0)
      return state.SkipWithError("flash_erase/nandwrite failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void BM_MtdReadLibrary(benchmark::State &state) {
  const char *d = device();
  if (d == nullptr) return state.SkipWithError("no kernel NAND device (BSP_BENCH_MTD_RAW)");
  int fd = open(kDumpFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
  for (auto _ : state) {
    if (nb_mtd_read(d, kDumpFile, 0, static_cast<i64>(kImage)) != 0) return state.SkipWithError("library read failed");
  }
  unlink(kDumpFile);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void BM_MtdReadMtdUtils(benchmark::State &state) {
  const char *d = device();
  if (d == nullptr) return state.SkipWithError("no kernel NAND device (BSP_BENCH_MTD_RAW)");
  for (auto _ : state) {
    if (bench::run_tool({"nanddump", "-q", "-l", std::to_string(kImage), "-f", kDumpFile, d}) != 0)
      return state.SkipWithError("nanddump failed");
  }
  unlink(kDumpFile);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

BENCHMARK(BM_MtdBurnLibrary)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MtdBurnMtdUtils)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MtdReadLibrary)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MtdReadMtdUtils)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
