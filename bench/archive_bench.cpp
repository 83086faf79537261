// A full log archive of 4 MiB of windows and memory areas (public log,
// one module window, two reserved areas of 1 MiB each) against `tar -czf`
// of the same files run from the shell, both in this run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bsp/log.h"
#include "bsp/logsave.h"
#include "bsp/logwin.h"
#include "sim/board.h"
#include "sim/uio.h"

namespace {

constexpr uint64_t kBase = 0x80000000ull;
constexpr u32 kMiB = 0x100000;

sim::Board *g_board;
std::shared_ptr<sim::UioDevice> g_mem;

// Log-like text: lines that differ in their numbers, as real logs do.
void fill_text(uint8_t *p, size_t n, unsigned seed) {
  size_t off = 0;
  unsigned i = seed;
  while (off < n) {
    char line[128];
    int k = snprintf(line, sizeof line, "[2026-12-24,13:%02u:%02u:%llX:0:p%u:t%u]flash 0x%08X block %u ok\n",
                     i % 60, (i * 7) % 60, static_cast<unsigned long long>(i) * 977, 1000 + i % 13, 2000 + i % 7,
                     i * 2654435761u, i % 512);
    size_t len = static_cast<size_t>(k);
    if (len > n - off) len = n - off;
    memcpy(p + off, line, len);
    off += len;
    i++;
  }
}

// Refills the windows and areas (the archive clears the areas it saved).
void refill() {
  uint8_t *w = g_mem->window(0);
  for (int k = 0; k < 2; k++) {
    uint8_t *win = w + k * kMiB;
    u32 hdr[3] = {0xFFFFFFFFu, kMiB - 12, kMiB - 12};
    fill_text(win + 12, kMiB - 12, 11 + k);
    hdr[1] = kMiB - 13;
    memcpy(win, hdr, 12);
  }
  fill_text(w + 2 * kMiB, kMiB, 101);
  fill_text(w + 3 * kMiB, kMiB, 202);
}

void BM_FullArchive(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    if (dc_log_save_to_file("/tmp/out/a.TGZ") != 0) state.SkipWithError("archive failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * kMiB);
}

void BM_ReferenceShellTar(benchmark::State &state) {
  // The same files, as the archive stages them.
  std::string dir = g_board->host_path("/tmp/ref");
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "' && tar -xzf '" +
                    g_board->host_path("/tmp/out/a.TGZ") + "' -C '" + dir + "'";
  refill();
  if (dc_log_save_to_file("/tmp/out/a.TGZ") != 0 || system(cmd.c_str()) != 0) {
    state.SkipWithError("reference files not made");
    return;
  }
  std::string tar = "tar -C '" + dir + "' -czf '" + g_board->host_path("/tmp/out/ref.tgz") + "' BOXTEMP";
  for (auto _ : state) {
    if (system(tar.c_str()) != 0) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * kMiB);
}

BENCHMARK(BM_ReferenceShellTar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  sim::Board board;
  g_board = &board;
  g_mem = sim::add_uio(board, "logmem", {{"logmem", kBase, 4 * kMiB}});
  refill();
  board.dir("/tmp/out");
  g_ulCbbLogLevel = 0;
  if (dc_log_init(kBase, kMiB) != 0) return 1;
  dc_log_module_cfg e{};
  e.module_id = 0x20;
  e.phys_addr = kBase + kMiB;
  e.size = kMiB;
  if (dc_log_config_module(&e, 1) != 0) return 1;
  dc_log_mem_area areas[2] = {};
  areas[0].addr = kBase + 2 * kMiB;
  areas[0].dwLength = kMiB;
  strcpy(areas[0].name, "UBOOT");
  areas[1].addr = kBase + 3 * kMiB;
  areas[1].dwLength = kMiB;
  strcpy(areas[1].name, "DDRLOG");
  if (dc_log_config_phy_mem_area(areas, 2) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
