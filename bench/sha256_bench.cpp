// sha256 and kemo_PBKDF2_SHA256 against OpenSSL, and each compression
// back-end on its own.
//
// The reference of a digest is OpenSSL's low-level SHA256_Init/Update/Final
// (the one-shot SHA256() of OpenSSL 3 looks the algorithm up on every call,
// which is not the cost of hashing). Sizes run from 0 bytes to 16 KiB,
// including lengths that are not multiples of the 64-byte block (the
// padding adds one or two blocks). The reference of PBKDF2 is the floor of
// its algorithm: two single-block compressions per iteration (the inner and
// outer hash of HMAC over a 32-byte digest), measured with the fastest
// compression back-end.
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

void BM_sha256(benchmark::State &state) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  u8 out[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha256(out, data.data(), static_cast<i64>(data.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// OpenSSL's low-level interface is deprecated in OpenSSL 3 but still the
// plain hash without the algorithm lookup.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_openssl_SHA256_Init_Update_Final(benchmark::State &state) {
  const auto data = buffer(static_cast<size_t>(state.range(0)));
  u8 out[32];
  for (auto _ : state) {
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, data.data(), data.size());
    SHA256_Final(out, &c);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
#pragma GCC diagnostic pop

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

// Two single-block compressions per PBKDF2 iteration: the floor of
// kemo_PBKDF2_SHA256 with the fastest back-end available.
void BM_pbkdf2_floor_two_compressions(benchmark::State &state) {
  const bsp::digest::Sha256Backend *best = nullptr;
  for (const auto &be : bsp::digest::sha256_backends())
    if (be.available()) best = &be;  // listed from the portable to the fastest
  const auto block = buffer(64);
  uint32_t st[8];
  std::memcpy(st, bsp::digest::kSha256Init, sizeof st);
  for (auto _ : state) {
    for (u64 i = 0; i < kIterations; i++) {
      best->compress(st, block.data(), 1);
      best->compress(st, block.data(), 1);
    }
    benchmark::DoNotOptimize(st);
  }
  state.SetLabel(best->name);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kIterations);
}

// 0 B to 16 KiB, with lengths around the block and padding boundaries.
void sizes(benchmark::internal::Benchmark *b) {
  for (int n : {0, 1, 31, 55, 56, 63, 64, 65, 100, 119, 128, 200, 256, 500, 1000, 1024, 1500, 4096, 10000, 16384})
    b->Arg(n);
}
BENCHMARK(BM_sha256)->Apply(sizes);
BENCHMARK(BM_openssl_SHA256_Init_Update_Final)->Apply(sizes);
BENCHMARK(BM_openssl_SHA256)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_sha256_incremental)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_kemo_PBKDF2_SHA256);
BENCHMARK(BM_pbkdf2_floor_two_compressions);
BENCHMARK(BM_openssl_PKCS5_PBKDF2_HMAC);

const int kRegistered = [] {
  for (const auto &be : bsp::digest::sha256_backends()) {
    if (!be.available()) continue;
    benchmark::RegisterBenchmark((std::string("BM_sha256_compress/") + be.name).c_str(),
                                 BM_compress_backend, &be)
        ->Arg(64)
        ->Arg(1024)
        ->Arg(16384);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
