// The I2C, MDIO and SPI bus classes and their user drivers against the
// simulated bus drivers and chip models: class codes, the records the
// kernel receives, transfers into EEPROM-like memories, PHY register files
// and SPI devices, shows, self tests, and failures at every step.
#include <bsp/bus.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/capture.h"
#include "sim/chips.h"
#include "sim/drivers/tovi_bus.h"

namespace {

using sim::capture_stdout;
using Bytes = std::vector<uint8_t>;

// Drives the public I2C, MDIO and SPI calls from end to end on a simulated board. Each fixture
// installs a simulated kernel bus, and its create() fills a slot through the user driver's install
// function; chip models are attached by the fixture or the test. Tests check both the returned
// code and what the bus or chip recorded, use fail() to make an ioctl fail, and capture stdout to
// check messages. The slot tables outlive a test, so each TearDown deletes every slot before the
// board is destroyed.
template <class F>
dc_dev_desc desc(F install, void *param) {
  return dc_dev_desc{reinterpret_cast<dc_dev_install_fn>(install), param};
}

// ---------------------------------------------------------------------------
// I2C
// ---------------------------------------------------------------------------
class I2c : public ::testing::Test {
 protected:
  // The bus number 2 must match the first field of param. The memory has 512 bytes, pages of 16
  // and two address bytes, which the wrap tests rely on.
  void SetUp() override {
    bus = sim::install_tovi_i2c(board, 2);
    eeprom = std::make_shared<sim::I2cMemory>(512, 16, 2);
    bus->attach(0x50, eeprom);
  }
  // Runs before the fixture's members are destroyed, so drivers close while their simulated board
  // still exists. Results are ignored because most slots are empty.
  void TearDown() override {
    for (u32 i = 0; i < DC_BUS_SLOTS; i++) dc_delete_i2c(i);
  }
  // param is passed by address at the time of the call, so a test can change it first to create a
  // different or failing driver.
  u32 create(u32 index = 0) {
    dc_dev_desc d = desc(dc_i2c_usr_install, &param);
    return dc_new_i2c(index, &d);
  }
  sim::Board board;
  std::shared_ptr<sim::ToviI2c> bus;
  std::shared_ptr<sim::I2cMemory> eeprom;
  dc_i2c_usr_param param = {2, 400, 50};
};

TEST_F(I2c, ClassCodesAndArgumentChecks) {
  u8 b[4] = {};
  // Must come before create(), while slot 0 is still empty.
  EXPECT_EQ(dc_i2c_read(0, 0x50, 4, b), DC_I2C_ERR_NO_DEV);
  ASSERT_EQ(create(), 0u);
  EXPECT_EQ(create(), DC_I2C_ERR_EXIST);
  struct Case {
    const char *what;
    u32 rc;
    u32 want;
  };
  // The calls run in list order while the array is initialised; the loop below only compares the
  // stored results.
  const Case cases[] = {
      {"read index 8", dc_i2c_read(8, 0x50, 4, b), DC_I2C_ERR_PARAM},
      {"read NULL buffer", dc_i2c_read(0, 0x50, 4, nullptr), DC_I2C_ERR_PARAM},
      {"write NULL buffer", dc_i2c_write(0, 0x50, 4, nullptr), DC_I2C_ERR_PARAM},
      {"write_read NULL read buffer", dc_i2c_write_read(0, 0x50, 1, b, 4, nullptr), DC_I2C_ERR_PARAM},
      {"empty slot", dc_i2c_write(1, 0x50, 1, b), DC_I2C_ERR_NO_DEV},
      {"buf2 sum overflows", dc_i2c_write_buf2(0, 0x50, 0xFFFFFFF0u, b, 0x20, b), DC_I2C_ERR_PARAM},
      {"buf2 len1 0", dc_i2c_write_buf2(0, 0x50, 0, b, 1, b), DC_I2C_ERR_PARAM},
      {"buf2 len2 0", dc_i2c_write_buf2(0, 0x50, 1, b, 0, b), DC_I2C_ERR_PARAM},
      {"buf2 NULL", dc_i2c_write_buf2(0, 0x50, 1, nullptr, 1, b), DC_I2C_ERR_PARAM},
      {"buf2 index 8", dc_i2c_write_buf2(8, 0x50, 1, b, 1, b), DC_I2C_ERR_PARAM},
      {"buf2 empty slot", dc_i2c_write_buf2(3, 0x50, 1, b, 1, b), DC_I2C_ERR_NO_DEV},
      {"self test", dc_i2c_self_test(0), 0},
      {"self test index 8", dc_i2c_self_test(8), DC_I2C_ERR_PARAM},
  };
  for (const auto &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  // The list includes a successful self test, so this also shows that the self test sends no
  // transfer.
  EXPECT_EQ(bus->transfers(), 0u) << "refused calls reach no driver";
}

TEST_F(I2c, TransfersReachTheMemoryWithPageWrapAndAddressWidth) {
  ASSERT_EQ(create(), 0u);
  EXPECT_TRUE(bus->set_up());
  EXPECT_EQ(bus->speed(), 400u);
  EXPECT_EQ(bus->high_ratio(), 50u);
  // Address 0x1FC (two address bytes) and 8 data bytes: the page of 16 at
  // 0x1F0 wraps to its start.
  const Bytes w = {0x01, 0xFC, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(dc_i2c_write(0, 0x50, static_cast<u32>(w.size()), w.data()), 0u);
  Bytes mem = eeprom->contents();
  EXPECT_EQ(Bytes(mem.begin() + 0x1FC, mem.begin() + 0x200), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(mem.begin() + 0x1F0, mem.begin() + 0x1F4), (Bytes{5, 6, 7, 8}));
  // Random read: the address written, then the read from it, wrapping at
  // the end of the memory.
  const u8 at[2] = {0x01, 0xFE};
  u8 r[4] = {};
  ASSERT_EQ(dc_i2c_write_read(0, 0x50, 2, at, 4, r), 0u);
  // 0x1FE and 0x1FF still hold 3 and 4 from the write above; the read then wraps to 0x000 and
  // 0x001, which were never written and hold 0xFF.
  EXPECT_EQ(Bytes(r, r + 4), (Bytes{3, 4, 0xFF, 0xFF}));
  // The two-buffer write joins address and data into one transfer.
  const u8 addr[2] = {0x00, 0x10};
  const u8 data[3] = {0xA, 0xB, 0xC};
  // Earlier writes have already been counted, so only the increase can show that two buffers made
  // one transfer.
  unsigned before = bus->transfers();
  ASSERT_EQ(dc_i2c_write_buf2(0, 0x50, 2, addr, 3, data), 0u);
  EXPECT_EQ(bus->transfers(), before + 1);
  mem = eeprom->contents();
  EXPECT_EQ(Bytes(mem.begin() + 0x10, mem.begin() + 0x13), (Bytes{0xA, 0xB, 0xC}));
  // A plain read continues where the pointer stands.
  ASSERT_EQ(dc_i2c_write(0, 0x50, 2, addr), 0u);
  // The write before it carried only the address 0x0010, which moves the pointer without storing
  // data.
  ASSERT_EQ(dc_i2c_read(0, 0x50, 2, r), 0u);
  EXPECT_EQ(Bytes(r, r + 2), (Bytes{0xA, 0xB}));
}

TEST_F(I2c, DriverFailuresAreLoggedAndReturned) {
  ASSERT_EQ(create(), 0u);
  u8 b[2] = {0, 0};
  // No chip is attached at 0x51, so the transfer fails and the driver's -1 arrives as 0xFFFFFFFF
  // in a u32.
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_i2c_read(0, 0x51, 2, b), 0xFFFFFFFFu); });
  EXPECT_EQ(out, "") << "transfer failures are logged at level 4";
  // Here the address is right and the chip itself refuses, a second way for a transfer to fail.
  eeprom->fail_next();
  EXPECT_EQ(dc_i2c_write(0, 0x50, 2, b), 0xFFFFFFFFu);
  // Opening, set-up and path failures at init.
  struct Case {
    dc_i2c_usr_param p;
    u32 rc;
    const char *msg;
  };
  // Bus 3 has no device node, speed 0 is refused at set-up, and bus number 1000000 makes the
  // formatting of the device path fail.
  const Case cases[] = {
      {{3, 100, 50}, DC_I2C_USR_ERR_OPEN, "open /dev/tovi_i2c3 error!\n"},
      {{2, 0, 50}, DC_I2C_USR_ERR_IOCTL, "i2c ioctl error![ffffffff]\n"},
      {{1000000, 100, 50}, 1, "snprintf_s failed!rc = 0x"},
  };
  for (const auto &c : cases) {
    param = c.p;
    u32 r = 0;
    // Slot 1 is used because slot 0 is occupied. Each failed create must leave it empty, or the
    // next case would report an existing device.
    out = capture_stdout([&] { r = create(1); });
    EXPECT_EQ(r, c.rc) << c.msg;
    EXPECT_NE(out.find(c.msg), std::string::npos) << out;
  }
  // Uses the driver object without the registry, to reach checks of the driver that calls through
  // a slot would not show.
  dc_i2c_interf *o = nullptr;
  EXPECT_EQ(dc_i2c_usr_install(nullptr), DC_I2C_USR_ERR_PARAM);
  ASSERT_EQ(dc_i2c_usr_install(&o), 0u);
  EXPECT_EQ(o->init(o, nullptr), DC_I2C_USR_ERR_PARAM);
  out = capture_stdout([&] { EXPECT_EQ(o->transfer(nullptr, 0, 0, nullptr, 0, 0, nullptr), DC_I2C_USR_ERR_PARAM); });
  EXPECT_NE(out.find("input param is null!\n"), std::string::npos);
  // An object that was never initialised must still be destroyed without error.
  EXPECT_EQ(o->destroy(o), 0u);
}

TEST_F(I2c, ShowAndDelete) {
  ASSERT_EQ(create(), 0u);
  bus->reset_count(3);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(dc_i2c_show(0), 0u); }),
            "i2c:2,speed:400K,high_ratio:50%\nbus reset count=3\n");
  // The settings line appears even though the ioctl fails, because it is printed before the reset
  // count is requested.
  bus->fail(sim::Op::Ioctl, 1, EIO, -1);
  EXPECT_EQ(capture_stdout([] { dc_i2c_show(0); }), "i2c:2,speed:400K,high_ratio:50%\ni2c ioctl error![0xffffffff]\n");
  // A failing release is reported, and the object, node and semaphore are
  // released all the same (the sanitizer build checks for leaks).
  bus->fail(sim::Op::Ioctl, 1, EIO, -1);
  std::string out = capture_stdout([] { EXPECT_EQ(dc_delete_i2c(0), 0u); });
  EXPECT_NE(out.find("i2c ioctl error![0xffffffff]\n"), std::string::npos) << out;
  u8 b = 0;
  EXPECT_EQ(dc_i2c_read(0, 0x50, 1, &b), DC_I2C_ERR_NO_DEV);
  // Creating again in slot 0 shows that the failed release did not leave the slot occupied.
  ASSERT_EQ(create(), 0u);
  EXPECT_EQ(dc_delete_i2c(0), 0u);
  // Two deletes but one release: the one whose ioctl failed is not counted.
  EXPECT_EQ(bus->releases(), 1u);
  EXPECT_FALSE(bus->set_up());
}

// ---------------------------------------------------------------------------
// MDIO
// ---------------------------------------------------------------------------
class Mdio : public ::testing::Test {
 protected:
  void SetUp() override { bus = sim::install_tovi_mdio(board); }
  void TearDown() override {
    for (u32 i = 0; i < DC_BUS_SLOTS; i++) dc_delete_mdio(i);
  }
  u32 create(u32 index = 0) {
    dc_dev_desc d = desc(dc_mdio_usr_install, &param);
    return dc_new_mdio(index, &d);
  }
  sim::Board board;
  std::shared_ptr<sim::ToviMdio> bus;
  // The first field selects bus 1, and the second is the setting that the bus must report after
  // creation.
  dc_mdio_usr_param param = {1, 0x5A};
};

// Yields an object with a destroy function but no init. It is static, so destroy has nothing to
// free.
u32 no_init_install(void **obj) {
  static dc_mdio_interf o = {nullptr, [](dc_mdio_interf *) { return 0u; }, nullptr, nullptr, nullptr, nullptr};
  *obj = &o;
  return 0;
}

TEST_F(Mdio, RegistersOfEveryPhyAddressOnTheOwnBus) {
  dc_dev_desc bad = {no_init_install, nullptr};
  EXPECT_EQ(dc_new_mdio(0, &bad), DC_MDIO_ERR_NO_DEV) << "init is required";
  ASSERT_EQ(create(), 0u);
  EXPECT_EQ(bus->setting(), 0x5Au);
  // The identifier is read as two 16-bit registers: the high half 0x0141 from register 2 and the
  // low half 0x0DD1 from register 3.
  auto phy = std::make_shared<sim::MdioPhy>(0x01410DD1);
  auto other = std::make_shared<sim::MdioPhy>(0x002B0000);
  bus->attach(1, 5, phy);
  bus->attach(0, 5, other);  // same address, another bus
  u16 v = 0;
  ASSERT_EQ(dc_mdio_read(0, 5, 2, &v), 0u);
  EXPECT_EQ(v, 0x0141);
  ASSERT_EQ(dc_mdio_read(0, 5, 3, &v), 0u);
  EXPECT_EQ(v, 0x0DD1);
  ASSERT_EQ(dc_mdio_write(0, 5, 4, 0x1E1), 0u);
  EXPECT_EQ(phy->get(4), 0x1E1);
  // The PHY at the same address on bus 0 is untouched, so the driver must send its own bus number
  // with each request.
  EXPECT_EQ(other->get(4), 0);
  ASSERT_EQ(dc_mdio_write(0, 5, 0, 0x9140), 0u);  // reset bit clears itself
  // 0x9140 without the reset bit 0x8000 leaves 0x1140, the value that the show output below prints
  // for register 0.
  EXPECT_EQ(phy->get(0), 0x1140);
  ASSERT_EQ(dc_mdio_read(0, 6, 2, &v), 0u);
  EXPECT_EQ(v, 0xFFFF) << "no PHY: the bus pull-up";
  // Registers run from 0 to 31, so 32 is the first invalid number. The class layer does not check
  // it; the error comes from the driver.
  EXPECT_EQ(dc_mdio_read(0, 5, 32, &v), DC_MDIO_USR_ERR_REQ) << "register 32 does not exist";
  EXPECT_EQ(dc_mdio_read(0, 5, 2, nullptr), DC_MDIO_ERR_PARAM);
  EXPECT_EQ(dc_mdio_read(8, 5, 2, &v), DC_MDIO_ERR_PARAM);
  EXPECT_EQ(dc_mdio_write(8, 5, 2, 0), DC_MDIO_ERR_PARAM);
  EXPECT_EQ(dc_mdio_write(1, 5, 2, 0), DC_MDIO_ERR_NO_DEV);

  EXPECT_EQ(dc_mdio_self_test(0), 0u);
  std::string out = capture_stdout([] { EXPECT_EQ(dc_mdio_show(0), 0u); });
  // Show finds the PHY at address 5 by itself and prints its first four registers.
  EXPECT_EQ(out,
            "phy[0x5], reg[0x0]=0x1140\nphy[0x5], reg[0x1]=0x7949\nphy[0x5], reg[0x2]=0x0141\n"
            "phy[0x5], reg[0x3]=0x0DD1\n");
}

TEST_F(Mdio, SelfTestAndInitFailures) {
  ASSERT_EQ(create(), 0u);
  // No PHY is attached yet, and an idle bus reading 0xFFFF must not pass for one.
  EXPECT_EQ(dc_mdio_self_test(0), DC_MDIO_USR_ERR_REQ) << "every address reads 0xFFFF";
  auto zero = std::make_shared<sim::MdioPhy>(0);
  bus->attach(1, 0, zero);
  EXPECT_EQ(dc_mdio_self_test(0), DC_MDIO_USR_ERR_REQ) << "an identifier of 0 is no PHY";
  // Address 31 is the last one, so success here shows that the scan goes on past the zero
  // identifier at address 0 to the end.
  bus->attach(1, 31, std::make_shared<sim::MdioPhy>());
  EXPECT_EQ(dc_mdio_self_test(0), 0u);
  // Even with a working PHY attached, a failed request must fail the self test.
  bus->fail(sim::Op::Ioctl, 1, EIO, -1);
  EXPECT_EQ(dc_mdio_self_test(0), DC_MDIO_USR_ERR_REQ);
  bus->fail(sim::Op::Ioctl, 1, EIO, -1);
  EXPECT_EQ(dc_mdio_show(0), DC_MDIO_USR_ERR_REQ);

  bus->fail(sim::Op::Ioctl, 1, EIO, -1);
  EXPECT_EQ(create(1), DC_MDIO_USR_ERR_REQ) << "set-up refused";
  // The driver is set to bus 1 yet needs this node: one device node serves all buses, and the bus
  // number travels in the request.
  board.remove_node("/dev/tovi_mdio0");
  capture_stdout([&] { EXPECT_EQ(create(2), DC_MDIO_USR_ERR_OPEN); });
  dc_dev_desc d = desc(dc_mdio_usr_install, nullptr);
  EXPECT_EQ(dc_new_mdio(3, &d), DC_MDIO_ERR_PARAM);
  EXPECT_EQ(dc_mdio_usr_install(nullptr), DC_MDIO_USR_ERR_PARAM);
}

// ---------------------------------------------------------------------------
// SPI
// ---------------------------------------------------------------------------
class Spi : public ::testing::Test {
 protected:
  // Chip select 0 gets a 256-byte memory with 16-byte pages and one address byte, and 255 gets a
  // loopback; 1 to 3 stay without a device.
  void SetUp() override {
    bus = sim::install_tovi_spi(board, 1);
    flash = std::make_shared<sim::SpiMemory>(256, 16, 1);
    bus->attach(0, flash);
    bus->attach(255, std::make_shared<sim::SpiLoopback>());
  }
  void TearDown() override {
    for (u32 i = 0; i < DC_BUS_SLOTS; i++) dc_delete_spi(i);
  }
  // bus_no is passed by address, so a test selects another bus by changing it before the call.
  u32 create(u32 index = 0) {
    dc_dev_desc d = desc(dc_spi_usr_install, &bus_no);
    return dc_new_spi(index, &d);
  }
  sim::Board board;
  std::shared_ptr<sim::ToviSpi> bus;
  std::shared_ptr<sim::SpiMemory> flash;
  u8 bus_no = 1;
};

TEST_F(Spi, ChipSelectsAndArguments) {
  ASSERT_EQ(create(), 0u);
  // The exported table is the registry's own storage, so a created object is visible in it at
  // once.
  EXPECT_NE(g_spi_interf[0], nullptr);
  dc_spi_config cfg = {0, 8, 1000000};
  struct Case {
    u8 cs;
    bool ok;
  };
  // The driver accepts 0 to 3 and 255; 4 and 254 lie just outside those values.
  const Case cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {255, true}, {4, false}, {254, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(dc_spi_set_config_mode(0, c.cs, &cfg), c.ok ? 0u : DC_SPI_USR_ERR_PARAM) << int(c.cs);
    dc_spi_config got = {};
    EXPECT_EQ(dc_spi_get_config_mode(0, c.cs, &got), c.ok ? 0u : DC_SPI_USR_ERR_PARAM) << int(c.cs);
    u8 x = 0;
    u32 t = dc_spi_transfer(0, c.cs, 1, &x, &x);
    // Only refused selects have a fixed result here, because selects 1 to 3 have no device and
    // their transfers fail for another reason.
    if (!c.ok) {
      EXPECT_EQ(t, DC_SPI_USR_ERR_PARAM) << int(c.cs);
    }
  }
  // The class layer lets null buffers through, so this is the driver's code; with index 8 below,
  // the class check comes first and gives its own code.
  EXPECT_EQ(dc_spi_transfer(0, 0, 4, nullptr, nullptr), DC_SPI_USR_ERR_PARAM);
  EXPECT_EQ(dc_spi_set_config_mode(0, 0, nullptr), DC_SPI_ERR_PARAM);
  EXPECT_EQ(dc_spi_get_config_mode(8, 0, &cfg), DC_SPI_ERR_PARAM);
  EXPECT_EQ(dc_spi_transfer(8, 0, 1, nullptr, nullptr), DC_SPI_ERR_PARAM);
  EXPECT_EQ(dc_spi_reset(8), DC_SPI_ERR_PARAM);
  EXPECT_EQ(dc_spi_set_gpio_cs(8, &cfg), DC_SPI_ERR_PARAM);
  EXPECT_EQ(dc_spi_reset(1), DC_SPI_ERR_NO_DEV);
  EXPECT_EQ(dc_spi_set_gpio_cs(0, nullptr), DC_SPI_USR_ERR_PARAM);
  EXPECT_EQ(dc_spi_self_test(0), 0u);
  EXPECT_EQ(dc_spi_show(0), 0u);
  // A second init of an opened object.
  EXPECT_EQ(g_spi_interf[0]->init(g_spi_interf[0], &bus_no), DC_SPI_USR_ERR_OPENED);
}

TEST_F(Spi, ConfigurationAndTransfersReachTheDevice) {
  ASSERT_EQ(create(), 0u);
  // Mode 3, 8 bits and 25 MHz differ from the zeroed structures, so a field that was not carried
  // over would show.
  dc_spi_config cfg = {3, 8, 25000000};
  ASSERT_EQ(dc_spi_set_config_mode(0, 0, &cfg), 0u);
  sim::ToviSpi::Config k = bus->config(0);
  EXPECT_TRUE(k.set);
  EXPECT_EQ(k.speed, 25000000u);
  EXPECT_EQ(k.mode, 3);
  EXPECT_EQ(k.bit_width, 8);
  dc_spi_config got = {};
  ASSERT_EQ(dc_spi_get_config_mode(0, 0, &got), 0u);
  EXPECT_EQ(got.mode, 3);
  EXPECT_EQ(got.bit_width, 8);
  EXPECT_EQ(got.speed, 25000000u);

  // Identifier, write enable, page program with wrap, read back.
  u8 id_tx[4] = {0x9F, 0, 0, 0}, id_rx[4] = {};
  ASSERT_EQ(dc_spi_transfer(0, 0, 4, id_tx, id_rx), 0u);
  // The first received byte is clocked in while the command goes out and carries no data, so the
  // identifier starts at index 1.
  EXPECT_EQ(Bytes(id_rx + 1, id_rx + 4), (Bytes{0xEF, 0x40, 0x18}));
  u8 wren = 0x06;
  // Write enable needs a transfer of its own before the program command. A null receive buffer
  // makes the transfer write-only.
  ASSERT_EQ(dc_spi_transfer(0, 0, 1, &wren, nullptr), 0u);
  // Programs four bytes from address 0x1E: 1 and 2 fill 0x1E and 0x1F, then the page of 16 wraps
  // and 3 and 4 land at 0x10 and 0x11.
  const u8 prog[] = {0x02, 0x1E, 1, 2, 3, 4};
  ASSERT_EQ(dc_spi_transfer(0, 0, sizeof prog, prog, nullptr), 0u);
  Bytes mem = flash->contents();
  EXPECT_EQ(Bytes(mem.begin() + 0x1E, mem.begin() + 0x20), (Bytes{1, 2}));
  EXPECT_EQ(Bytes(mem.begin() + 0x10, mem.begin() + 0x12), (Bytes{3, 4}));
  // Programming clears the enable, so each program command needs a new write enable first.
  EXPECT_FALSE(flash->write_enabled());
  u8 rd_tx[5] = {0x03, 0x1F, 0, 0, 0}, rd_rx[5] = {};
  ASSERT_EQ(dc_spi_transfer(0, 0, 5, rd_tx, rd_rx), 0u);
  // The first two bytes cover command and address. Reading from 0x1F gives 2 and then runs into
  // the next page, where unwritten bytes are 0xFF, so reads do not wrap within a page as
  // programming does.
  EXPECT_EQ(Bytes(rd_rx + 2, rd_rx + 5), (Bytes{2, 0xFF, 0xFF}));

  // A chip select without configuration, or without a device, fails in
  // the driver; the failure is logged and returned.
  u8 x = 0;
  // Chip select 2 passes the driver's range check, so the request reaches the bus, which refuses
  // it because nothing was configured.
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_spi_transfer(0, 2, 1, &x, &x), 0xFFFFFFFFu); });
  EXPECT_NE(out.find("QXSPI_CMD_TRANS error!rt=0xffffffff\n"), std::string::npos) << out;
  ASSERT_EQ(dc_spi_set_config_mode(0, 255, &cfg), 0u);
  u8 lb_tx[3] = {7, 8, 9}, lb_rx[3] = {};
  ASSERT_EQ(dc_spi_transfer(0, 255, 3, lb_tx, lb_rx), 0u);
  EXPECT_EQ(Bytes(lb_rx, lb_rx + 3), (Bytes{7, 8, 9}));

  ASSERT_EQ(dc_spi_reset(0), 0u);
  EXPECT_EQ(bus->resets(), 1u);
  // A reset drops the chip select's configuration, so it must be set again before the next
  // transfer.
  EXPECT_FALSE(bus->config(0).set);
  int token = 0;
  ASSERT_EQ(dc_spi_set_gpio_cs(0, &token), 0u);
  // The pointer's own value reaches the kernel side as the ioctl argument; the driver does not
  // read what it points to.
  EXPECT_EQ(bus->gpio_cs_args(), (std::vector<unsigned long>{reinterpret_cast<unsigned long>(&token)}));
  bus->fail(sim::Op::Ioctl, 1, EIO, -1);
  out = capture_stdout([&] { EXPECT_EQ(dc_spi_set_gpio_cs(0, &token), 0xFFFFFFFFu); });
  EXPECT_NE(out.find("QXSPI_CMD_GPIO_CS error!rt=0xffffffff\n"), std::string::npos) << out;
  bus->fail(sim::Op::Ioctl, 1, EIO, -1);
  out = capture_stdout([&] { EXPECT_EQ(dc_spi_reset(0), 0xFFFFFFFFu); });
  EXPECT_NE(out.find("QXSPI_CMD_RESET error!rt=0xffffffff\n"), std::string::npos) << out;
}

// Yields an object whose only operation is destroy. The static object is cleared on each call, so
// no state survives from an earlier create.
u32 partial_install(void **obj) {
  static dc_spi_interf o = {};
  o = dc_spi_interf{};
  o.destroy = [](dc_spi_interf *) { return 0u; };
  *obj = &o;
  return 0;
}
// Without destroy the object could not be released later, so the registry must refuse it.
u32 no_destroy_install(void **obj) {
  static dc_spi_interf o = {};
  *obj = &o;
  return 0;
}

TEST_F(Spi, ClassAndInitFailures) {
  dc_dev_desc nd = {no_destroy_install, nullptr};
  EXPECT_EQ(dc_new_spi(0, &nd), DC_SPI_ERR_NO_DEV) << "an incomplete object";
  dc_dev_desc pd = {partial_install, nullptr};
  // Creation succeeds without init, unlike for MDIO, because the SPI class does not require one.
  ASSERT_EQ(dc_new_spi(0, &pd), 0u);
  dc_spi_config cfg = {};
  // The operations are null pointers here, so these codes come from the class layer and no driver
  // code runs.
  EXPECT_EQ(dc_spi_reset(0), DC_SPI_ERR_NO_OP);
  EXPECT_EQ(dc_spi_set_config_mode(0, 0, &cfg), DC_SPI_ERR_NO_OP);
  EXPECT_EQ(dc_spi_self_test(0), DC_SPI_ERR_NO_OP);
  EXPECT_EQ(dc_delete_spi(0), 0u);

  struct Case {
    u8 bus;
    u32 rc;
    const char *msg;
  };
  // Bus 4 is refused by number, with no message to look for. Bus 2 is a valid number, but this
  // board has no node for it.
  const Case cases[] = {{4, DC_SPI_USR_ERR_PARAM, nullptr}, {2, DC_SPI_USR_ERR_OPEN, "open /dev/tovi_spi2 error!\n"}};
  for (const auto &c : cases) {
    bus_no = c.bus;
    u32 r = 0;
    std::string out = capture_stdout([&] { r = create(1); });
    EXPECT_EQ(r, c.rc) << int(c.bus);
    if (c.msg != nullptr) {
      EXPECT_NE(out.find(c.msg), std::string::npos) << out;
    }
  }
  dc_spi_interf *o = nullptr;
  // This object is installed but never initialised: transfer reports that it is not open, while
  // reset returns the lock error and logs it.
  ASSERT_EQ(dc_spi_usr_install(&o), 0u);
  EXPECT_EQ(o->transfer(o, 0, 1, &bus_no, nullptr), DC_SPI_USR_ERR_NOT_OPEN);
  std::string out = capture_stdout([&] { EXPECT_EQ(o->reset(o), DC_SPI_USR_ERR_LOCK); });
  EXPECT_NE(out.find("spi_open error!rt=0x171000f\n"), std::string::npos) << out;
  EXPECT_EQ(o->destroy(o), DC_SPI_USR_ERR_NOT_OPEN) << "and the object is freed all the same";
  EXPECT_EQ(dc_spi_usr_install(nullptr), DC_SPI_USR_ERR_PARAM);
}

}  // namespace
