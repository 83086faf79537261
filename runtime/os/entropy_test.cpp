/*
 * Checks the jitter entropy source and its cache-walk buffers on a simulated board. A test
 * describes an L1 data cache first, because the first successful cache_info_get fixes the buffers
 * and entropy_get fails without them. Some tests read the real clock, while the exact one feeds
 * identically seeded clocks to the source and to a reference model. Their bytes agree only while
 * both take the same number of readings, so a change in sampling must be repeated in the model.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bsp/digest.h"
#include "bsp/os.h"
#include "runtime/os/os_test_util.h"
#include "sim/board.h"

namespace {

constexpr u32 kWalkLen = 32768 + 64;

// Creates the walk buffers from a 32K / 64-byte L1 data cache.
void create_walk(sim::Board &b) {
  b.l1_dcache("32K", "64");
  ASSERT_EQ(cache_info_get(nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST(OsEntropy, WalkBuffersAreOneAllocationOfTwoHalves) {
  sim::Board b;
  b.l1_dcache("32K", "64");
  u32 len = 0, line = 0;
  void *a = nullptr, *bb = nullptr;
  ASSERT_EQ(cache_info_get(&len, &line, &a, &bb), 0u);
  EXPECT_EQ(len, kWalkLen);
  EXPECT_EQ(line, 64u);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<u8 *>(bb), static_cast<u8 *>(a) + kWalkLen);
  // Later calls return the same buffers even when sysfs changes.
  b.l1_dcache("16K", "32");
  u32 len2 = 0, line2 = 0;
  void *a2 = nullptr, *b2 = nullptr;
  ASSERT_EQ(cache_info_get(&len2, &line2, &a2, &b2), 0u);
  EXPECT_EQ(len2, len);
  EXPECT_EQ(a2, a);
  // With a NULL pointer nothing is returned.
  u32 untouched = 99;
  EXPECT_EQ(cache_info_get(&untouched, nullptr, &a2, &b2), 0u);
  EXPECT_EQ(untouched, 99u);
}

TEST(OsEntropy, OversizedCacheIsRefusedAndCreationIsRetried) {
  sim::Board b;
  u32 len = 0, line = 0;
  void *a = nullptr, *bb = nullptr;
  b.l1_dcache("256K", "64");
  EXPECT_EQ(cache_info_get(&len, &line, &a, &bb), 0xFFFFFFFFu);
  u8 out[4];
  // Without walk buffers the source itself fails, and the refusal is not remembered: the 128K
  // cache below succeeds.
  EXPECT_EQ(entropy_get(out, sizeof out), 0xFFFFFFFFu);
  b.l1_dcache("32K", "256");
  EXPECT_EQ(cache_info_get(&len, &line, &a, &bb), 0xFFFFFFFFu);
  b.l1_dcache("128K", "128");
  EXPECT_EQ(cache_info_get(&len, &line, &a, &bb), 0u);
  EXPECT_EQ(len, 131072u + 128u);
  EXPECT_EQ(line, 128u);
}

TEST(OsEntropy, FirstUseFromManyThreadsCreatesOneSetOfBuffers) {
  sim::Board b;
  b.l1_dcache("32K", "64");
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<void *> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Spinning until all eight threads have arrived makes their first calls overlap, so a race
      // in creation would show as differing pointers in seen.
      while (ready.load() < kThreads) {
      }
      u32 len = 0, line = 0;
      void *a = nullptr, *bb = nullptr;
      EXPECT_EQ(cache_info_get(&len, &line, &a, &bb), 0u);
      seen[i] = a;
    });
  }
  for (auto &t : threads) t.join();
  for (int i = 1; i < kThreads; i++) EXPECT_EQ(seen[i], seen[0]) << i;
}

TEST(OsEntropy, NoEqualNeighboursAndLaterCallsNeverStartWithZero) {
  sim::Board b;
  create_walk(b);
  std::vector<u8> all;
  for (int call = 0; call < 200; call++) {
    u8 out[16];
    memset(out, 0, sizeof out);
    dc_entropy_read(out, sizeof out);
    for (size_t i = 1; i < sizeof out; i++) ASSERT_NE(out[i], out[i - 1]) << call << ":" << i;
    // The first read may start with zero because its first byte is compared with a leftover pool
    // byte; later reads compare theirs with 0.
    if (call > 0) {
      ASSERT_NE(out[0], 0) << call;
    }
    all.insert(all.end(), out, out + sizeof out);
  }
  // Not a constant stream: most byte values turn up in 3200 bytes.
  bool value_seen[256] = {};
  for (u8 v : all) value_seen[v] = true;
  int distinct = 0;
  for (bool s : value_seen) distinct += s;
  EXPECT_GT(distinct, 200);
}

TEST(OsEntropy, ArgumentsAndLengths) {
  sim::Board b;
  create_walk(b);
  u8 out[8];
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(entropy_get(nullptr, 4), 0xFFFFFFFFu);
  EXPECT_EQ(entropy_get(out, 0), 0u);
  // Longer than dc_entropy_read can express: refused, nothing written.
  EXPECT_EQ(entropy_get(out, 0x80000000u), 0xFFFFFFFFu);
  EXPECT_EQ(entropy_get(out, 0xFFFFFFFFu), 0xFFFFFFFFu);
  dc_entropy_read(nullptr, 8);
  dc_entropy_read(out, 0);
  dc_entropy_read(out, -3);
  for (u8 v : out) EXPECT_EQ(v, 0xEE);
  EXPECT_EQ(entropy_get(out, 5), 0u);
  EXPECT_EQ(out[5], 0xEE);
  for (int i = 1; i < 5; i++) EXPECT_NE(out[i], out[i - 1]);
}

// A clock whose nanosecond part advances by a pseudo-random step of 500 to
// 1499 ns per reading.
struct JitterClock {
  u32 x = 12345;
  u64 ns = 5000000000ull;
  u32 next() {
    x = x * 1103515245u + 12345u;
    // First step: x becomes 3554416254, x >> 16 is 54236, so ns grows by 500 + 236 = 736.
    ns += 500 + (x >> 16) % 1000;
    return static_cast<u32>(ns % 1000000000ull);
  }
  void fill(struct timespec *ts) {
    // next() has to run before tv_sec is computed, since it moves ns and may cross a second.
    u32 nsec = next();
    ts->tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts->tv_nsec = nsec;
  }
};

// The source as described: 65 samples of the second difference of the
// clock's nanosecond part per fill, the SHA-256 fold, and the byte rules.
struct Model {
  JitterClock clock;
  bool first = true;
  struct {
    u64 pool;
    u32 last_ns, last_delta;
  } s = {};
  u32 sample() {
    for (int i = 0; i < 99; i++) {
      u32 now = clock.next();
      u32 delta = now - s.last_ns;
      // The nanosecond part fell back at a second boundary; the unsigned difference wraps and is
      // taken one lower.
      if (s.last_ns > now) delta -= 1;
      u32 d2 = delta - s.last_delta;
      s.last_ns = now;
      s.last_delta = delta;
      // The bit is the sign of the change in step: 900 then 700 gives -200 and bit 1, 700 then 900
      // gives bit 0.
      if (d2 != 0) return d2 >> 31;
    }
    return 0;
  }
  void fill() {
    // Thrown away: once read() has cleared s, last_ns and last_delta are 0, so d2 is the reading
    // itself, below 2^31, and the bit would be 0 whatever the jitter.
    sample();
    // 64 rotations bring the old bits back to their places, each xored with one sample: the first
    // at bit 0, the last at bit 1.
    for (int i = 0; i < 64; i++) {
      u64 v = s.pool ^ sample();
      s.pool = (v << 1) | (v >> 63);
    }
    u8 bytes[8], d[32];
    memcpy(bytes, &s.pool, 8);  // little-endian hosts and boards
    sha256(d, bytes, 8);
    u64 w[4];
    memcpy(w, d, 32);
    s.pool = w[0] ^ w[1] ^ w[2] ^ w[3];
  }
  std::vector<u8> read(size_t len) {
    s = {};
    u8 prev = 0;
    // The extra fill of the first read is not output; its top byte serves as the previous byte, as
    // if that block had just been emitted.
    if (first) {
      fill();
      prev = static_cast<u8>(s.pool >> 56);
      first = false;
    }
    std::vector<u8> out;
    int next = 8;
    while (out.size() < len) {
      if (next == 8) {
        fill();
        next = 0;
      }
      u8 b = static_cast<u8>(s.pool >> (8 * next++));
      // A repeat is dropped, so a block may yield fewer than 8 bytes; prev carries over into the
      // next block.
      if (b == prev) continue;
      out.push_back(b);
      prev = b;
    }
    return out;
  }
};

TEST(OsEntropy, OutputFollowsTheSamplingFoldAndEmissionRules) {
  sim::Board b;
  create_walk(b);
  JitterClock clock;
  os_test::ClockBackend fake([&](struct timespec *ts) { clock.fill(ts); });
  Model model;
  // The second 40 has no first-use fill, and 3 stops inside a block whose rest is dropped when the
  // next read clears s.
  for (size_t len : {40u, 40u, 3u, 17u}) {
    std::vector<u8> out(len);
    ASSERT_EQ(entropy_get(out.data(), static_cast<u32>(len)), 0u);
    EXPECT_EQ(out, model.read(len)) << len;
  }
}

// A clock that never moves, or moves by the same step every time, shows no
// jitter: the source refuses instead of handing out its fixed fallback bits.
TEST(OsEntropy, ClockWithoutJitterMakesTheSourceFail) {
  sim::Board b;
  create_walk(b);
  struct Case {
    const char *name;
    u64 step;
  } cases[] = {{"stuck", 0}, {"coarse", 1000}};
  for (const auto &c : cases) {
    u64 ns = 7000000000ull;
    os_test::ClockBackend fake([&](struct timespec *ts) {
      ns += c.step;
      ts->tv_sec = static_cast<time_t>(ns / 1000000000ull);
      ts->tv_nsec = static_cast<long>(ns % 1000000000ull);
    });
    for (int call = 0; call < 2; call++) {
      u8 out[16];
      memset(out, 0xEE, sizeof out);
      EXPECT_EQ(entropy_get(out, sizeof out), 0xFFFFFFFFu) << c.name;
      // Still 0xEE rather than cleared to zero: the failure comes before a byte is produced.
      for (u8 v : out) EXPECT_EQ(v, 0xEE) << c.name;
      dc_entropy_read(out, sizeof out);
      for (u8 v : out) EXPECT_EQ(v, 0xEE) << c.name;
    }
  }
  // The real clock works again afterwards.
  u8 out[16];
  EXPECT_EQ(entropy_get(out, sizeof out), 0u);
}

}  // namespace
