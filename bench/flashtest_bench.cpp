// The flash test engine on the simulated NOR flash against the floor of
// the same work done once with plain system calls, in the same run.
//
// BM_FlashTest: dc_flash_test with the default algorithm set ("0x55" and
// "0xaa") over the whole chip (64 blocks of 64 KiB, groups of 16 blocks,
// random content), progress output going nowhere. BM_FloorReadEraseProgram:
// every block read, erased (MEMERASE) and programmed once with
// pread/ioctl/pwrite on a descriptor opened once. Compare the times per
// iteration: the engine reads each block ten times, erases and programs it
// three times and checks the content before and after, so the ratio is the
// price of keeping the content.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "bsp/flash.h"
#include "bsp/flashtest.h"
#include "port/port.h"
#include "sim/board.h"
#include "sim/mtd.h"

namespace {

constexpr u32 kBlock = 64 * 1024;
constexpr u32 kBlocks = 64;

struct Rig {
  sim::Board board;
  sim::Mtd mtd{board};
  std::shared_ptr<sim::MtdChip> nor;
  Rig() {
    nor = sim::MtdChip::create(sim::MtdGeometry::nor(u64(kBlocks) * kBlock, kBlock));
    // Random content (a periodic pattern would make the address lines
    // look aliased, and every address-bus probe would write).
    std::vector<u8> content(u64(kBlocks) * kBlock);
    u32 x = 12345;
    for (auto &v : content) v = static_cast<u8>((x = x * 1103515245u + 12345u) >> 16);
    nor->fill(0, content.data(), content.size());
    mtd.add(nor);
    dc_flash_mtd_param p{};
    p.count = 1;
    p.path[0] = "/dev/mtd0";
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), &p};
    if (dc_new_flash(0, &d) != 0) abort();
  }
};

Rig &rig() {
  static Rig *r = new Rig();
  return *r;
}

void BM_FlashTest(benchmark::State &state) {
  rig();
  dc_flash_test_handle *h = nullptr;
  if (dc_flash_test_create(0, &h) != 0) {
    state.SkipWithError("create failed");
    return;
  }
  dc_flash_test_config_block_num_per_group(h, 16);
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  for (auto _ : state) {
    dc_flash_test_result res;
    if (dc_flash_test(h, &res) != 0) state.SkipWithError("flash test failed");
  }
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
  dc_flash_test_delete(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * kBlock);
}

void BM_FloorReadEraseProgram(benchmark::State &state) {
  rig();
  std::vector<u8> buf(kBlock);
  bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDWR));
  for (auto _ : state) {
    for (u32 b = 0; b < kBlocks; b++) {
      const off_t at = off_t(b) * kBlock;
      if (bsp::port::pread(fd.get(), buf.data(), kBlock, at) != ssize_t(kBlock)) state.SkipWithError("read");
      erase_info_user e{static_cast<__u32>(at), kBlock};
      if (bsp::port::ioctl(fd.get(), MEMERASE, &e) != 0) state.SkipWithError("erase");
      if (bsp::port::pwrite(fd.get(), buf.data(), kBlock, at) != ssize_t(kBlock)) state.SkipWithError("program");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * kBlock);
}

// A second reference: every block read and written (erase, program,
// verify) once through the flash device API. The ratio of BM_FlashTest to
// it is the engine's own cost; the ratio of this one to the plain system
// calls is the flash layer's (each of its requests opens the device node).
void BM_ApiReadWriteOnce(benchmark::State &state) {
  rig();
  std::vector<u8> buf(kBlock);
  for (auto _ : state) {
    for (u32 b = 0; b < kBlocks; b++) {
      if (dc_flash_read(0, b * kBlock, kBlock, buf.data()) != 0) state.SkipWithError("read");
      if (dc_flash_write(0, b * kBlock, kBlock, buf.data()) != 0) state.SkipWithError("write");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * kBlock);
}

BENCHMARK(BM_FlashTest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiReadWriteOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorReadEraseProgram)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
