// dc_crc32 against zlib's crc32, and each back-end on its own.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "bench/bench_util.h"

#include <bsp/util.h>

#include "runtime/util/crc32_impl.h"

namespace {

using bench::buffer;

void BM_dc_crc32(benchmark::State &state) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(dc_crc32(0, data.data(), static_cast<u32>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_zlib_crc32(benchmark::State &state) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_backend(benchmark::State &state, const bsp::crc32::Crc32Backend *be) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(be->update(0xFFFFFFFFu, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#define SIZES Arg(64)->Arg(4096)->Arg(1 << 20)
BENCHMARK(BM_dc_crc32)->SIZES;
BENCHMARK(BM_zlib_crc32)->SIZES;

const int kRegistered = [] {
  for (const auto &be : bsp::crc32::crc32_backends()) {
    if (!be.available()) continue;
    benchmark::RegisterBenchmark((std::string("BM_crc32_backend/") + be.name).c_str(), BM_backend,
                                 &be)
        ->SIZES;
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
