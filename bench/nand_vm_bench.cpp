// Burning and reading a 16 MiB image on a kernel NAND device through the
// library's NAND API, against mtd-utils on the same device in the same run:
// the verified burn (dc_nand_erase_block + dc_nand_write_block, which reads
// every page back) against flash_erase + nandwrite + nanddump + a compare of
// the dump, the unverified burn (erase + the driver's page program) against
// flash_erase + nandwrite, and the block read against nanddump. Runs in the real-kernel tier
// (scripts/vm-test.sh sets BSP_BENCH_NAND to a nandsim node of at least
// 16 MiB of good blocks); without it every benchmark reports an error.
// Compare the library's times with the tools' as ratios.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include "bsp/nand.h"

namespace {

constexpr size_t kImage = 16u << 20;
const char *const kImageFile = "/tmp/bench-nand.img";
const char *const kDumpFile = "/tmp/bench-nand.dump";

const char *device() {
  const char *d = getenv("BSP_BENCH_NAND");
  return d != nullptr && d[0] == '/' ? d : nullptr;
}

using bench::run_tool;

std::vector<u8> &image() {
  static std::vector<u8> img = [] {
    std::vector<u8> v(kImage);
    // Multiplying by 131 alone would repeat every 256 bytes; the i >> 13 term shifts the pattern
    // every 8 KiB. Offset 0 holds 0, offset 1 holds 131 and offset 8192 holds 1.
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<u8>(i * 131 + (i >> 13));
    int fd = open(kImageFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      // A short write empties the vector, which the burn benchmarks test before they start.
      if (write(fd, v.data(), v.size()) != static_cast<ssize_t>(v.size())) v.clear();
      close(fd);
    }
    return v;
  }();
  return img;
}

// A NAND slot over the device; its geometry; false when it cannot be made.
struct Slot {
  const char *path = nullptr;
  u32 block_size = 0, blocks = 0;
  bool ok = false;
  Slot() {
    path = device();
    if (path == nullptr) return;
    // The installer gets the address of the member path, a pointer to a pointer, not the string
    // itself.
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_nand_mtd_install), &path};
    dc_delete_nand(0);
    // The chain stops at the first failure, so block_size is known to be non-zero before it
    // divides. With 128 KiB blocks the device needs at least 128 of them.
    ok = dc_new_nand(0, &d) == 0 && dc_nand_get_block_size(0, &block_size) == 0 &&
         dc_nand_get_block_num(0, &blocks) == 0 && block_size != 0 && kImage / block_size <= blocks;
  }
  ~Slot() { dc_delete_nand(0); }
};

void BM_BurnLibrary(benchmark::State &state) {
  Slot s;
  if (!s.ok || image().empty()) return state.SkipWithError("no kernel NAND device (BSP_BENCH_NAND)");
  const u32 n = static_cast<u32>(kImage / s.block_size);
  for (auto _ : state) {
    for (u32 b = 0; b < n; b++) {
      // NAND must be erased before it is programmed. The offset is computed as size_t to match the
      // buffer's indexing.
      if (dc_nand_erase_block(0, b) != 0 || dc_nand_write_block(0, b, image().data() + size_t(b) * s.block_size) != 0)
        return state.SkipWithError("library burn failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void BM_BurnMtdUtils(benchmark::State &state) {
  Slot s;
  if (!s.ok || image().empty()) return state.SkipWithError("no kernel NAND device (BSP_BENCH_NAND)");
  // The erase count covers just the image's blocks, the same range that BM_BurnLibrary erases.
  const std::string n = std::to_string(kImage / s.block_size);
  for (auto _ : state) {
    if (run_tool({"flash_erase", "-q", s.path, "0", n}) != 0 || run_tool({"nandwrite", "-q", "-p", s.path, kImageFile}) != 0)
      return state.SkipWithError("flash_erase/nandwrite failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

// What a verified burn costs with the tools: erase, program, dump the image
// back and compare it.
void BM_BurnVerifiedMtdUtils(benchmark::State &state) {
  Slot s;
  if (!s.ok || image().empty()) return state.SkipWithError("no kernel NAND device (BSP_BENCH_NAND)");
  const std::string n = std::to_string(kImage / s.block_size);
  std::vector<u8> back(kImage);
  for (auto _ : state) {
    if (run_tool({"flash_erase", "-q", s.path, "0", n}) != 0 || run_tool({"nandwrite", "-q", "-p", s.path, kImageFile}) != 0 ||
        run_tool({"nanddump", "-q", "-l", std::to_string(kImage), "-f", kDumpFile, s.path}) != 0)
      return state.SkipWithError("flash_erase/nandwrite/nanddump failed");
    int fd = open(kDumpFile, O_RDONLY);
    bool same = fd >= 0 && read(fd, back.data(), kImage) == static_cast<ssize_t>(kImage) &&
                memcmp(back.data(), image().data(), kImage) == 0;
    if (fd >= 0) close(fd);
    if (!same) return state.SkipWithError("dump differs from the image");
  }
  unlink(kDumpFile);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

// The unverified burn through the library: block erase and the driver's
// page program, no read-back.
void BM_BurnUnverifiedLibrary(benchmark::State &state) {
  Slot s;
  if (!s.ok || image().empty()) return state.SkipWithError("no kernel NAND device (BSP_BENCH_NAND)");
  dc_nand_interf *o = g_nand_interf[0];
  u32 page = 0;
  if (o == nullptr || dc_nand_get_page_size(0, &page) != 0 || page == 0) return state.SkipWithError("no page size");
  const u32 n = static_cast<u32>(kImage / s.block_size);
  const u32 pages = s.block_size / page;
  for (auto _ : state) {
    for (u32 b = 0; b < n; b++) {
      if (dc_nand_erase_block(0, b) != 0) return state.SkipWithError("library erase failed");
      for (u32 p = 0; p < pages; p++)
        if (o->write_page(o, b, p, image().data() + size_t(b) * s.block_size + size_t(p) * page) != 0)
          return state.SkipWithError("library program failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void BM_ReadLibrary(benchmark::State &state) {
  Slot s;
  if (!s.ok) return state.SkipWithError("no kernel NAND device (BSP_BENCH_NAND)");
  const u32 n = static_cast<u32>(kImage / s.block_size);
  std::vector<u8> buf(kImage);
  for (auto _ : state) {
    for (u32 b = 0; b < n; b++)
      if (dc_nand_read_block(0, b, buf.data() + size_t(b) * s.block_size) != 0) return state.SkipWithError("library read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

// The time includes starting the process and writing the dump file, while BM_ReadLibrary reads
// into memory.
void BM_ReadMtdUtils(benchmark::State &state) {
  Slot s;
  if (!s.ok) return state.SkipWithError("no kernel NAND device (BSP_BENCH_NAND)");
  for (auto _ : state) {
    if (run_tool({"nanddump", "-q", "-l", std::to_string(kImage), "-f", kDumpFile, s.path}) != 0)
      return state.SkipWithError("nanddump failed");
  }
  unlink(kDumpFile);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

BENCHMARK(BM_BurnLibrary)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurnMtdUtils)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurnVerifiedMtdUtils)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurnUnverifiedLibrary)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLibrary)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMtdUtils)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
