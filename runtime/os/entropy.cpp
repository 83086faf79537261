// The library's own entropy source: timing jitter of memory walks over two
// buffers of about the L1 data-cache size, measured with the real-time clock,
// folded through SHA-256.
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "bsp/digest.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

namespace bsp::os {

namespace {

constexpr u32 kDefaultCacheSize = 131072;
constexpr u32 kDefaultLine = 128;
// A sample retries the walk while the second difference of the time stamps
// stays zero, at most this many times.
constexpr int kSampleTries = 99;
constexpr int kPoolBits = 64;
// A fill in which fewer of the 64 samples saw a non-zero second difference
// than this is taken as a clock without jitter (stuck or too coarse): its
// bits are the fixed fallback values and must not be handed out.
constexpr int kMinJitterSamples = 16;

// The cache-walk buffers: created once, kept for the life of the process.
struct Walk {
  u32 len = 0;   // L = L1 data-cache size + line size
  u32 line = 0;
  u8 *a = nullptr;
  u8 *b = nullptr;
};

std::mutex g_walk_mu;
std::atomic<bool> g_walk_ready{false};
Walk g_walk;
std::atomic<u32> g_sample_counter{0};
std::atomic<bool> g_first_read_done{false};

u32 create_walk() {
  std::lock_guard<std::mutex> g(g_walk_mu);
  if (g_walk_ready.load(std::memory_order_acquire)) return 0;
  u32 size = 0;
  if (dc_get_l1_dcache_size(&size) != 0) size = kDefaultCacheSize;
  u32 line = 0;
  if (dc_get_l1_dcache_line_size(&line) != 0) line = kDefaultLine;
  if (size > kDefaultCacheSize || line > kDefaultLine) return DC_CACHE_ERR_PARAM;
  u32 len = size + line;
  u8 *mem = static_cast<u8 *>(dc_malloc(2 * len, kLogFail));
  if (mem == nullptr) return DC_CACHE_ERR_PARAM;
  g_walk.len = len;
  g_walk.line = line;
  g_walk.a = mem;
  g_walk.b = mem + len;
  g_walk_ready.store(true, std::memory_order_release);
  return 0;
}

// Per-call state of the source.
struct Pool {
  u64 pool;
  u32 last_ns;
  u32 last_delta;
  u32 last_delta2;
};

// Reads one byte every line bytes over L bytes of one buffer; the values
// are discarded, the time the reads take is what counts.
void walk_memory(const Walk &w) {
  u32 n = g_sample_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const volatile u8 *buf = (n & 1u) != 0 ? w.a : w.b;
  for (u32 i = 0; i < w.len; i += w.line) (void)buf[i];
}

// One jitter sample: the sign bit of the second difference of the clock's
// nanosecond part across one memory walk. *jitter tells whether a non-zero
// difference was seen or the fallback 0 was returned.
u32 sample(Pool &p, const Walk &w, bool *jitter) {
  for (int i = 0; i < kSampleTries; ++i) {
    walk_memory(w);
    struct timespec ts = {};
    port::active().realtime(&ts);
    u32 now = static_cast<u32>(ts.tv_nsec);
    u32 delta = now - p.last_ns;
    if (p.last_ns > now) delta -= 1;
    u32 delta2 = delta - p.last_delta;
    p.last_ns = now;
    p.last_delta = delta;
    if (delta2 != 0) {
      p.last_delta2 = delta2;
      *jitter = true;
      return delta2 >> 31;
    }
    p.last_delta2 = 0;
  }
  *jitter = false;
  return 0;
}

// Collects 64 bits, hashes the pool's 8 bytes (little-endian) with SHA-256
// and folds the digest into the new pool by XOR of its four 64-bit words.
bool fill(Pool &p, const Walk &w) {
  bool jitter = false;
  (void)sample(p, w, &jitter);
  int seen = 0;
  for (int i = 0; i < kPoolBits; ++i) {
    u64 bit = sample(p, w, &jitter);
    if (jitter) ++seen;
    u64 v = p.pool ^ bit;
    p.pool = (v << 1) | (v >> 63);
  }
  u8 bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<u8>(p.pool >> (8 * i));
  u8 digest[DC_SHA256_DIGEST_LEN];
  sha256(digest, bytes, sizeof bytes);
  u64 folded = 0;
  for (int word = 0; word < 4; ++word) {
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<u64>(digest[word * 8 + i]) << (8 * i);
    folded ^= v;
  }
  p.pool = folded;
  memset_s(bytes, sizeof bytes, 0, sizeof bytes);
  memset_s(digest, sizeof digest, 0, sizeof digest);
  return seen >= kMinJitterSamples;
}

u8 pool_byte(const Pool &p, int i) { return static_cast<u8>(p.pool >> (8 * i)); }

}  // namespace

bool entropy_fill(u8 *out, size_t len) {
  if (cache_info_get(nullptr, nullptr, nullptr, nullptr) != 0) return false;
  const Walk &w = g_walk;
  Pool p = {};
  u8 prev = 0;
  bool ok = true;
  if (!g_first_read_done.load(std::memory_order_relaxed)) {
    // The priming fill of the first call only decides the previous byte.
    ok = fill(p, w);
    prev = pool_byte(p, 7);
    g_first_read_done.store(true, std::memory_order_relaxed);
  }
  size_t written = 0;
  int next = 8;
  while (ok && written < len) {
    if (next == 8) {
      if (!fill(p, w)) {
        ok = false;
        break;
      }
      next = 0;
    }
    u8 b = pool_byte(p, next++);
    if (b == prev) continue;
    out[written++] = b;
    prev = b;
  }
  p.pool = 0;
  if (!ok) {
    // Never leave predictable bytes behind as if they were entropy.
    if (written > 0) memset(out, 0, written);
    dc_log_msg(kLogFail, "entropy source shows no clock jitter\n");
  }
  return ok;
}

}  // namespace bsp::os

extern "C" {

BSP_API u32 cache_info_get(u32 *walk_len, u32 *line, void **buf_a, void **buf_b) {
  bsp::NoCancel nc;
  using namespace bsp::os;
  if (!g_walk_ready.load(std::memory_order_acquire)) {
    u32 r = create_walk();
    if (r != 0) return r;
  }
  if (walk_len != nullptr && line != nullptr && buf_a != nullptr && buf_b != nullptr) {
    *walk_len = g_walk.len;
    *line = g_walk.line;
    *buf_a = g_walk.a;
    *buf_b = g_walk.b;
  }
  return 0;
}

BSP_API void dc_entropy_read(u8 *out, i32 len) {
  bsp::NoCancel nc;
  if (out == nullptr || len < 1) return;
  (void)bsp::os::entropy_fill(out, static_cast<size_t>(len));
}

BSP_API u32 entropy_get(u8 *out, u32 len) {
  bsp::NoCancel nc;
  if (out == nullptr) return DC_CACHE_ERR_PARAM;
  if (cache_info_get(nullptr, nullptr, nullptr, nullptr) != 0) return DC_CACHE_ERR_PARAM;
  // dc_entropy_read takes a signed length; a longer request is refused
  // rather than silently left unwritten.
  if (len > static_cast<u32>(INT32_MAX)) return DC_CACHE_ERR_PARAM;
  if (len == 0) return 0;
  return bsp::os::entropy_fill(out, len) ? 0u : DC_CACHE_ERR_PARAM;
}

}  // extern "C"
