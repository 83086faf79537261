// The bus timers and the random number generator: the read sequences driven
// by scripted registers (a carry between the halves, a repeated value),
// then the whole members on simulated UIO windows.
#include "nbdrv/uiowin/uiowin.h"

#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/board.h"
#include "bsp/log.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/uio.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<u8>;
namespace uw = bsp::nb::uiowin;

// A register that answers a script, one value per read (the last repeats).
struct Script {
  std::vector<u32> values;
  size_t next = 0;
  u32 operator()() {
    u32 v = values[next < values.size() ? next : values.size() - 1];
    next++;
    return v;
  }
};

struct TickCase {
  const char *name;
  std::vector<u32> high, low;
  bool ok;
  u64 tick;
  size_t low_reads;
};

TEST(BusTimerSequence, HighLowHighGivesTheInverseOfAStableCount) {
  const TickCase rows[] = {
      {"stable high", {1, 1}, {0xFFFFFFF0u}, true, 0xFFFFFFFE0000000Full, 1},
      // The low half wrapped between the reads: the next pair, whose high
      // repeats the previous one, is taken.
      {"carry once", {5, 4, 4}, {0x00000002u, 0xFFFFFFFEu}, true, ~((4ull << 32) | 0xFFFFFFFEu), 2},
      {"carry twice", {5, 4, 3, 3}, {1, 2, 3}, true, ~((3ull << 32) | 3), 3},
  };
  for (const TickCase &t : rows) {
    SCOPED_TRACE(t.name);
    Script hi{t.high}, lo{t.low};
    bool ok = false;
    EXPECT_EQ(t.tick, uw::stable_tick(lo, hi, &ok));
    EXPECT_EQ(t.ok, ok);
    EXPECT_EQ(t.low_reads, lo.next);
  }
  // A high half that never repeats gives up after the bounded pairs.
  u32 h = 0;
  u32 lows = 0;
  bool ok = true;
  EXPECT_EQ(0u, uw::stable_tick([&] { return ++lows; }, [&] { return ++h; }, &ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(1 + uw::kTickTries, lows);
}

TEST(TrngSequence, EveryFourBytesNeedAFreshValue) {
  u32 last = 0;
  u8 buf[8];
  memset(buf, 0xCC, sizeof buf);
  Script r{{0x44332211u, 0x88776655u}};
  EXPECT_TRUE(uw::random_fill(6, buf, &last, r));
  EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xCC, 0xCC}), Bytes(buf, buf + 8));
  EXPECT_EQ(0x88776655u, last);

  // The second value repeats the first: the call fails after 4 bytes.
  last = 0;
  memset(buf, 0xCC, sizeof buf);
  Script same{{0x0A0B0C0Du}};
  EXPECT_FALSE(uw::random_fill(6, buf, &last, same));
  EXPECT_EQ((Bytes{0x0D, 0x0C, 0x0B, 0x0A, 0xCC, 0xCC}), Bytes(buf, buf + 6));
  EXPECT_EQ(2u, same.next);
  // ... and the next call fails at once on the same value.
  EXPECT_FALSE(uw::random_fill(4, buf, &last, same));
  // A first value of 0 repeats the initial last value.
  u32 fresh = 0;
  Script zero{{0}};
  EXPECT_FALSE(uw::random_fill(4, buf, &fresh, zero));
}

class UioWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    __bsp_log(9, "warm up\n");
    dc_log_set_level(3);
  }
  std::shared_ptr<sim::UioDevice> timers(u64 size = 0x80000) {
    return sim::add_uio(board, "bus_timer_regs", {{"timer64", 0x10000000, size}});
  }
  static void set_count(const std::shared_ptr<sim::UioDevice> &d, u32 index, u32 high, u32 low) {
    u8 *w = d->window(0) + index * 0x10000u;
    memcpy(w + 0x20, &low, 4);
    memcpy(w + 0x24, &high, 4);
  }
  sim::Board board;
};

TEST_F(UioWindows, TimerTicksAreReadFromEachTimersBlock) {
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(0u, nb_timer_get_tick(0)); });
  EXPECT_THAT(out, HasSubstr("[get_timer64_regs_base]uio_find_dev bus_timer_regs fail: -1\n"));
  // A device added later is mapped by the next call.
  auto d = timers();
  set_count(d, 0, 1, 0xFFFFFFF0u);
  set_count(d, 7, 0x12345678u, 0x9ABCDEF0u);
  EXPECT_EQ(0xFFFFFFFE0000000Full, nb_timer_get_tick(0));
  EXPECT_EQ(~0x123456789ABCDEF0ull, nb_timer_get_tick(7));
  set_count(d, 7, 0, 5);
  EXPECT_EQ(~5ull, nb_timer_get_tick(7));
  out = sim::capture_stdout([&] { EXPECT_EQ(0u, nb_timer_get_tick(8)); });
  EXPECT_THAT(out, HasSubstr("[nb_timer_get_tick]invalid timer64 index: 8\n"));
}

TEST_F(UioWindows, TimerOutsideASmallWindowReadsAsMissing) {
  auto d = timers(0x10000);
  set_count(d, 0, 0, 1);
  EXPECT_EQ(~1ull, nb_timer_get_tick(0));
  EXPECT_EQ(0u, nb_timer_get_tick(1));
}

TEST_F(UioWindows, TimerWithoutItsWindowSaysWhichStepFailed) {
  sim::add_uio(board, "bus_timer_regs", {{"other", 0x10000000, 0x1000}});
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(0u, nb_timer_get_tick(3)); });
  EXPECT_THAT(out, HasSubstr("[map_vaddr][bus timer] uio_find_dev_map timer64 fail\n"));
}

TEST_F(UioWindows, RandomBytesNeedAFreshRegisterValue) {
  u8 buf[8] = {};
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(NB_TRNG_ERR_NO_MAP, nb_true_random_num_get(4, buf));
    EXPECT_EQ(NB_TRNG_ERR_NULL, nb_true_random_num_get(4, nullptr));
  });
  EXPECT_THAT(out, HasSubstr("[nb_trng_init]dc_map_addrwin fail!\r\n"));
  EXPECT_THAT(out, HasSubstr("[nb_true_random_num_get]trng uio addr null!\r\n"));
  EXPECT_THAT(out, HasSubstr("[nb_true_random_num_get]ptr is null!\r\n"));

  // The window is mapped on the next call once the device is there.
  auto t = sim::add_uio(board, "trng_cfg_sec", {{"trng", 0x20000000, 0x1000}});
  u32 v = 0xA1B2C3D4u;
  memcpy(t->window(0) + 0xC8, &v, 4);
  EXPECT_EQ(0u, nb_true_random_num_get(0, buf));
  EXPECT_EQ(0u, nb_true_random_num_get(3, buf));
  EXPECT_EQ((Bytes{0xD4, 0xC3, 0xB2}), Bytes(buf, buf + 3));
  // The register did not change: the value was used already.
  out = sim::capture_stdout([&] { EXPECT_EQ(NB_TRNG_ERR_FAIL, nb_true_random_num_get(4, buf)); });
  EXPECT_THAT(out, HasSubstr("[trng_random_get]fail to wait ready!\r\n"));
  EXPECT_THAT(out, HasSubstr("[nb_true_random_num_get]fail to get random!\r\n"));
  // Six bytes need two values; a register that does not move fails after four.
  v = 0x01020304u;
  memcpy(t->window(0) + 0xC8, &v, 4);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(NB_TRNG_ERR_FAIL, nb_true_random_num_get(6, buf));
  EXPECT_EQ((Bytes{4, 3, 2, 1, 0, 0}), Bytes(buf, buf + 6));
}

TEST_F(UioWindows, SelfTestsPrintTheirCounts) {
  std::string none = sim::capture_stdout([&] { nb_trng_selftest(0, 4, 2); });
  EXPECT_THAT(none, HasSubstr("[nb_trng_hardware_selftest]trng uio addr null!\r\n"));
  EXPECT_THAT(none, Not(HasSubstr("idx")));
  auto t = sim::add_uio(board, "trng_cfg_sec", {{"trng", 0x20000000, 0x1000}});
  u32 v = 0x55AA55AAu;
  memcpy(t->window(0) + 0xC8, &v, 4);
  std::string out = sim::capture_stdout([&] { nb_trng_selftest(0, 4, 2); });
  EXPECT_THAT(out, HasSubstr("total random cnt: 4, show interval cnt: 2\r\n"));
  EXPECT_THAT(out, HasSubstr("idx 0: 0x55aa55aa, zero_cnt: 0, same_cnt: 0.\r\n"));
  EXPECT_THAT(out, HasSubstr("idx 2: 0x55aa55aa, zero_cnt: 0, same_cnt: 2.\r\n"));
  EXPECT_THAT(out, Not(HasSubstr("idx 1:")));
  out = sim::capture_stdout([&] { nb_trng_selftest(0, 4, 0); });
  EXPECT_THAT(out, HasSubstr("show_cnt should not be zero\r\n"));

  out = sim::capture_stdout([&] { nb_trng_selftest(1, 4, 2); });
  EXPECT_THAT(out, HasSubstr("random cnt: 4, test times: 2\r\n"));
  EXPECT_THAT(out, HasSubstr("idx 0 4: aa 55 aa 55\r\n"));
  EXPECT_THAT(out, HasSubstr("trng buf get err, 0xfffffffd!\r\n"));
  out = sim::capture_stdout([&] { nb_trng_selftest(1, 0, 2); });
  EXPECT_THAT(out, HasSubstr("random cnt 0x0 err.\r\n"));
}

}  // namespace
