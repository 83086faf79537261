// Lines per second of the log call: printed to /dev/null, and below the
// console threshold (formatted and handed to the windows, not printed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "bsp/log.h"

namespace {

struct StdoutToDevNull {
  StdoutToDevNull() {
    fflush(stdout);
    saved = dup(1);
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutToDevNull() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

void BM_LogPrintedToDevNull(benchmark::State &state) {
  StdoutToDevNull redirect;
  u32 n = 0;
  for (auto _ : state) dc_log_msg(0x100001, "flash slot %u erase failed: %d\n", n++, -5);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintedToDevNull);

void BM_LogBelowThreshold(benchmark::State &state) {
  u32 n = 0;
  for (auto _ : state) dc_log_msg(0x100004, "flash slot %u erase failed: %d\n", n++, -5);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogBelowThreshold);

}  // namespace

BENCHMARK_MAIN();
