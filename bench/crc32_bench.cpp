// dc_crc32 against ISA-L's crc32_gzip_refl (when the benchmark is built with
// it) and zlib's crc32 at the same sizes in the same run, then each back-end
// this processor can run on its own. Run it pinned to one core
// (taskset -c N bench_crc32) so the figures compare like with like.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"

#include <bsp/util.h>

#include "runtime/util/crc32_impl.h"

#ifdef BSP_BENCH_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace {

using bench::buffer;

// Buffers start 64 bytes into a larger block so every peer sees the same
// alignment.
template <typename Fn>
void run(benchmark::State &state, Fn fn) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto block = buffer(n + 64);
  const u8 *data = block.data() + 64 - (reinterpret_cast<uintptr_t>(block.data()) & 63u);
  for (auto _ : state) benchmark::DoNotOptimize(fn(data, n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same, each call starting from the previous result, so calls cannot
// overlap: the time of one call from start to result.
template <typename Fn>
void run_chained(benchmark::State &state, Fn fn) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto block = buffer(n + 64);
  const u8 *data = block.data() + 64 - (reinterpret_cast<uintptr_t>(block.data()) & 63u);
  u32 crc = 0;
  for (auto _ : state) {
    crc = fn(crc, data, n);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_dc_crc32_chained(benchmark::State &state) {
  run_chained(state, [](u32 c, const u8 *p, size_t n) { return dc_crc32(c, p, static_cast<u32>(n)); });
}

#ifdef BSP_BENCH_HAVE_ISAL
void BM_isal_crc32_gzip_refl_chained(benchmark::State &state) {
  run_chained(state, [](u32 c, const u8 *p, size_t n) { return crc32_gzip_refl(c, p, n); });
}
#endif

void BM_dc_crc32(benchmark::State &state) {
  run(state, [](const u8 *p, size_t n) { return dc_crc32(0, p, static_cast<u32>(n)); });
}

#ifdef BSP_BENCH_HAVE_ISAL
void BM_isal_crc32_gzip_refl(benchmark::State &state) {
  run(state, [](const u8 *p, size_t n) { return crc32_gzip_refl(0, p, n); });
}
#endif

void BM_zlib_crc32(benchmark::State &state) {
  run(state, [](const u8 *p, size_t n) { return crc32(0, p, static_cast<uInt>(n)); });
}

void BM_backend(benchmark::State &state, const bsp::crc32::Crc32Backend *be) {
  run(state, [be](const u8 *p, size_t n) { return be->update(0xFFFFFFFFu, p, n); });
}

// 64 B to 1 MiB: the powers of two and lengths between them that are not
// multiples of 16 or 64 (the tail and lane-width choices are taken there).
void sizes(benchmark::internal::Benchmark *b) {
  for (int n : {64, 100, 128, 200, 256, 300, 384, 448, 512, 600, 777, 1024, 1500, 2048, 4096, 9000,
                16384, 65536, 262144, 1 << 20})
    b->Arg(n);
}
void chained_sizes(benchmark::internal::Benchmark *b) {
  for (int n : {64, 256, 300, 512, 1500, 4096}) b->Arg(n);
}
BENCHMARK(BM_dc_crc32)->Apply(sizes);
#ifdef BSP_BENCH_HAVE_ISAL
BENCHMARK(BM_isal_crc32_gzip_refl)->Apply(sizes);
#endif
BENCHMARK(BM_zlib_crc32)->Apply(sizes);
BENCHMARK(BM_dc_crc32_chained)->Apply(chained_sizes);
#ifdef BSP_BENCH_HAVE_ISAL
BENCHMARK(BM_isal_crc32_gzip_refl_chained)->Apply(chained_sizes);
#endif

const int kRegistered = [] {
  for (const auto &be : bsp::crc32::crc32_backends()) {
    if (!be.available()) continue;
    benchmark::RegisterBenchmark((std::string("BM_crc32_backend/") + be.name).c_str(), BM_backend,
                                 &be)
        ->Apply(sizes);
  }
  return 0;
}();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("dc_crc32 back-end", bsp::crc32::crc32_chosen_backend());
#ifndef BSP_BENCH_HAVE_ISAL
  std::fprintf(stderr, "ISA-L not found at build time: its crc32_gzip_refl is not measured\n");
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
