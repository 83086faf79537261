// The NAND test engine's whole run over a simulated partition of 1024 PEBs
// (128 KiB blocks, 2 KiB pages) against the floor of reading, erasing and
// writing every page once through the same simulated device, both measured
// in the same run. Reported: engine / floor time, and the mutating
// operations per PEB of each.
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bsp/nandt.h"
#include "port/port.h"
#include "sim/board.h"
#include "sim/mtd.h"

namespace {

// Runs the NAND test engine and a plain read, erase and write pass over the same simulated chip,
// and reports the engine's cost relative to that pass. A Rig owns the chip and a snapshot of its
// starting contents, and each iteration restores the snapshot before either run, so both begin
// with equal flash. The chip's operation counter is read before and after each run and only the
// difference is added up.
constexpr uint32_t kPebs = 1024, kPeb = 128 * 1024, kPage = 2048, kOob = 64;

int quiet(const char *, ...) { return 0; }

// board is declared before mtd because mtd is constructed from it; members are built in
// declaration order and destroyed in reverse.
struct Rig {
  sim::Board board;
  sim::Mtd mtd{board};
  std::shared_ptr<sim::MtdChip> chip;
  std::vector<uint8_t> data, oob;
  Rig() {
    chip = sim::MtdChip::create(sim::MtdGeometry::nand(uint64_t(kPebs) * kPeb, kPeb, kPage, kOob), {{"bench", 0, 0, false}});
    mtd.add(chip);
    // A third of the PEBs hold user data.
    std::vector<u8> user = bench::buffer(kPeb);
    for (uint32_t p = 0; p < kPebs; p += 3) {
      // The first byte carries the low eight bits of the PEB number, so PEB 258 is marked 2.
      user[0] = static_cast<u8>(p);
      chip->fill(uint64_t(p) * kPeb, user.data(), user.size());
    }
    // The snapshot takes 128 MiB of data and 4 MiB of OOB: 65536 pages of 64 bytes.
    data.assign(chip->data(), chip->data() + chip->geometry().size);
    oob.assign(chip->oob(0), chip->oob(0) + chip->pages() * kOob);
  }
  void reset() {
    memcpy(chip->data(), data.data(), data.size());
    memcpy(chip->oob(0), oob.data(), oob.size());
  }
};

// Each PEB costs 64 page reads, one erase and 64 page writes. All reads share one buffer, so the
// writes repeat the last page read; the pass measures traffic and does not preserve data.
double floor_pass(Rig &rig) {
  auto t0 = std::chrono::steady_clock::now();
  bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDWR));
  std::vector<uint8_t> page(kPage);
  for (uint32_t p = 0; p < kPebs; p++) {
    for (uint32_t i = 0; i < kPeb / kPage; i++)
      bsp::port::pread(fd.get(), page.data(), kPage, off_t(p) * kPeb + off_t(i) * kPage);
    erase_info_user64 e{uint64_t(p) * kPeb, kPeb};
    bsp::port::ioctl(fd.get(), MEMERASE64, &e);
    for (uint32_t i = 0; i < kPeb / kPage; i++)
      bsp::port::pwrite(fd.get(), page.data(), kPage, off_t(p) * kPeb + off_t(i) * kPage);
  }
  (void)rig;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_NandtProcessVsFloor(benchmark::State &state) {
  static Rig rig;
  nandt_log_func_register(quiet, quiet, nullptr);
  nandt_config c{};
  c.flags = NANDT_FLAG_TEST | NANDT_FLAG_MARCH_DIAGONAL;
  c.oob_avail_start_page = 1;
  c.oob_avail_step_offset = 2;
  c.oob_avail_step_size = 4;
  c.oob_avail_steps = 4;
  double engine = 0, floor = 0;
  uint64_t engine_ops = 0, floor_ops = 0;
  int rc = 0;
  for (auto _ : state) {
    rig.reset();
    // Read after the reset, so restoring the snapshot cannot enter the count.
    uint64_t o0 = rig.chip->mutating_ops();
    auto t0 = std::chrono::steady_clock::now();
    nandt_result res;
    rc = nandt_mtd_dev_process("bench", &c, &res);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    engine += t;
    engine_ops += rig.chip->mutating_ops() - o0;
    rig.reset();
    o0 = rig.chip->mutating_ops();
    floor += floor_pass(rig);
    floor_ops += rig.chip->mutating_ops() - o0;
    // Only the engine's time is reported as the iteration time; the resets and the floor pass stay
    // out of it.
    state.SetIterationTime(t);
  }
  if (rc != 0) state.SkipWithError("the test process failed");
  double n = static_cast<double>(state.iterations());
  // Both sums cover the same iterations, so their number cancels out here, while the counters
  // below divide by it.
  state.counters["ratio_vs_floor"] = engine / floor;
  state.counters["engine_ops_per_peb"] = engine_ops / n / kPebs;
  state.counters["floor_ops_per_peb"] = floor_ops / n / kPebs;
  state.counters["floor_s"] = floor / n;
}
BENCHMARK(BM_NandtProcessVsFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
