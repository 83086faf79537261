// Parameter store: an item taken and put back without saving (shared image
// and the cross-process semaphore) against the floor of a System V
// semaphore round trip, and a save against two floors on the simulated MTD
// flash: the raw one, erasing the blocks that hold the two areas and
// programming both records with plain requests on one descriptor (what a
// save must do at least), and the library's own flash functions doing the
// same.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/sem.h>

#include <vector>

#include "bench/bench_util.h"
#include "bsp/flash.h"
#include "bsp/params.h"
#include "port/port.h"
#include "sim/board.h"
#include "sim/mtd.h"

namespace {

constexpr u32 kLen = 0x400;
constexpr u32 kMain = 0x10000;
constexpr u32 kBak = 0x20000;
const u32 kHead[4] = {0, 1, 0, 0x42454E43u};
const u32 kCount = 0;
const dc_flash_para_item kItems[] = {{0, 0, 16, kHead}, {1, 16, 4, &kCount}};

dc_flash_para *g_store = nullptr;

void BM_ParamGetPut(benchmark::State &state) {
  for (auto _ : state) {
    auto *v = static_cast<u32 *>(dc_flash_para_get_item(g_store, 1));
    ++*v;
    dc_flash_para_put_item(g_store, 0);
  }
  state.SetItemsProcessed(state.iterations());
}

// range(0): 1 with SEM_UNDO (released by the kernel if the holder dies, as
// the store's file lock is), 0 without.
void BM_FloorSysvSemRoundTrip(benchmark::State &state) {
  int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  semctl(id, 0, SETVAL, 1);
  short flg = state.range(0) ? SEM_UNDO : 0;
  struct sembuf down = {0, -1, flg}, up = {0, 1, flg};
  u32 value = 0;
  for (auto _ : state) {
    semop(id, &down, 1);
    benchmark::DoNotOptimize(++value);
    semop(id, &up, 1);
  }
  semctl(id, 0, IPC_RMID);
  state.SetItemsProcessed(state.iterations());
}

void BM_ParamSave(benchmark::State &state) {
  for (auto _ : state) {
    auto *v = static_cast<u32 *>(dc_flash_para_get_item(g_store, 1));
    ++*v;
    if (dc_flash_para_put_item(g_store, 1) != 0) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLen * 2);
}

void BM_FloorEraseProgramBothAreas(benchmark::State &state) {
  std::vector<u8> image = bench::buffer(kLen);
  for (auto _ : state) {
    for (u32 a : {kMain, kBak}) {
      if (dc_flash_erase(0, a, kLen) != 0 || dc_flash_write(0, a, kLen, image.data()) != 0) {
        state.SkipWithError("flash failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLen * 2);
}

// Raw floor: one open, the erase of each area's 64 KiB block, one positioned
// write of each record, close; the same requests the flash driver sends.
void BM_FloorRawEraseProgramBothBlocks(benchmark::State &state) {
  std::vector<u8> image = bench::buffer(kLen);
  for (auto _ : state) {
    int fd = bsp::port::open("/dev/mtd0", O_RDWR | O_CLOEXEC);
    for (u32 a : {kMain, kBak}) {
      erase_info_user e = {a, 0x10000};
      if (bsp::port::ioctl(fd, MEMERASE, reinterpret_cast<unsigned long>(&e)) != 0 ||
          bsp::port::pwrite(fd, image.data(), kLen, a) != static_cast<ssize_t>(kLen))
        state.SkipWithError("raw flash request failed");
    }
    bsp::port::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLen * 2);
}

BENCHMARK(BM_FloorSysvSemRoundTrip)->Arg(1)->Arg(0);
BENCHMARK(BM_FloorRawEraseProgramBothBlocks);
BENCHMARK(BM_ParamGetPut);
BENCHMARK(BM_FloorEraseProgramBothAreas);
BENCHMARK(BM_ParamSave);

}  // namespace

int main(int argc, char **argv) {
  sim::Board board;
  sim::Mtd mtd(board);
  mtd.add(sim::MtdChip::create(sim::MtdGeometry::nor(1 << 20, 0x10000)));
  const char *paths[] = {"/dev/mtd0"};
  dc_flash_mtd_param p{};
  p.count = 1;
  p.path[0] = paths[0];
  dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), &p};
  if (dc_new_flash(0, &d) != 0) return 1;
  dc_flash_para_info info = {dc_flash_read, dc_flash_write, dc_flash_erase, kMain, 0, kBak, 0, kLen};
  g_store = dc_new_flash_para(&info);
  if (g_store == nullptr || dc_flash_para_init_item(g_store, kItems, 2) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dc_delete_flash_para(g_store);
  dc_delete_flash(0);
  return 0;
}
