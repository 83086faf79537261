// sha256 and kemo_PBKDF2_SHA256 against OpenSSL, and each compression
// back-end on its own.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"

#include <bsp/digest.h>

#include "security/digest/sha256_impl.h"

namespace {

using bench::buffer;

// Measures the library's SHA-256 and PBKDF2 beside OpenSSL's on equal inputs. The hash benchmarks
// take the message length from range(0), fill the buffer before timing starts and report bytes,
// while the PBKDF2 pair shares password, salt and iteration count and reports iterations.
// Compression back-ends are registered at start-up, because which of them can run depends on the
// machine. DoNotOptimize and ClobberMemory keep the compiler from dropping results that nothing
// reads.
void BM_sha256(benchmark::State &state) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  u8 out[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha256(out, data.data(), static_cast<i64>(data.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_openssl_SHA256(benchmark::State &state) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  u8 out[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(SHA256(data.data(), data.size(), out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The context is begun afresh for each message, so the cost of begin and end is part of every
// iteration and weighs most at 64 bytes.
void BM_sha256_incremental(benchmark::State &state) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  u8 out[32];
  for (auto _ : state) {
    dc_sha256_ctx ctx;
    dc_Sha256Begin(&ctx);
    dc_Sha256Hash(data.data(), static_cast<u32>(data.size()), &ctx);
    dc_Sha256End(out, sizeof out, &ctx);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Feeds whole 64-byte blocks without padding, 16 of them for 1024 bytes. Sizes must be multiples
// of 64, or the reported bytes would exceed those hashed. The state carries over from one
// iteration to the next.
void BM_compress_backend(benchmark::State &state, const bsp::digest::Sha256Backend *be) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  uint32_t st[8];
  std::memcpy(st, bsp::digest::kSha256Init, sizeof st);
  for (auto _ : state) {
    be->compress(st, data.data(), data.size() / 64);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr u64 kIterations = 1000;
const std::string kPassword = "correct horse battery staple";
const u8 kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The 32-byte output is exactly one SHA-256 digest, so PBKDF2 derives a single block; 33 bytes
// would need two and double the work.
void BM_kemo_PBKDF2_SHA256(benchmark::State &state) {
  u8 out[32];
  for (auto _ : state) {
    kemo_PBKDF2_SHA256(reinterpret_cast<const u8 *>(kPassword.data()), kPassword.size(), kSalt,
                       sizeof kSalt, kIterations, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kIterations);
}

void BM_openssl_PKCS5_PBKDF2_HMAC(benchmark::State &state) {
  u8 out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()), kSalt, sizeof kSalt,
                      static_cast<int>(kIterations), EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kIterations);
}

// Starts without an arrow because each use supplies it after the closing bracket.
#define SIZES Arg(64)->Arg(1024)->Arg(16384)
BENCHMARK(BM_sha256)->SIZES;
BENCHMARK(BM_openssl_SHA256)->SIZES;
BENCHMARK(BM_sha256_incremental)->SIZES;
BENCHMARK(BM_kemo_PBKDF2_SHA256);
BENCHMARK(BM_openssl_PKCS5_PBKDF2_HMAC);

// The variable exists to run the lambda during static initialisation, before main starts the
// benchmarks.
const int kRegistered = [] {
  for (const auto &be : bsp::digest::sha256_backends()) {
    if (!be.available()) continue;
    // The address of be is kept until the benchmark runs, so the back-end list must outlive this
    // loop.
    benchmark::RegisterBenchmark((std::string("BM_sha256_compress/") + be.name).c_str(),
                                 BM_compress_backend, &be)
        ->Arg(1024)
        ->Arg(16384);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
