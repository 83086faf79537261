// The RTC class and its five drivers against chip models on the simulated
// I2C bus (sim/chip_models.h): class codes, register images, every time
// rollover, a bus failure at each transfer, masked sets with out-of-range
// fields, self tests, shows, the chips' own start-up steps, and the
// software clock's calendar and tick.
#include <bsp/bus.h>
#include <bsp/rtc.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/capture.h"
#include "sim/chip_models.h"
#include "sim/drivers/tovi_bus.h"

namespace {

using sim::capture_stdout;
using sim::RtcChip;

template <class F>
dc_dev_desc desc(F install, void *param) {
  return dc_dev_desc{reinterpret_cast<dc_dev_install_fn>(install), param};
}

// The caller's register functions: I2C transfers to the chip at g_addr on
// I2C device 0 (register number as one address byte).
u8 g_addr = 0x68;
u32 bus_read(u32 reg, u32 count, u8 *buf) {
  const u8 r = static_cast<u8>(reg);
  return dc_i2c_write_read(0, g_addr, 1, &r, count, buf);
}
u32 bus_write(u32 reg, u32 count, const u8 *buf) {
  const u8 r = static_cast<u8>(reg);
  return dc_i2c_write_buf2(0, g_addr, 1, &r, count, buf);
}
dc_rtc_bus_ops g_ops = {bus_read, bus_write};

struct ChipCase {
  const char *name;
  u32 (*install)(dc_rtc_interf **);
  sim::RtcLayout layout;
  u32 module;  // 0x151 ...
  const char *banner;
  const char *working;
};
void PrintTo(const ChipCase &c, std::ostream *os) { *os << c.name; }

const ChipCase kChips[] = {
    {"m41t83", dc_rtc_m41t83_install, {0x01, false, 0, 0x01, 0x80}, 0x151, "----------this is M41T83----------\n",
     "m41t83 work well!\n"},
    {"ds3231", dc_rtc_ds3231_install, {0x00, false, 0x80, -1, 0}, 0x154, "----------this is DS3231----------\n",
     "ds3231 work well!\n"},
    {"sa5005", dc_rtc_sa5005_install, {0x13, false, 0, -1, 0}, 0x153, "----------this is SA5005----------\n",
     "sa5005 work well!\n"},
    {"rx890ce", dc_rtc_rx890ce_install, {0x00, true, 0, -1, 0}, 0x155, "----------this is RX890CE----------\n",
     "rx890ce work well!\n"},
};

dc_rtc_time tm(u32 year, u32 mon, u32 mday, u32 hour, u32 min, u32 sec, u32 wday) {
  return dc_rtc_time{sec, min, hour, mday, mon, year, wday, 0, 0};
}
RtcChip::Time ct(unsigned year, unsigned mon, unsigned mday, unsigned hour, unsigned min, unsigned sec,
                 unsigned wday) {
  return RtcChip::Time{sec, min, hour, wday, mday, mon, year};
}
RtcChip::Time as_chip(const dc_rtc_time &t) { return ct(t.year, t.mon, t.mday, t.hour, t.min, t.sec, t.wday); }

class RtcBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    board.time_scale(1000);  // the self tests' two seconds, the verify waits
    bus = sim::install_tovi_i2c(board, 1);
    dc_dev_desc d = desc(dc_i2c_usr_install, &i2c_param);
    ASSERT_EQ(dc_new_i2c(0, &d), 0u);
    mkdir((board.root() + "/orvane").c_str(), 0755);
    mkdir((board.root() + "/orvane/ofs1").c_str(), 0755);
  }
  void TearDown() override {
    for (u32 i = 0; i < DC_RTC_NUM; i++) dc_delete_rtc(i);
    dc_delete_i2c(0);
  }
  std::shared_ptr<RtcChip> attach(const sim::RtcLayout &l, u8 addr = 0x68) {
    auto chip = std::make_shared<RtcChip>(l);
    bus->attach(addr, chip);
    g_addr = addr;
    return chip;
  }
  sim::Board board;
  std::shared_ptr<sim::ToviI2c> bus;
  dc_i2c_usr_param i2c_param = {1, 400, 50};
};

// ---------------------------------------------------------------------------
// Class layer
// ---------------------------------------------------------------------------
TEST_F(RtcBoard, ClassCodesAndFieldRanges) {
  auto chip = attach(kChips[1].layout);
  dc_rtc_time t = tm(24, 6, 15, 12, 30, 0, 6);
  EXPECT_EQ(dc_rtc_get_time(0, &t), DC_RTC_ERR_NO_DEV);
  dc_dev_desc d = desc(dc_rtc_ds3231_install, &g_ops);
  ASSERT_EQ(dc_new_rtc(0, &d), 0u);
  EXPECT_EQ(g_rtc_interf[0] != nullptr, true) << "the exported table holds the object";
  EXPECT_EQ(dc_new_rtc(0, &d), DC_RTC_ERR_EXIST);
  EXPECT_EQ(dc_new_rtc(8, &d), DC_RTC_ERR_PARAM);
  EXPECT_EQ(dc_new_rtc(1, nullptr), DC_RTC_ERR_PARAM);
  const unsigned before = bus->transfers();
  struct Bad {
    const char *what;
    dc_rtc_time t;
  };
  const Bad bad[] = {
      {"mday 0", tm(24, 6, 0, 12, 0, 0, 1)},  {"mon 13", tm(24, 13, 1, 12, 0, 0, 1)},
      {"year 100", tm(100, 6, 1, 12, 0, 0, 1)}, {"wday 0", tm(24, 6, 1, 12, 0, 0, 0)},
      {"wday 8", tm(24, 6, 1, 12, 0, 0, 8)},  {"hour 24", tm(24, 6, 1, 24, 0, 0, 1)},
      {"min 60", tm(24, 6, 1, 12, 60, 0, 1)}, {"sec 60", tm(24, 6, 1, 12, 0, 60, 1)},
      {"mday 32", tm(24, 6, 32, 12, 0, 0, 1)}, {"mon 0", tm(24, 0, 1, 12, 0, 0, 1)},
  };
  for (const Bad &b : bad) EXPECT_EQ(dc_rtc_set_time(0, &b.t), DC_RTC_ERR_PARAM) << b.what;
  EXPECT_EQ(bus->transfers(), before) << "refused sets reach no chip";
  u32 low = 7;
  EXPECT_EQ(dc_rtc_set_time(8, &t), DC_RTC_ERR_PARAM);
  EXPECT_EQ(dc_rtc_set_time(0, nullptr), DC_RTC_ERR_PARAM);
  EXPECT_EQ(dc_rtc_get_time(8, &t), DC_RTC_ERR_PARAM);
  EXPECT_EQ(dc_rtc_get_time(0, nullptr), DC_RTC_ERR_PARAM);
  EXPECT_EQ(dc_rtc_get_battery_lowlevel(0, nullptr), DC_RTC_ERR_PARAM);
  EXPECT_EQ(dc_rtc_get_battery_lowlevel(3, &low), DC_RTC_ERR_NO_DEV);
  EXPECT_EQ(dc_rtc_self_test(9), DC_RTC_ERR_PARAM);
  EXPECT_EQ(dc_rtc_show(2), DC_RTC_ERR_NO_DEV);
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_rtc_set_time_with_mask(0, nullptr, DC_RTC_MASK_TIME), DC_RTC_ERR_PARAM); });
  EXPECT_EQ(out, "dc_rtc_set_time_with_mask: param is NULL\n");
  out = capture_stdout([&] { EXPECT_EQ(dc_rtc_set_time_with_mask(8, &t, DC_RTC_MASK_TIME), DC_RTC_ERR_PARAM); });
  EXPECT_EQ(out, "dc_rtc_set_time_with_mask: invalid index: 8\n");
  EXPECT_EQ(dc_rtc_set_time_with_mask(3, &t, DC_RTC_MASK_TIME), DC_RTC_ERR_NO_DEV);
  EXPECT_EQ(dc_delete_rtc(0), 0u);
  EXPECT_EQ(g_rtc_interf[0], nullptr);
  EXPECT_EQ(dc_delete_rtc(0), DC_RTC_ERR_NO_DEV);
  // Install checks.
  EXPECT_EQ(dc_rtc_m41t83_install(nullptr), DC_RTC_M41T83_ERR_PARAM);
  EXPECT_EQ(dc_rtc_ds3231_install(nullptr), DC_RTC_DS3231_ERR_PARAM);
  EXPECT_EQ(dc_rtc_sa5005_install(nullptr), DC_RTC_SA5005_ERR_PARAM);
  EXPECT_EQ(dc_rtc_rx890ce_install(nullptr), DC_RTC_RX890CE_ERR_PARAM);
  EXPECT_EQ(dc_rtc_softsim_install(nullptr), DC_RTC_SOFT_ERR_PARAM);
  // A parameter without register functions is refused by init.
  dc_rtc_bus_ops none = {nullptr, nullptr};
  dc_dev_desc dn = desc(dc_rtc_ds3231_install, &none);
  EXPECT_EQ(dc_new_rtc(1, &dn), DC_RTC_DS3231_ERR_PARAM);
  EXPECT_EQ(g_rtc_interf[1], nullptr);
}

// ---------------------------------------------------------------------------
// The four chip drivers
// ---------------------------------------------------------------------------
class Chips : public RtcBoard, public ::testing::WithParamInterface<ChipCase> {
 protected:
  void SetUp() override {
    RtcBoard::SetUp();
    chip = attach(GetParam().layout);
    dc_dev_desc d = desc(GetParam().install, &g_ops);
    ASSERT_EQ(dc_new_rtc(2, &d), 0u);
  }
  u32 code(u32 n) const { return (GetParam().module << 16) | n; }
  unsigned transfers() const { return chip->reads() + chip->writes(); }
  std::shared_ptr<RtcChip> chip;
};

TEST_P(Chips, SetAndGetRoundTripThroughTheRegisters) {
  const dc_rtc_time times[] = {tm(0, 1, 1, 0, 0, 0, 1), tm(24, 2, 29, 23, 59, 59, 4), tm(99, 12, 31, 12, 34, 56, 7),
                               tm(7, 10, 19, 9, 8, 7, 3)};
  for (const auto &t : times) {
    ASSERT_EQ(dc_rtc_set_time(2, &t), 0u);
    EXPECT_EQ(chip->time(), as_chip(t));
    dc_rtc_time got;
    memset(&got, 0xAA, sizeof got);
    ASSERT_EQ(dc_rtc_get_time(2, &got), 0u);
    EXPECT_EQ(as_chip(got), as_chip(t));
    EXPECT_EQ(got.yday, 0u);
    EXPECT_EQ(got.isdst, 0u);
  }
  // A set clears the oscillator-stop bit of the seconds register.
  chip->set_reg(GetParam().layout.sec_reg, 0x80);
  const dc_rtc_time t = tm(1, 2, 3, 4, 5, 6, 7);
  ASSERT_EQ(dc_rtc_set_time(2, &t), 0u);
  EXPECT_EQ(chip->reg(GetParam().layout.sec_reg), 0x06);
}

TEST_P(Chips, EveryRolloverReadsBackAsTheNextSecond) {
  struct Case {
    const char *what;
    RtcChip::Time from, to;
  };
  const Case cases[] = {
      {"second", ct(24, 5, 10, 10, 20, 30, 5), ct(24, 5, 10, 10, 20, 31, 5)},
      {"minute", ct(24, 5, 10, 10, 20, 59, 5), ct(24, 5, 10, 10, 21, 0, 5)},
      {"hour", ct(24, 5, 10, 10, 59, 59, 5), ct(24, 5, 10, 11, 0, 0, 5)},
      {"day and week day", ct(24, 5, 10, 23, 59, 59, 5), ct(24, 5, 11, 0, 0, 0, 6)},
      {"week wraps", ct(24, 5, 11, 23, 59, 59, 7), ct(24, 5, 12, 0, 0, 0, 1)},
      {"30-day month", ct(24, 4, 30, 23, 59, 59, 2), ct(24, 5, 1, 0, 0, 0, 3)},
      {"31-day month", ct(24, 1, 31, 23, 59, 59, 3), ct(24, 2, 1, 0, 0, 0, 4)},
      {"year", ct(24, 12, 31, 23, 59, 59, 2), ct(25, 1, 1, 0, 0, 0, 3)},
      {"century", ct(99, 12, 31, 23, 59, 59, 5), ct(0, 1, 1, 0, 0, 0, 6)},
      {"leap day", ct(0, 2, 28, 23, 59, 59, 1), ct(0, 2, 29, 0, 0, 0, 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    chip->set_time(c.from);
    chip->advance(1);
    dc_rtc_time got;
    ASSERT_EQ(dc_rtc_get_time(2, &got), 0u);
    EXPECT_EQ(as_chip(got), c.to);
  }
  // Leap days of 2000..2099: February ends on the 29th every fourth year.
  for (unsigned y = 0; y <= 99; y++) {
    chip->set_time(ct(y, 2, 28, 23, 59, 59, 1));
    chip->advance(1);
    dc_rtc_time got;
    ASSERT_EQ(dc_rtc_get_time(2, &got), 0u);
    const bool leap = y % 4 == 0;
    EXPECT_EQ(got.mon, leap ? 2u : 3u) << "year " << y;
    EXPECT_EQ(got.mday, leap ? 29u : 1u) << "year " << y;
  }
}

TEST_P(Chips, ABusFailureAtEachTransferFailsTheCallWithoutStaleData) {
  const dc_rtc_time t = tm(24, 3, 4, 5, 6, 7, 1);
  struct Op {
    const char *what;
    std::function<u32(dc_rtc_time *, u32 *)> run;
  };
  const Op ops[] = {
      {"get_time", [](dc_rtc_time *out, u32 *) { return dc_rtc_get_time(2, out); }},
      {"set_time", [&](dc_rtc_time *, u32 *) { return dc_rtc_set_time(2, &t); }},
      {"masked time", [&](dc_rtc_time *, u32 *) { return dc_rtc_set_time_with_mask(2, &t, DC_RTC_MASK_TIME); }},
      {"masked date", [&](dc_rtc_time *, u32 *) { return dc_rtc_set_time_with_mask(2, &t, DC_RTC_MASK_DATE); }},
      {"battery", [](dc_rtc_time *, u32 *low) { return dc_rtc_get_battery_lowlevel(2, low); }},
  };
  for (const Op &op : ops) {
    SCOPED_TRACE(op.what);
    dc_rtc_time out;
    u32 low = 0;
    const unsigned start = transfers();
    ASSERT_EQ(op.run(&out, &low), 0u);
    const unsigned n = transfers() - start;
    ASSERT_GT(n, 0u);
    for (unsigned k = 0; k < n; k++) {
      chip->fail_at(k);
      memset(&out, 0xAA, sizeof out);
      low = 0xAA;
      EXPECT_NE(op.run(&out, &low), 0u) << "failure at transfer " << k;
      EXPECT_EQ(out.sec, 0xAAAAAAAAu) << "nothing stale handed out";
      EXPECT_EQ(low, 0xAAu);
    }
  }
}

TEST_P(Chips, MaskedSetWritesOnlyItsFieldsAndRefusesOutOfRangeOnes) {
  chip->set_time(ct(24, 6, 15, 10, 20, 30, 6));
  const dc_rtc_time t = tm(30, 11, 9, 8, 7, 6, 1);
  ASSERT_EQ(dc_rtc_set_time_with_mask(2, &t, DC_RTC_MASK_TIME), 0u);
  EXPECT_EQ(chip->time(), ct(24, 6, 15, 8, 7, 6, 6));
  ASSERT_EQ(dc_rtc_set_time_with_mask(2, &t, DC_RTC_MASK_DATE), 0u);
  EXPECT_EQ(chip->time(), ct(30, 11, 9, 8, 7, 6, 1));
  struct Case {
    const char *what;
    dc_rtc_time t;
    u32 mask;
  };
  const Case cases[] = {
      {"hour 24", tm(30, 11, 9, 24, 7, 6, 1), DC_RTC_MASK_TIME},
      {"min 60", tm(30, 11, 9, 8, 60, 6, 1), DC_RTC_MASK_TIME},
      {"sec 99", tm(30, 11, 9, 8, 7, 99, 1), DC_RTC_MASK_TIME},
      {"mon 13", tm(30, 13, 9, 8, 7, 6, 1), DC_RTC_MASK_DATE},
      {"mday 0", tm(30, 11, 0, 8, 7, 6, 1), DC_RTC_MASK_DATE},
      {"year 100", tm(100, 11, 9, 8, 7, 6, 1), DC_RTC_MASK_DATE},
      {"wday 8", tm(30, 11, 9, 8, 7, 6, 8), DC_RTC_MASK_DATE},
      {"unknown mask", t, 0x10002},
      {"mask 0", t, 0},
  };
  const auto regs = chip->contents();
  const unsigned writes = chip->writes();
  for (const Case &c : cases) EXPECT_EQ(dc_rtc_set_time_with_mask(2, &c.t, c.mask), code(1)) << c.what;
  EXPECT_EQ(chip->contents(), regs);
  EXPECT_EQ(chip->writes(), writes);
}

TEST_P(Chips, SelfTestAndShow) {
  chip->set_time(ct(24, 6, 15, 10, 20, 30, 6));
  chip->before_read([](RtcChip &c) { c.advance(1); });
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_rtc_self_test(2), 0u); });
  EXPECT_EQ(out, GetParam().working);
  chip->before_read(nullptr);
  out = capture_stdout([&] { EXPECT_EQ(dc_rtc_self_test(2), code(6)); });
  EXPECT_NE(out.find("does not work well!"), std::string::npos) << out;
  EXPECT_NE(out.find("=32"), std::string::npos) << out;
  out = capture_stdout([&] { EXPECT_EQ(dc_rtc_show(2), 0u); });
  std::string want = std::string(GetParam().banner) + "current time is     :24-06-15,10:20:32\n" + "day in week         :6\n";
  EXPECT_EQ(out.substr(0, want.size()), want);
  chip->fail_at(0);
  out = capture_stdout([&] { EXPECT_NE(dc_rtc_self_test(2), 0u); });
  EXPECT_NE(out.find("get_time err"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Rtc, Chips, ::testing::ValuesIn(kChips),
                         [](const auto &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// What each chip does of its own
// ---------------------------------------------------------------------------
TEST_F(RtcBoard, M41t83StartsItsOscillatorAndRepeatsAFailedStart) {
  auto chip = attach(kChips[0].layout);
  chip->set_reg(0x0C, 0x40 | 0x05);
  chip->set_reg(0x01, 0x80 | 0x12);
  chip->set_reg(0x13, 0x00);
  dc_dev_desc d = desc(dc_rtc_m41t83_install, &g_ops);
  ASSERT_EQ(dc_new_rtc(0, &d), 0u);
  EXPECT_EQ(chip->reg(0x0C), 0x05) << "halt-update flag cleared";
  EXPECT_EQ(chip->reg(0x01), 0x12) << "stop bit cleared, seconds kept";
  EXPECT_EQ(chip->reg(0x13), 0x01);
  ASSERT_EQ(dc_delete_rtc(0), 0u);
  // The start fails at its first transfer: init still succeeds, and the
  // start runs again before the next operation.
  chip->set_reg(0x0C, 0x40);
  chip->fail_at(0);
  ASSERT_EQ(dc_new_rtc(0, &d), 0u);
  EXPECT_EQ(chip->reg(0x0C), 0x40);
  dc_rtc_time t;
  ASSERT_EQ(dc_rtc_get_time(0, &t), 0u);
  EXPECT_EQ(chip->reg(0x0C), 0x00);
  // Battery flag: bit 4 of register 0x0F; the show names it.
  chip->set_reg(0x0F, 0x10);
  u32 low = 0;
  ASSERT_EQ(dc_rtc_get_battery_lowlevel(0, &low), 0u);
  EXPECT_EQ(low, 1u);
  std::string out = capture_stdout([] { dc_rtc_show(0); });
  EXPECT_NE(out.find("battery state       : low\n"), std::string::npos) << out;
  chip->set_reg(0x0F, 0xEF);
  ASSERT_EQ(dc_rtc_get_battery_lowlevel(0, &low), 0u);
  EXPECT_EQ(low, 0u);
}

TEST_F(RtcBoard, Sa5005BatteryLevelAndDs3231Rx890ceAlwaysNormal) {
  auto sa = attach(kChips[2].layout, 0x32);
  dc_dev_desc d = desc(dc_rtc_sa5005_install, &g_ops);
  ASSERT_EQ(dc_new_rtc(0, &d), 0u);
  u32 low = 9;
  sa->set_reg(0x84, 143);
  ASSERT_EQ(dc_rtc_get_battery_lowlevel(0, &low), 0u);
  EXPECT_EQ(low, 1u);
  sa->set_reg(0x84, 144);
  ASSERT_EQ(dc_rtc_get_battery_lowlevel(0, &low), 0u);
  EXPECT_EQ(low, 0u);
  EXPECT_NE(capture_stdout([] { dc_rtc_show(0); }).find("battery state       : normal\n"), std::string::npos);
  sa->fail_at(2);  // the battery read of the show
  EXPECT_NE(capture_stdout([] { EXPECT_NE(dc_rtc_show(0), 0u); }).find("sa5005_get_battery_lowlevel err,rc="),
            std::string::npos);
  auto ds = attach(kChips[1].layout, 0x68);
  dc_dev_desc d2 = desc(dc_rtc_ds3231_install, &g_ops);
  ASSERT_EQ(dc_new_rtc(1, &d2), 0u);
  ASSERT_EQ(dc_rtc_get_battery_lowlevel(1, &low), 0u);
  EXPECT_EQ(low, 0u);
  EXPECT_EQ(capture_stdout([] { dc_rtc_show(1); }).find("battery"), std::string::npos);
}

TEST_F(RtcBoard, VerifiedMaskedSetAcceptsTheClockRunningOnAlsoPastMidnightAndMonthEnd) {
  auto chip = attach(kChips[1].layout);
  dc_dev_desc d = desc(dc_rtc_ds3231_install, &g_ops);
  ASSERT_EQ(dc_new_rtc(0, &d), 0u);
  chip->before_read([](RtcChip &c) { c.advance(1); });
  dc_rtc_time t = tm(24, 6, 15, 14, 30, 0, 6);
  EXPECT_EQ(dc_rtc_set_time_with_mask(0, &t, DC_RTC_MASK_TIME), 0u) << "14:30:01 read back";
  t = tm(24, 6, 15, 23, 59, 59, 6);
  EXPECT_EQ(dc_rtc_set_time_with_mask(0, &t, DC_RTC_MASK_TIME), 0u) << "00:00:00 read back";
  // The date read back a day later (the clock passed midnight meanwhile).
  chip->set_time(ct(24, 1, 31, 23, 59, 59, 3));
  chip->before_read([](RtcChip &c) { c.advance(86400); });
  t = tm(24, 1, 31, 23, 59, 59, 3);
  EXPECT_EQ(dc_rtc_set_time_with_mask(0, &t, DC_RTC_MASK_DATE), 0u);
  // A clock that reads back a second early five times fails.
  unsigned reads = 0;
  chip->before_read([&](RtcChip &c) {
    reads++;
    c.set_reg(0x00, 0x59);
    c.set_reg(0x01, 0x29);
  });
  t = tm(24, 6, 15, 14, 30, 0, 6);
  EXPECT_EQ(dc_rtc_set_time_with_mask(0, &t, DC_RTC_MASK_TIME), DC_RTC_DS3231_ERR_BROKEN);
  EXPECT_EQ(reads, 5u);
  // A date that does not stick fails after 5 attempts (RX890CE's code).
  auto rx = attach(kChips[3].layout, 0x32);
  dc_dev_desc d3 = desc(dc_rtc_rx890ce_install, &g_ops);
  ASSERT_EQ(dc_new_rtc(1, &d3), 0u);
  rx->before_read([](RtcChip &c) { c.set_reg(0x05, 0x01); });
  t = tm(24, 6, 15, 14, 30, 0, 6);
  EXPECT_EQ(dc_rtc_set_time_with_mask(1, &t, DC_RTC_MASK_DATE), DC_RTC_RX890CE_ERR_BROKEN);
}

TEST_F(RtcBoard, Rx890ceWeekDayBitsAndItsVersionTag) {
  auto chip = attach(kChips[3].layout);
  const std::string tag = board.root() + DC_RTC_VER_TAG_FILE;
  dc_dev_desc d = desc(dc_rtc_rx890ce_install, &g_ops);
  // First start: no tag, settings register 0: 0x0C written, tag made, time left.
  chip->set_time(ct(24, 6, 15, 10, 20, 30, 4));
  chip->set_reg(0x0D, 0x00);
  ASSERT_EQ(dc_new_rtc(0, &d), 0u);
  EXPECT_EQ(chip->reg(0x0D), 0x0C);
  struct stat st;
  EXPECT_EQ(stat(tag.c_str(), &st), 0) << "tag file made";
  EXPECT_EQ(chip->time(), ct(24, 6, 15, 10, 20, 30, 4));
  EXPECT_EQ(chip->reg(0x03), 0x08);
  dc_rtc_time t;
  ASSERT_EQ(dc_rtc_get_time(0, &t), 0u);
  EXPECT_EQ(t.wday, 4u) << "week-day register 0x08";
  t = tm(24, 6, 16, 10, 20, 30, 7);
  ASSERT_EQ(dc_rtc_set_time(0, &t), 0u);
  EXPECT_EQ(chip->reg(0x03), 0x40) << "wday 7";
  ASSERT_EQ(dc_delete_rtc(0), 0u);
  // Later start with the tag present and the settings lost: known time set.
  chip->set_reg(0x0D, 0x00);
  ASSERT_EQ(dc_new_rtc(0, &d), 0u);
  EXPECT_EQ(chip->time(), ct(1, 12, 31, 16, 0, 0, 1));
  EXPECT_EQ(chip->reg(0x0D), 0x0C);
  ASSERT_EQ(dc_delete_rtc(0), 0u);
  // Settings kept: nothing written.
  chip->set_time(ct(24, 6, 15, 10, 20, 30, 4));
  ASSERT_EQ(dc_new_rtc(0, &d), 0u);
  EXPECT_EQ(chip->time(), ct(24, 6, 15, 10, 20, 30, 4));
  ASSERT_EQ(dc_delete_rtc(0), 0u);
  // A failing start returns the bus code and leaves the slot empty; the
  // tag file's descriptor is closed on that path too.
  auto open_fds = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
      if (fcntl(fd, F_GETFD) != -1) n++;
    return n;
  };
  const int fds = open_fds();
  chip->set_reg(0x0D, 0x00);
  for (unsigned k = 0; k < 4; k++) {
    chip->fail_at(k);
    EXPECT_NE(dc_new_rtc(0, &d), 0u) << "failure at transfer " << k;
    EXPECT_EQ(g_rtc_interf[0], nullptr);
  }
  EXPECT_EQ(open_fds(), fds);
}

// ---------------------------------------------------------------------------
// Software clock
// ---------------------------------------------------------------------------
class Softsim : public RtcBoard {
 protected:
  u32 create(u32 index, dc_rtc_softsim_state *st, u32 run_timer = 0) {
    dc_rtc_softsim_param p = {st, run_timer};
    dc_dev_desc d = desc(dc_rtc_softsim_install, &p);
    return dc_new_rtc(index, &d);
  }
  dc_rtc_softsim_state state = {};
};

TEST_F(Softsim, CalendarFromTicksAndOffset) {
  ASSERT_EQ(create(0, &state), 0u);
  dc_rtc_time t;
  ASSERT_EQ(dc_rtc_get_time(0, &t), 0u);
  EXPECT_EQ(as_chip(t), ct(2, 1, 1, 0, 0, 0, 0)) << "a zeroed state starts at 1990-1-1";
  state.offset = 86400u * 366u + 59u;
  ASSERT_EQ(dc_rtc_get_time(0, &t), 0u);
  EXPECT_EQ(as_chip(t), ct(3, 1, 2, 0, 0, 59, 0));
  EXPECT_EQ(state.year, 3);
  EXPECT_EQ(state.day, 2);
  u32 low;
  EXPECT_EQ(dc_rtc_get_battery_lowlevel(0, &low), DC_RTC_ERR_NO_OP);
  // Dates that set and read back unchanged, leap days included; year 100
  // is 2088, a leap year.
  const dc_rtc_time dates[] = {tm(4, 2, 29, 12, 0, 0, 1), tm(0, 2, 29, 0, 0, 0, 1), tm(99, 12, 31, 23, 59, 59, 1),
                               tm(12, 2, 29, 1, 2, 3, 1), tm(50, 7, 31, 0, 0, 1, 1)};
  for (const auto &d : dates) {
    ASSERT_EQ(dc_rtc_set_time(0, &d), 0u);
    ASSERT_EQ(dc_rtc_get_time(0, &t), 0u);
    dc_rtc_time want = d;
    want.wday = 0;
    EXPECT_EQ(as_chip(t), as_chip(want)) << d.year << "-" << d.mon << "-" << d.mday;
  }
  dc_rtc_interf *o = g_rtc_interf[0];
  dc_rtc_time leap2088 = tm(100, 2, 29, 0, 0, 0, 1);
  ASSERT_EQ(o->set_time(o, &leap2088), 0u);
  ASSERT_EQ(dc_rtc_get_time(0, &t), 0u);
  EXPECT_EQ(as_chip(t), ct(100, 2, 29, 0, 0, 0, 0)) << "2088-02-29 exists";
  dc_rtc_time too_far = tm(136, 1, 1, 0, 0, 0, 1);
  EXPECT_EQ(o->set_time(o, &too_far), DC_RTC_SOFT_ERR_PARAM) << "beyond the 32-bit second count";
  // Ticks carry across every boundary.
  const dc_rtc_time eve = tm(11, 12, 31, 23, 59, 59, 1);  // 1999-12-31
  ASSERT_EQ(dc_rtc_set_time(0, &eve), 0u);
  state.ticks += 1;
  ASSERT_EQ(dc_rtc_get_time(0, &t), 0u);
  EXPECT_EQ(as_chip(t), ct(12, 1, 1, 0, 0, 0, 0));
  // The state lives on across delete and a new clock over the same record.
  ASSERT_EQ(dc_delete_rtc(0), 0u);
  ASSERT_EQ(create(0, &state), 0u);
  ASSERT_EQ(dc_rtc_get_time(0, &t), 0u);
  EXPECT_EQ(as_chip(t), ct(12, 1, 1, 0, 0, 0, 0));
}

TEST_F(Softsim, MaskedSetKeepsTheOtherFieldsAndRefusesOutOfRangeOnes) {
  ASSERT_EQ(create(0, &state), 0u);
  dc_rtc_time t = tm(20, 5, 6, 7, 8, 9, 3);
  ASSERT_EQ(dc_rtc_set_time(0, &t), 0u);
  dc_rtc_time m = tm(0, 0, 0, 21, 22, 23, 0);
  ASSERT_EQ(dc_rtc_set_time_with_mask(0, &m, DC_RTC_MASK_TIME), 0u);
  ASSERT_EQ(dc_rtc_get_time(0, &t), 0u);
  EXPECT_EQ(as_chip(t), ct(20, 5, 6, 21, 22, 23, 0));
  m = tm(30, 0, 0, 99, 99, 99, 5);  // month and day 0 count as 1
  ASSERT_EQ(dc_rtc_set_time_with_mask(0, &m, DC_RTC_MASK_DATE), 0u);
  ASSERT_EQ(dc_rtc_get_time(0, &t), 0u);
  EXPECT_EQ(as_chip(t), ct(30, 1, 1, 21, 22, 23, 0));
  const dc_rtc_softsim_state before = state;
  const dc_rtc_time bad[] = {tm(30, 13, 1, 0, 0, 0, 1), tm(30, 200, 1, 0, 0, 0, 1), tm(30, 1, 32, 0, 0, 0, 1)};
  for (const auto &b : bad) EXPECT_EQ(dc_rtc_set_time_with_mask(0, &b, DC_RTC_MASK_DATE), DC_RTC_SOFT_ERR_PARAM);
  const dc_rtc_time badt = tm(30, 1, 1, 24, 0, 0, 1);
  EXPECT_EQ(dc_rtc_set_time_with_mask(0, &badt, DC_RTC_MASK_TIME), DC_RTC_SOFT_ERR_PARAM);
  EXPECT_EQ(dc_rtc_set_time_with_mask(0, &badt, 0x20000), DC_RTC_SOFT_ERR_PARAM);
  EXPECT_EQ(memcmp(&state, &before, sizeof state), 0);
  // A state whose kept month is out of range is refused too.
  state.month = 13;
  m = tm(0, 0, 0, 1, 2, 3, 0);
  EXPECT_EQ(dc_rtc_set_time_with_mask(0, &m, DC_RTC_MASK_TIME), DC_RTC_SOFT_ERR_PARAM);
}

TEST_F(Softsim, EachClockHasItsOwnStateAndTheTickDisarmsWithTheLastClock) {
  dc_rtc_softsim_state other = {};
  struct itimerval it;
  ASSERT_EQ(create(0, &state, 1), 0u);
  ASSERT_EQ(create(1, &other, 0), 0u);
  getitimer(ITIMER_REAL, &it);
  EXPECT_EQ(it.it_interval.tv_sec, 1) << "a one-second tick";
  const u32 a = state.ticks, b = other.ticks;
  raise(SIGALRM);
  EXPECT_EQ(state.ticks, a + 1);
  EXPECT_EQ(other.ticks, b) << "a clock without the timer is not ticked";
  dc_rtc_time t = tm(10, 3, 3, 3, 3, 3, 3);
  ASSERT_EQ(dc_rtc_set_time(1, &t), 0u);
  dc_rtc_time got;
  ASSERT_EQ(dc_rtc_get_time(0, &got), 0u);
  EXPECT_EQ(got.year, 2u) << "setting one clock leaves the other alone";
  ASSERT_EQ(dc_delete_rtc(0), 0u);
  getitimer(ITIMER_REAL, &it);
  EXPECT_EQ(it.it_value.tv_sec + it.it_value.tv_usec + it.it_interval.tv_sec, 0) << "timer disarmed";
  const u32 c = state.ticks;
  raise(SIGALRM);  // a stray expiry touches no deleted clock's record
  EXPECT_EQ(state.ticks, c);
}

TEST_F(Softsim, SelfTestAndShow) {
  board.time_scale(20);  // the two seconds last 100 ms
  ASSERT_EQ(create(0, &state), 0u);
  std::string out = capture_stdout([] { EXPECT_EQ(dc_rtc_self_test(0), DC_RTC_SOFT_ERR_BROKEN); });
  EXPECT_EQ(out, "softsim does not work well!,sec[0]=0,sec[1]=0\n");
  // The caller advancing ticks meanwhile.
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      std::atomic_ref<u32>(state.ticks).fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  out = capture_stdout([] { EXPECT_EQ(dc_rtc_self_test(0), 0u); });
  stop = true;
  ticker.join();
  EXPECT_EQ(out, "rtc softsim work well!\n");
  state.ticks = 63158400u;
  state.offset = 3600u * 5 + 61;
  out = capture_stdout([] { EXPECT_EQ(dc_rtc_show(0), 0u); });
  EXPECT_EQ(out, "----------this is softsim----------\ncurrent time is     :02-01-01,05:01:01\nday in week         :0\n");
}

}  // namespace
