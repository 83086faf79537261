// The chip models and counter windows of the simulated board on their own:
// the behaviours the chip drivers will rely on.
#include "sim/chips.h"

#include <sched.h>

#include <vector>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/chip_models.h"
#include "sim/counter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each row starts with a fresh memory, so 0xFF in the expected bytes marks places the write must
// not have touched. In the third row 0x85 is 133, and 133 modulo 128 gives 5.
TEST(I2cMemoryModel, AddressWidthPageWrapAndReadWrap) {
  struct Case {
    size_t size, page;
    unsigned addr_bytes;
    Bytes write;    // address bytes, then data
    size_t at;      // where to look
    Bytes expect;
  };
  const Case cases[] = {
      {256, 8, 1, {0x06, 1, 2, 3, 4}, 0, {3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}},  // wraps within page 0
      {4096, 32, 2, {0x01, 0x02, 9}, 0x102, {9}},                            // two address bytes
      {128, 16, 1, {0x85, 7}, 0x05, {7}},                                    // address modulo the size
      {64, 0, 1, {0x3F, 1, 2}, 0, {2}},                                      // one page: wraps at the end
  };
  for (const auto &c : cases) {
    sim::I2cMemory m(c.size, c.page, c.addr_bytes);
    ASSERT_EQ(m.write(c.write.data(), c.write.size()), 0);
    Bytes mem = m.contents();
    EXPECT_EQ(Bytes(mem.begin() + c.at, mem.begin() + c.at + c.expect.size()), c.expect) << c.size;
  }
  sim::I2cMemory m(16, 16, 1);
  m.load(14, {0xA, 0xB});
  const uint8_t addr = 14;
  // A write of the address alone moves the pointer and stores nothing; the read then takes bytes
  // 14, 15, 0 and 1 and leaves the pointer at 2.
  ASSERT_EQ(m.write(&addr, 1), 0);
  uint8_t r[4] = {};
  ASSERT_EQ(m.read(r, 4), 0);
  EXPECT_EQ(Bytes(r, r + 4), (Bytes{0xA, 0xB, 0xFF, 0xFF})) << "reads wrap at the end of the memory";
  EXPECT_EQ(m.pointer(), 2u);
  m.write_protect(true);
  const uint8_t w[2] = {0, 0x55};
  // The protected write still returns 0, so only the contents show that the data was dropped.
  ASSERT_EQ(m.write(w, 2), 0);
  EXPECT_EQ(m.contents()[0], 0xFF);
  // Arms one fault: the first read uses it up and the second succeeds.
  m.fail_next();
  EXPECT_EQ(m.read(r, 1), -ENXIO);
  EXPECT_EQ(m.read(r, 1), 0);
}

TEST(I2cMemoryModel, SingleFaultAndBusyWriteCycle) {
  sim::I2cMemory m(64, 8, 1);
  const uint8_t w[2] = {0x03, 0x55};
  uint8_t b = 0;
  m.fail_at(1);
  EXPECT_EQ(m.write(w, 2), 0);
  EXPECT_EQ(m.read(&b, 1), -ENXIO) << "the second transfer fails";
  EXPECT_EQ(m.read(&b, 1), 0) << "once";
  m.write_cycle(2);
  EXPECT_EQ(m.write(w, 1), 0) << "an address alone starts no write cycle";
  EXPECT_EQ(m.read(&b, 1), 0);
  EXPECT_EQ(m.write(w, 2), 0);
  EXPECT_EQ(m.read(&b, 1), -ENXIO);
  EXPECT_EQ(m.read(&b, 1), -ENXIO);
  EXPECT_EQ(m.read(&b, 1), 0) << "ready after the cycle";
}

TEST(RtcChipModel, CarriesLeapDaysWeekDaysCenturyAndStopFlag) {
  sim::RtcChip c({0x00, true, 0x80, 0x0E, 0x80});
  c.set_time({59, 59, 23, 7, 28, 2, 96});
  c.advance(1);
  EXPECT_EQ(c.time(), (sim::RtcChip::Time{0, 0, 0, 1, 29, 2, 96}));
  EXPECT_EQ(c.reg(3), 0x01) << "one bit per week day";
  c.set_time({59, 59, 23, 3, 31, 12, 99});
  c.advance(1);
  EXPECT_EQ(c.time(), (sim::RtcChip::Time{0, 0, 0, 4, 1, 1, 0}));
  EXPECT_EQ(c.reg(5) & 0x80, 0x80) << "century toggled";
  c.set_reg(0x0E, 0x80);
  c.advance(5);
  EXPECT_EQ(c.time().sec, 0u) << "stopped oscillator";
}

TEST(ConverterModels, AnswerOneCommandOrTwoFramesLate) {
  sim::Ads7830 a;
  a.set(1, 0x42);
  const uint8_t cmd = 0xCC;  // channel 1
  uint8_t v = 0;
  ASSERT_EQ(a.write(&cmd, 1), 0);
  ASSERT_EQ(a.read(&v, 1), 0);
  EXPECT_EQ(v, 0) << "the conversion before";
  ASSERT_EQ(a.write(&cmd, 1), 0);
  ASSERT_EQ(a.read(&v, 1), 0);
  EXPECT_EQ(v, 0x42);
  sim::Ads7953 s;
  s.set(5, 0x321);
  const uint16_t tx[3] = {0x1A80, 0x1A80, 0x1A80};  // channel 5
  uint16_t rx[3] = {};
  ASSERT_EQ(s.transfer(reinterpret_cast<const uint8_t *>(tx), reinterpret_cast<uint8_t *>(rx), 6), 0);
  EXPECT_EQ(rx[2], 0x5321);
}

TEST(MdioPhyModel, ReadOnlyAndSelfClearingBits) {
  sim::MdioPhy p(0x12345678);
  uint16_t v = 0;
  ASSERT_EQ(p.read(2, &v), 0);
  EXPECT_EQ(v, 0x1234);
  ASSERT_EQ(p.write(2, 0), 0);
  EXPECT_EQ(p.get(2), 0x1234) << "identifier registers are read-only";
  // Register 0 has no read-only bits by default, so its initial 0x1140 is replaced entirely and
  // only the reset bit is dropped.
  ASSERT_EQ(p.write(0, 0x8000 | 0x0100), 0);
  EXPECT_EQ(p.get(0), 0x0100) << "reset clears itself";
  p.read_only(9, 0x00FF);
  // set() ignores the mask just installed, which gives the protected low byte a known value before
  // the write.
  p.set(9, 0x00AA);
  ASSERT_EQ(p.write(9, 0xFF00), 0);
  EXPECT_EQ(p.get(9), 0xFFAA);
  EXPECT_EQ(p.read(32, &v), -EINVAL);
}

TEST(SpiMemoryModel, WriteNeedsTheLatch) {
  sim::SpiMemory m(64, 8, 2);
  // The same bytes are sent twice, before and after the latch is set, so the latch alone explains
  // the different outcome.
  const uint8_t prog[] = {0x02, 0x00, 0x06, 1, 2, 3};
  ASSERT_EQ(m.transfer(prog, nullptr, sizeof prog), 0);
  EXPECT_EQ(m.contents()[6], 0xFF) << "no write enable, no write";
  uint8_t wren = 0x06, st[2] = {0x05, 0}, rx[2] = {};
  ASSERT_EQ(m.transfer(&wren, nullptr, 1), 0);
  ASSERT_EQ(m.transfer(st, rx, 2), 0);
  EXPECT_EQ(rx[1], 0x02);
  // Starting at 6 in an 8-byte page, the three data bytes go to 6, 7 and 0.
  ASSERT_EQ(m.transfer(prog, nullptr, sizeof prog), 0);
  Bytes mem = m.contents();
  EXPECT_EQ(Bytes(mem.begin() + 6, mem.begin() + 8), (Bytes{1, 2}));
  EXPECT_EQ(mem[0], 3) << "wraps within the 8-byte page";
  EXPECT_FALSE(m.write_enabled());
}

TEST(CounterModel, GatesDirectionAndTicks) {
  // Declared before the counters so that it is destroyed after them; their windows point into it.
  sim::MemNode mem(4096);
  // Counting needs bit 0 set at 0x10 and bit 1 clear at 0x14.
  sim::Counter up(mem.data(), {0x100, false, {{0x10, 0x1, 0x1}, {0x14, 0x2, 0x0}}});
  EXPECT_FALSE(up.advance(5));
  up.word(0x10, 1);
  EXPECT_TRUE(up.advance(5, 2));
  EXPECT_EQ(up.count(), 10u);
  up.word(0x14, 2);  // halted
  EXPECT_FALSE(up.advance(1));
  up.word(0x14, 0);
  // One tick from here gives 0x100000000: low word 0, high word 1.
  up.set_raw(0xFFFFFFFFull);
  up.advance();
  EXPECT_EQ(up.word(0x100), 0u);
  EXPECT_EQ(up.word(0x104), 1u) << "the carry reaches the high word in the same store";

  sim::Counter down(mem.data(), {0x200, true, {}});
  // All ones is a count of zero for a down counter, as count() inverts the register.
  down.set_raw(~0ull);
  down.advance(3);
  EXPECT_EQ(down.raw(), ~0ull - 3);
  EXPECT_EQ(down.count(), 3u);

  up.start(1, 0);
  // Earlier calls already applied 6 ticks, so the thread has to add at least 4. The bounded loop
  // ends even if the thread never gets to run.
  for (int i = 0; i < 100000 && up.ticks() < 10; i++) sched_yield();
  up.stop();
  EXPECT_GE(up.ticks(), 10u);
}

}  // namespace
