// Cost of one log line stored in the memory log windows (the public log and
// one module window), against two floors: formatting the same line with
// snprintf and copying it into a buffer, and the same plus the system calls
// a line must make by its protocol: each window's cross-process semaphore is
// a file lock taken and given back (four flock calls for two windows).
//
// Runs on the simulated board (links bsp_sim): the windows are memfd-backed
// UIO windows, the semaphores take real file locks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bsp/log.h"
#include "bsp/logwin.h"
#include "bsp/os.h"
#include "sim/board.h"
#include "sim/uio.h"

namespace {

constexpr uint64_t kBase = 0x80000000ull;
constexpr u32 kCode = 0x2000004;  // module 0x020, level 4: stored, not printed

void BM_LogMsgToWindows(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) dc_log_msg(kCode, "bench line %d of %s\n", ++i, "flash");
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorSnprintfMemcpy(benchmark::State &state) {
  static thread_local char ring[1 << 16];
  size_t pos = 0;
  unsigned pid = static_cast<unsigned>(getpid()), tid = dc_gettid();
  int i = 0;
  for (auto _ : state) {
    char line[512];
    int n = snprintf(line, sizeof line, "[%s:%llX:%u:p%u:t%u]bench line %d of %s\n", "2024-03-05,14:07:09",
                     0ull, 0u, pid, tid, ++i, "flash");
    size_t len = static_cast<size_t>(n);
    if (pos + len > sizeof ring) pos = 0;
    memcpy(ring + pos, line, len);
    pos += len;
    benchmark::DoNotOptimize(ring);
  }
  state.SetItemsProcessed(state.iterations());
}

// The protocol floor: the line formatted once, copied into two rings, each
// copy between a LOCK_EX and a LOCK_UN on its own lock file.
void BM_FloorSnprintfMemcpyFourFlocks(benchmark::State &state) {
  static thread_local char ring[2][1 << 16];
  static thread_local size_t pos[2];
  char path[2][64];
  int fd[2];
  for (int w = 0; w < 2; w++) {
    snprintf(path[w], sizeof path[w], "/tmp/bsp-bench-flock-%d-%d", static_cast<int>(getpid()), w);
    fd[w] = open(path[w], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  unsigned pid = static_cast<unsigned>(getpid()), tid = dc_gettid();
  int i = 0;
  for (auto _ : state) {
    char line[512];
    int n = snprintf(line, sizeof line, "[%s:%llX:%u:p%u:t%u]bench line %d of %s\n", "2024-03-05,14:07:09",
                     0ull, 0u, pid, tid, ++i, "flash");
    size_t len = static_cast<size_t>(n);
    for (int w = 0; w < 2; w++) {
      flock(fd[w], LOCK_EX);
      if (pos[w] + len > sizeof ring[w]) pos[w] = 0;
      memcpy(ring[w] + pos[w], line, len);
      pos[w] += len;
      flock(fd[w], LOCK_UN);
    }
    benchmark::DoNotOptimize(ring);
  }
  for (int w = 0; w < 2; w++) {
    close(fd[w]);
    unlink(path[w]);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FloorSnprintfMemcpy)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FloorSnprintfMemcpyFourFlocks)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_LogMsgToWindows)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  sim::Board board;
  sim::add_uio(board, "logmem", {{"logmem", kBase, 0x100000}});
  dc_log_module_cfg e{};
  e.module_id = 0x20;
  e.phys_addr = kBase + 0x80000;
  e.size = 0x40000;
  if (dc_log_init(kBase, 0x40000) != 0 || dc_log_config_module(&e, 1) != 0) {
    fprintf(stderr, "cannot attach the log windows\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
