// The sensor classes and their three chip drivers against converter and
// sensor models on the simulated I2C and SPI buses: class codes and
// messages, command bytes and words, the conversions, bus failures at each
// transfer, the semaphore released on every path, shows.
#include <bsp/bus.h>
#include <bsp/sensor.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/capture.h"
#include "sim/chip_models.h"
#include "sim/drivers/tovi_bus.h"

namespace {

using sim::capture_stdout;

// Each install function has its own type, so it is cast to the descriptor's generic one. The
// descriptor only points at param, which must live until the create call returns.
template <class F>
dc_dev_desc desc(F install, void *param) {
  return dc_dev_desc{reinterpret_cast<dc_dev_install_fn>(install), param};
}

// The caller's bus functions, over the library's bus devices.
u32 i2c_wr(u32 bus, u32 addr, u32 wlen, const u8 *wbuf, u32 rlen, u8 *rbuf) {
  // The drivers pass the address as 32 bits; the bus library takes 8.
  return dc_i2c_write_read(bus, static_cast<u8>(addr), wlen, wbuf, rlen, rbuf);
}
// Receives the address of mode inside the ADS7953 record and reads it as a dc_spi_config, so width
// and speed are taken from the fields that follow mode.
u32 spi_cfg(u32 bus, u32 cs, const void *mode_record) {
  return dc_spi_set_config_mode(bus, static_cast<u8>(cs), static_cast<const dc_spi_config *>(mode_record));
}
u32 spi_xfer(u32 bus, u32 cs, u32 len, const u8 *tx, u8 *rx) { return dc_spi_transfer(bus, static_cast<u8>(cs), len, tx, rx); }

// Puts chip models behind simulated buses and creates the library's bus devices over them. A read
// in a test thus runs through class, driver, bus function, bus device and model. Sensors are
// created by each test, since slots and parameters differ.
class Sensors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Simulated bus 3 is reached as I2C device 1 below; the sensor parameters name the device
    // number, not the bus.
    i2c = sim::install_tovi_i2c(board, 3);
    i2c->attach(0x48, ads7830);
    i2c->attach(0x49, adt75);
    dc_i2c_usr_param ip = {3, 100, 50};
    dc_dev_desc di = desc(dc_i2c_usr_install, &ip);
    ASSERT_EQ(dc_new_i2c(1, &di), 0u);
    spi = sim::install_tovi_spi(board, 2);
    // The model hangs on chip select 1, the one ads7953_param names.
    spi->attach(1, ads7953);
    u8 bus_no = 2;
    dc_dev_desc ds = desc(dc_spi_usr_install, &bus_no);
    // SPI device 4 stands over simulated bus 2.
    ASSERT_EQ(dc_new_spi(4, &ds), 0u);
  }
  void TearDown() override {
    // All slots are tried because tests use different ones; the codes for empty slots are ignored.
    // Sensors go before the buses they talk through.
    for (u32 i = 0; i < DC_SENSOR_NUM; i++) {
      dc_delete_volsensor(i);
      dc_delete_tempsensor(i);
    }
    dc_delete_i2c(1);
    dc_delete_spi(4);
  }
  // The descriptor dies on return, but the parameter record is a fixture member, so a test can
  // alter it before creating a sensor.
  u32 new_ads7830(u32 index) {
    dc_dev_desc d = desc(dc_volsensor_ads7830_install, &ads7830_param);
    return dc_new_volsensor(index, &d);
  }
  u32 new_ads7953(u32 index) {
    dc_dev_desc d = desc(dc_volsensor_ads7953_install, &ads7953_param);
    return dc_new_volsensor(index, &d);
  }
  u32 new_adt75(u32 index) {
    dc_dev_desc d = desc(dc_tempsensor_adt75_install, &adt75_param);
    return dc_new_tempsensor(index, &d);
  }
  sim::Board board;
  std::shared_ptr<sim::ToviI2c> i2c;
  std::shared_ptr<sim::ToviSpi> spi;
  std::shared_ptr<sim::Ads7830> ads7830 = std::make_shared<sim::Ads7830>();
  // A plain memory model is enough for this sensor: the tests load two bytes at register 0.
  std::shared_ptr<sim::I2cMemory> adt75 = std::make_shared<sim::I2cMemory>(256, 0, 1);
  std::shared_ptr<sim::Ads7953> ads7953 = std::make_shared<sim::Ads7953>();
  // Device address, bus device number, transfer function.
  dc_sensor_i2c_param ads7830_param = {0x48, 1, i2c_wr};
  dc_sensor_i2c_param adt75_param = {0x49, 1, i2c_wr};
  // Chip select 1, SPI device 4, mode 0, 16 bits. The two zeros at the end are range marker and
  // mask, so channels start in the single range.
  dc_ads7953_param ads7953_param = {1, 4, 0, 16, {0, 0}, 1000000, spi_cfg, spi_xfer, 0, 0};
};

TEST_F(Sensors, ClassCodesAndMessages) {
  u32 v = 0;
  // The index and pointer are valid here, so the empty slot is what is reported.
  EXPECT_EQ(dc_volsensor_get_addata(0, 0, &v), DC_VOLSENSOR_ERR_NO_DEV);
  EXPECT_EQ(dc_volsensor_enable_interrefad(0, 1), DC_VOLSENSOR_ERR_NO_DEV) << "slot checked";
  // Index 8 is the first one past the slots.
  EXPECT_EQ(dc_volsensor_enable_interrefad(8, 1), DC_VOLSENSOR_ERR_PARAM) << "index checked";
  ASSERT_EQ(new_ads7830(0), 0u);
  ASSERT_EQ(new_ads7953(1), 0u);
  ASSERT_EQ(new_adt75(0), 0u);
  EXPECT_NE(g_volsensor_interf[0], nullptr);
  EXPECT_NE(g_tempsensor_interf[0], nullptr);
  // A taken slot is refused, and the sensor in it stays: the calls on slot 0 below still succeed.
  EXPECT_EQ(new_ads7830(0), DC_VOLSENSOR_ERR_EXIST);
  EXPECT_EQ(new_adt75(0), DC_TEMPSENSOR_ERR_EXIST);
  EXPECT_EQ(new_adt75(8), DC_TEMPSENSOR_ERR_PARAM);
  EXPECT_EQ(dc_new_volsensor(2, nullptr), DC_VOLSENSOR_ERR_PARAM);
  // The ADS7830 accepts the call without doing anything; the ADS7953 leaves the entry null, hence
  // the different code next.
  EXPECT_EQ(dc_volsensor_enable_interrefad(0, 1), 0u);
  EXPECT_EQ(dc_volsensor_enable_interrefad(1, 1), DC_VOLSENSOR_ERR_NO_OP) << "the ADS7953 has none";
  EXPECT_EQ(dc_volsensor_self_test(0), 0u);
  EXPECT_EQ(dc_volsensor_self_test(1), 0u);
  EXPECT_EQ(dc_tempsensor_self_test(0), 0u);
  EXPECT_EQ(dc_tempsensor_self_test(1), DC_TEMPSENSOR_ERR_NO_DEV);
  // Both arguments are wrong here; the null pointer is reported, which fixes the order of the
  // checks.
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(dc_tempsensor_read_temp(8, nullptr), DC_TEMPSENSOR_ERR_PARAM); }),
            "dc_tempsensor_read_temp: param is NULL\n");
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(dc_tempsensor_read_temp(8, &v), DC_TEMPSENSOR_ERR_PARAM); }),
            "dc_tempsensor_read_temp: invalid index: 8\n");
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(dc_volsensor_get_addata(9, 0, &v), DC_VOLSENSOR_ERR_PARAM); }),
            "dc_volsensor_get_addata: invalid index: 9\n");
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(dc_volsensor_get_addata(0, 0, nullptr), DC_VOLSENSOR_ERR_PARAM); }),
            "dc_volsensor_get_addata: param is NULL\n");
  // The install functions are called directly, so the codes are the drivers' own and not those of
  // the class.
  EXPECT_EQ(dc_volsensor_ads7830_install(nullptr), DC_ADS7830_ERR_PARAM);
  EXPECT_EQ(dc_volsensor_ads7953_install(nullptr), DC_ADS7953_ERR_PARAM);
  EXPECT_EQ(dc_tempsensor_adt75_install(nullptr), DC_ADT75_ERR_PARAM);
  // The first delete empties the slot, the second finds it empty.
  EXPECT_EQ(dc_delete_volsensor(0), 0u);
  EXPECT_EQ(dc_delete_volsensor(0), DC_VOLSENSOR_ERR_NO_DEV);
  EXPECT_EQ(g_volsensor_interf[0], nullptr);
  // A record without its bus function fails init and leaves the slot empty.
  dc_sensor_i2c_param none = {0x48, 1, nullptr};
  dc_dev_desc d = desc(dc_volsensor_ads7830_install, &none);
  // The driver's own init code comes through the class unchanged.
  EXPECT_EQ(dc_new_volsensor(3, &d), DC_ADS7830_ERR_PARAM);
  dc_dev_desc dt = desc(dc_tempsensor_adt75_install, &none);
  EXPECT_EQ(dc_new_tempsensor(3, &dt), DC_ADT75_ERR_PARAM);
  EXPECT_EQ(g_tempsensor_interf[3], nullptr);
}

TEST_F(Sensors, Ads7830CommandsConversionsAndBusFailures) {
  ASSERT_EQ(new_ads7830(2), 0u);
  // Each channel gets a different value, 0x10, 0x21 and so on to 0x87, so an answer from the wrong
  // channel shows up.
  for (unsigned ch = 0; ch < 8; ch++) ads7830->set(ch, static_cast<uint8_t>(0x10 + ch * 0x11));
  // Written out by hand instead of computed, to check the driver's channel table independently.
  const u8 cmds[8] = {0x8C, 0xCC, 0x9C, 0xDC, 0xAC, 0xEC, 0xBC, 0xFC};
  for (u32 ch = 0; ch < 8; ch++) {
    u32 v = 0;
    ASSERT_EQ(dc_volsensor_get_addata(2, ch, &v), 0u);
    EXPECT_EQ(v, 0x10u + ch * 0x11u) << "channel " << ch;
    auto c = ads7830->commands();
    // The last two commands the model received must both be for this channel.
    EXPECT_EQ(c.back(), cmds[ch]);
    EXPECT_EQ(c[c.size() - 2], cmds[ch]) << "the command is sent twice";
  }
  // The preset 0xAA shows whether a failed read wrote to the output.
  u32 v = 0xAA;
  EXPECT_EQ(dc_volsensor_get_addata(2, 8, &v), DC_ADS7830_ERR_PARAM);
  // A failure at any of the four transfers fails the read: a read that
  // lost its first answer would hand out the conversion of the channel
  // before.
  for (unsigned k = 0; k < 4; k++) {
    // Leaves a conversion of channel 0 in the model, so a late answer taken for channel 3 would
    // carry the wrong channel's value.
    u32 warm = 0;
    ASSERT_EQ(dc_volsensor_get_addata(2, 0, &warm), 0u);
    // A read makes two write-read calls of two transfers each, hence k from 0 to 3. The failure
    // happens once: the warm read of the next round succeeds.
    ads7830->fail_at(k);
    v = 0xAA;
    EXPECT_EQ(dc_volsensor_get_addata(2, 3, &v), DC_ADS7830_ERR_PARAM) << "failure at transfer " << k;
    EXPECT_EQ(v, 0xAAu);
  }
  std::string out = capture_stdout([] { EXPECT_EQ(dc_volsensor_show(2), 0u); });
  EXPECT_EQ(out.substr(0, 31), "ad7830-i2c:1,device addr:72\nch[");
  // Channel 7 was set to 0x10 + 7 * 0x11 = 0x87 = 135.
  EXPECT_NE(out.find("ch[7]=135\n"), std::string::npos) << out;
  // The first channel fails, and show must end there with the driver's code.
  ads7830->fail_at(0);
  out = capture_stdout([] { EXPECT_EQ(dc_volsensor_show(2), DC_ADS7830_ERR_PARAM); });
  EXPECT_NE(out.find("ads7830 read volsensor failed,channo=0\n"), std::string::npos) << out;
}

TEST_F(Sensors, Ads7953WordsRangeChannelCheckAndTheSemaphoreOnEveryPath) {
  ASSERT_EQ(new_ads7953(0), 0u);
  ads7953->set(3, 0x123);
  u32 v = 0;
  ASSERT_EQ(dc_volsensor_get_addata(0, 3, &v), 0u);
  EXPECT_EQ(v, 0x123u);
  auto c = ads7953->commands();
  ASSERT_GE(c.size(), 3u);
  // One read sends the same word three times: 0x1800 | 3 << 7 = 0x1980.
  EXPECT_EQ(std::vector<uint16_t>(c.end() - 3, c.end()), std::vector<uint16_t>(3, 0x1980));
  // Shows that width and speed reached the bus through the pointer to mode.
  auto cfg = spi->config(1);
  EXPECT_TRUE(cfg.set);
  EXPECT_EQ(cfg.bit_width, 16);
  EXPECT_EQ(cfg.speed, 1000000u);
  EXPECT_EQ(dc_volsensor_get_addata(0, 16, &v), DC_ADS7953_ERR_PARAM);
  // The driver works on its own copy of the parameters, so the sensor must be created anew for the
  // range settings to count.
  ASSERT_EQ(dc_delete_volsensor(0), 0u);
  // The doubled range of channel 3 with the marker.
  ads7953_param.range_marker = DC_ADS7953_RANGE_MARKER;
  ads7953_param.range_mask = 1u << 3;
  ASSERT_EQ(new_ads7953(0), 0u);
  ASSERT_EQ(dc_volsensor_get_addata(0, 3, &v), 0u);
  // Bit 6 is added to the earlier word: 0x1980 | 0x40 = 0x19C0.
  EXPECT_EQ(ads7953->commands().back(), 0x19C0);
  ASSERT_EQ(dc_volsensor_get_addata(0, 2, &v), 0u);
  EXPECT_EQ(ads7953->commands().back(), 0x1900) << "channel 2 keeps the single range";
  // An answer of another channel is refused.
  ads7953->garble(true);
  v = 0xAA;
  EXPECT_EQ(dc_volsensor_get_addata(0, 2, &v), DC_ADS7953_ERR_CHANNEL);
  EXPECT_EQ(v, 0xAAu);
  ads7953->garble(false);
  // Configure and transfer failures come back, and the semaphore is free
  // again after each (a second read would block otherwise).
  spi->fail(sim::Op::Ioctl, 1);  // the configure request
  EXPECT_NE(dc_volsensor_get_addata(0, 2, &v), 0u);
  spi->fail(sim::Op::Ioctl, 2);  // the transfer request
  EXPECT_NE(dc_volsensor_get_addata(0, 2, &v), 0u);
  ads7953->set(2, 0xABC);
  // Would block if either failed read had kept the semaphore.
  ASSERT_EQ(dc_volsensor_get_addata(0, 2, &v), 0u);
  EXPECT_EQ(v, 0xABCu);
  // Width and phase warnings do not stop the init.
  ASSERT_EQ(dc_delete_volsensor(0), 0u);
  // Both settings draw a warning in init: a width other than 16, and the phase bit in mode.
  ads7953_param.bit_width = 8;
  ads7953_param.mode = 1;
  EXPECT_EQ(new_ads7953(0), 0u);
  std::string out = capture_stdout([] { EXPECT_EQ(dc_volsensor_show(0), 0u); });
  EXPECT_EQ(out.substr(0, 50), "ad7953-spi:4,cs:1,bit_width:8,mode:1,speed:1000000");
  // Channel 2 still holds the 0xABC set above, which is 2748.
  EXPECT_NE(out.find("ch[2]= 2748 = 0xabc\n"), std::string::npos) << out;
  spi->fail(sim::Op::Ioctl, 2);  // the transfer of channel 0
  out = capture_stdout([] { EXPECT_EQ(dc_volsensor_show(0), 0u); });
  // The search text starts at the closing bracket because the error code is printed before it.
  EXPECT_NE(out.find(">ads7953_get_addata(0)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ch[15]= "), std::string::npos) << "the show goes on after a failed channel";
}

TEST_F(Sensors, Adt75RawRegisterAndTemperature) {
  ASSERT_EQ(new_adt75(5), 0u);
  struct Case {
    uint8_t hi, lo;
    const char *shown;
  };
  // Register bytes and the text show must print. 0x1900 >> 5 = 200 eighths = 25; 0xFF00 >> 5 =
  // 2040, less 2048 is -8, so -1; 0x0020 is the smallest step, one eighth.
  const Case cases[] = {{0x19, 0x00, "temperature=25.000000"},
                        {0xFF, 0x00, "temperature=-1.000000"},
                        {0x00, 0x20, "temperature=0.125000"},
                        {0xE7, 0x00, "temperature=-25.000000"}};
  for (const Case &c : cases) {
    adt75->load(0, {c.hi, c.lo});
    u32 raw = 0;
    ASSERT_EQ(dc_tempsensor_read_temp(5, &raw), 0u);
    // The class call hands out the register as read, without shift or sign.
    EXPECT_EQ(raw, (u32{c.hi} << 8) | c.lo);
    std::string out = capture_stdout([] { EXPECT_EQ(dc_tempsensor_show(5), 0u); });
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    EXPECT_EQ(out.substr(0, 28), "adt75-i2c:1,device addr:73\nr");
  }
  // The single write-read call has two transfers, the register number and the data; losing either
  // must fail the read and leave the output alone.
  for (unsigned k = 0; k < 2; k++) {
    adt75->fail_at(k);
    u32 raw = 0xAA;
    EXPECT_EQ(dc_tempsensor_read_temp(5, &raw), DC_ADT75_ERR_BUS) << "failure at transfer " << k;
    EXPECT_EQ(raw, 0xAAu);
  }
  adt75->fail_at(0);
  std::string out = capture_stdout([] { EXPECT_EQ(dc_tempsensor_show(5), DC_ADT75_ERR_BUS); });
  // The printed code is the driver's bus error, not the code the bus function returned.
  EXPECT_NE(out.find("adt75_read_temp failed,rc = 0x1810006\r\n"), std::string::npos) << out;
}

}  // namespace
