// The EEPROM class and the 24LC128 driver against a 16 KiB, 64-byte-page
// I2C memory with a busy write cycle on the simulated bus: the messages of
// a write across pages, the chip's end and wrapping ranges, read pieces,
// acknowledge polling, a bus failure at each transfer, and init failures.
#include <bsp/bus.h>
#include <bsp/eeprom.h>

#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/chips.h"
#include "sim/drivers/tovi_bus.h"

namespace {

template <class F>
dc_dev_desc desc(F install, void *param) {
  return dc_dev_desc{reinterpret_cast<dc_dev_install_fn>(install), param};
}

u32 i2c_read(u32 bus, u32 addr, u32 len, u8 *buf) { return dc_i2c_read(bus, static_cast<u8>(addr), len, buf); }
u32 i2c_write(u32 bus, u32 addr, u32 len, const u8 *buf) { return dc_i2c_write(bus, static_cast<u8>(addr), len, buf); }
u32 i2c_wr(u32 bus, u32 addr, u32 wlen, const u8 *wbuf, u32 rlen, u8 *rbuf) {
  return dc_i2c_write_read(bus, static_cast<u8>(addr), wlen, wbuf, rlen, rbuf);
}

using Bytes = std::vector<uint8_t>;

class Eeprom : public ::testing::Test {
 protected:
  void SetUp() override {
    board.time_scale(1000);  // the 10 and 20 ms waits after every message
    bus = sim::install_tovi_i2c(board, 0);
    chip->write_cycle(3);  // three polls go unanswered after each message
    bus->attach(0x50, chip);
    dc_i2c_usr_param ip = {0, 400, 50};
    dc_dev_desc di = desc(dc_i2c_usr_install, &ip);
    ASSERT_EQ(dc_new_i2c(2, &di), 0u);
    dc_dev_desc d = desc(dc_eeprom_24lc128_install, &param);
    ASSERT_EQ(dc_new_eeprom(1, &d), 0u);
  }
  void TearDown() override {
    for (u32 i = 0; i < DC_EEPROM_NUM; i++) dc_delete_eeprom(i);
    dc_delete_i2c(2);
  }
  static Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
  }
  sim::Board board;
  std::shared_ptr<sim::ToviI2c> bus;
  std::shared_ptr<sim::I2cMemory> chip = std::make_shared<sim::I2cMemory>(DC_24LC128_SIZE, DC_24LC128_PAGE, 2);
  dc_24lc128_param param = {0x50, 2, i2c_read, i2c_write, i2c_wr, nullptr};
};

TEST_F(Eeprom, ClassCodesAndRanges) {
  u8 b[8] = {};
  EXPECT_NE(g_eeprom_interf[1], nullptr);
  dc_dev_desc d = desc(dc_eeprom_24lc128_install, &param);
  EXPECT_EQ(dc_new_eeprom(1, &d), DC_EEPROM_ERR_EXIST);
  EXPECT_EQ(dc_new_eeprom(8, &d), DC_EEPROM_ERR_PARAM);
  EXPECT_EQ(dc_eeprom_read(8, 0, 1, b), DC_EEPROM_ERR_PARAM);
  EXPECT_EQ(dc_eeprom_read(1, 0, 1, nullptr), DC_EEPROM_ERR_PARAM);
  EXPECT_EQ(dc_eeprom_write(1, 0, 1, nullptr), DC_EEPROM_ERR_PARAM);
  EXPECT_EQ(dc_eeprom_write(0, 0, 1, b), DC_EEPROM_ERR_NO_DEV);
  EXPECT_EQ(dc_eeprom_self_test(1), 0u);
  EXPECT_EQ(dc_eeprom_show(1), 0u);
  EXPECT_EQ(dc_eeprom_show(3), DC_EEPROM_ERR_NO_DEV);
  EXPECT_EQ(dc_eeprom_24lc128_install(nullptr), DC_24LC128_ERR_PARAM);
  const unsigned before = bus->transfers();
  struct Case {
    const char *what;
    u32 offset, len;
  };
  const Case refused[] = {
      {"past the end by one", 16380, 5},
      {"zero length", 0, 0},
      {"offset past the end", 16384, 1},
      {"wraps in 32 bits", 0xFFFFFFF0u, 0x20},
      {"length wraps", 16, 0xFFFFFFF8u},
  };
  for (const Case &c : refused) {
    EXPECT_EQ(dc_eeprom_write(1, c.offset, c.len, b), DC_24LC128_ERR_PARAM) << c.what;
    EXPECT_EQ(dc_eeprom_read(1, c.offset, c.len, b), DC_24LC128_ERR_PARAM) << c.what;
  }
  EXPECT_EQ(bus->transfers(), before) << "refused ranges reach no chip";
  EXPECT_EQ(dc_delete_eeprom(1), 0u);
  EXPECT_EQ(g_eeprom_interf[1], nullptr);
}

TEST_F(Eeprom, WriteAcrossPagesSendsHeadPagesAndTailMessages) {
  const Bytes data = pattern(200, 3);
  const unsigned w0 = chip->writes();
  ASSERT_EQ(dc_eeprom_write(1, 60, 200, data.data()), 0u);
  EXPECT_EQ(chip->writes() - w0, 11u) << "4 single bytes, 3 pages, 4 single bytes";
  Bytes mem = chip->contents();
  EXPECT_EQ(Bytes(mem.begin() + 60, mem.begin() + 260), data);
  EXPECT_EQ(mem[59], 0xFF);
  EXPECT_EQ(mem[260], 0xFF);
  Bytes back(200);
  ASSERT_EQ(dc_eeprom_read(1, 60, 200, back.data()), 0u);
  EXPECT_EQ(back, data);
  // The chip's last bytes and its last page.
  const Bytes last = pattern(64, 9);
  ASSERT_EQ(dc_eeprom_write(1, 16320, 64, last.data()), 0u);
  ASSERT_EQ(dc_eeprom_write(1, 16383, 1, last.data()), 0u);
  mem = chip->contents();
  EXPECT_EQ(Bytes(mem.begin() + 16320, mem.begin() + 16383), Bytes(last.begin(), last.begin() + 63));
  EXPECT_EQ(mem[16383], last[0]);
  // A short write inside one page.
  ASSERT_EQ(dc_eeprom_write(1, 130, 3, data.data()), 0u);
  mem = chip->contents();
  EXPECT_EQ(Bytes(mem.begin() + 130, mem.begin() + 133), Bytes(data.begin(), data.begin() + 3));
}

TEST_F(Eeprom, ReadGoesInPagePiecesAndPollingWaitsOutTheWriteCycle) {
  chip->load(1000, pattern(130, 1));
  const unsigned r0 = chip->reads();
  Bytes back(130);
  ASSERT_EQ(dc_eeprom_read(1, 1000, 130, back.data()), 0u);
  EXPECT_EQ(chip->reads() - r0, 3u) << "64, 64 and 2 bytes";
  EXPECT_EQ(back, pattern(130, 1));
  // A chip that stays busy through all 50 polls.
  chip->write_cycle(60);
  const u8 one = 0x42;
  EXPECT_EQ(dc_eeprom_write(1, 5, 1, &one), DC_24LC128_ERR_BUS);
  u8 b;
  for (int i = 0; i < 20 && dc_i2c_read(2, 0x50, 1, &b) != 0; i++) {
  }  // the rest of that busy time
  chip->write_cycle(49);
  EXPECT_EQ(dc_eeprom_write(1, 6, 1, &one), 0u) << "answered at the 50th poll";
  EXPECT_EQ(chip->contents()[6], 0x42);
}

TEST_F(Eeprom, ABusFailureAtEachTransferFailsTheCallAndWritesNothingWrong) {
  // Read: every transfer carries data, each failure fails the read.
  chip->load(0, pattern(130, 5));
  const unsigned r0 = chip->reads() + chip->writes();
  Bytes back(130);
  ASSERT_EQ(dc_eeprom_read(1, 0, 130, back.data()), 0u);
  const unsigned n = chip->reads() + chip->writes() - r0;
  for (unsigned k = 0; k < n; k++) {
    chip->fail_at(k);
    EXPECT_EQ(dc_eeprom_read(1, 0, 130, back.data()), DC_24LC128_ERR_BUS) << "failure at transfer " << k;
  }
  // Write: a failed message fails the write; a failed poll is polled again.
  const Bytes data = pattern(70, 11);  // 1 page message at 0 and 6 tail bytes
  chip->write_cycle(0);
  const unsigned t0 = chip->reads() + chip->writes();
  ASSERT_EQ(dc_eeprom_write(1, 0, 70, data.data()), 0u);
  const unsigned m = chip->reads() + chip->writes() - t0;
  ASSERT_EQ(m, 14u) << "7 messages, each followed by one poll";
  for (unsigned k = 0; k < m; k++) {
    SCOPED_TRACE(k);
    chip->load(0, Bytes(70, 0xFF));
    chip->fail_at(k);
    const u32 r = dc_eeprom_write(1, 0, 70, data.data());
    const bool message = k % 2 == 0;
    EXPECT_EQ(r, message ? DC_24LC128_ERR_BUS : 0u);
    const Bytes mem = chip->contents();
    const unsigned written = message ? (k == 0 ? 0 : 64 + (k / 2 - 1)) : 70;
    for (unsigned i = 0; i < 70; i++) EXPECT_EQ(mem[i], i < written ? data[i] : 0xFF) << "byte " << i;
  }
}

// An init that fails at its parameter copy deletes its semaphore once and
// leaves the slot empty; a good one after it works.
TEST_F(Eeprom, InitFailureReleasesOnce) {
  dc_dev_desc bad = desc(dc_eeprom_24lc128_install, nullptr);
  EXPECT_EQ(dc_new_eeprom(2, &bad), DC_24LC128_ERR_CREATE);
  EXPECT_EQ(g_eeprom_interf[2], nullptr);
  dc_24lc128_param partial = param;
  partial.read = nullptr;
  dc_dev_desc d2 = desc(dc_eeprom_24lc128_install, &partial);
  EXPECT_EQ(dc_new_eeprom(2, &d2), DC_24LC128_ERR_CREATE);
  dc_dev_desc good = desc(dc_eeprom_24lc128_install, &param);
  ASSERT_EQ(dc_new_eeprom(2, &good), 0u);
  const u8 v = 7;
  EXPECT_EQ(dc_eeprom_write(2, 3, 1, &v), 0u);
}

}  // namespace
