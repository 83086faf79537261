// The ready-made FPGA table for boards that load their FPGA over SPI (bus
// device 0, chip select 1): the PROGRAM pins on GPIO 45 and 46 clear the
// FPGA, the image goes out in SPI transfers, and GPIO 118 (DONE) tells
// whether the configuration took.
#include <bsp/bus.h>
#include <bsp/clock.h>
#include <bsp/fpga.h>
#include <bsp/gpio.h>
#include <bsp/log.h>
#include <bsp/os.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr u32 kLog = 0x6A00001;
constexpr u32 kPollTries = 5;
constexpr u32 kClearSettleUs = 400;
constexpr u32 kPollUs = 100000;

u32 send(const u8 *bytes, u32 len) {
  u32 r = dc_spi_transfer(DC_FPGA_SPI_INDEX, DC_FPGA_SPI_CS, len, bytes, nullptr);
  if (r != 0) dc_log_msg(kLog, "<0x%x>dc_spi_transfer()\n", r);
  return r;
}

u32 spi_load(u32 index, const u8 *image, u32 len, u32 msb_first, const dc_fpga_ops *) {
  if (image == nullptr || len == 0) return DC_FPGA_ERR_PARAM;
  dc_spi_config cfg = {};
  u32 r = dc_spi_get_config_mode(DC_FPGA_SPI_INDEX, DC_FPGA_SPI_CS, &cfg);
  if (r != 0) {
    dc_log_msg(kLog, "<0x%x>dc_spi_get_config_mode(%d,%d)\n", r, DC_FPGA_SPI_INDEX, DC_FPGA_SPI_CS);
    return r;
  }
  u8 mode = msb_first != 0 ? static_cast<u8>(cfg.mode & ~DC_FPGA_SPI_LSB_FIRST)
                           : static_cast<u8>(cfg.mode | DC_FPGA_SPI_LSB_FIRST);
  if (mode != cfg.mode) {
    cfg.mode = mode;
    r = dc_spi_set_config_mode(DC_FPGA_SPI_INDEX, DC_FPGA_SPI_CS, &cfg);
    if (r != 0) {
      dc_log_msg(kLog, "<0x%x>dc_spi_set_config_mode(%d,%d)\n", r, DC_FPGA_SPI_INDEX, DC_FPGA_SPI_CS);
      return r;
    }
  }
  r = dc_fpga_clear(index);
  if (r != 0) {
    dc_log_msg(kLog, "<0x%x>dc_fpga_clear()\n", r);
    return r;
  }
  for (u32 done = 0; done < len;) {
    u32 n = len - done < DC_FPGA_SPI_CHUNK ? len - done : DC_FPGA_SPI_CHUNK;
    if ((r = send(image + done, n)) != 0) return r;
    done += n;
  }
  auto *empty = static_cast<u8 *>(dc_malloc(DC_FPGA_SPI_TRAILER, kLog));
  if (empty == nullptr) {
    printf("empty malloc fail\r\n");
    return DC_FPGA_ERR_NOMEM;
  }
  memset(empty, 0xFF, DC_FPGA_SPI_TRAILER);
  r = send(empty, DC_FPGA_SPI_TRAILER);
  dc_free(empty);
  if (r != 0) return r;
  if (dc_fpga_is_load(index) == 0) {
    dc_log_msg(kLog, "Load fail, done pin is not high\n");
    return DC_FPGA_ERR_NOT_DONE;
  }
  return 0;
}

// Drives PROGRAM low until DONE falls (the FPGA has dropped its
// configuration), then releases it. A request of the set-up that fails is
// returned, after the pins are released, instead of a clear that did not
// happen; a DONE pin that stays high gives DC_FPGA_CLEAR_TIMEOUT.
u32 program_clear(u32) {
  u32 r = dc_gpio_set_direction(DC_FPGA_GPIO_DONE, DC_GPIO_DIR_IN);
  if (r == 0) r = dc_gpio_set_direction(DC_FPGA_GPIO_PROG_A, DC_GPIO_DIR_OUT);
  if (r == 0) r = dc_gpio_set_data(DC_FPGA_GPIO_PROG_A, 0);
  if (r == 0) r = dc_gpio_set_direction(DC_FPGA_GPIO_PROG_B, DC_GPIO_DIR_OUT);
  if (r == 0) r = dc_gpio_set_data(DC_FPGA_GPIO_PROG_B, 1);
  if (r == 0) r = dc_clock_delay_us(0, kClearSettleUs);
  if (r == 0) {
    r = DC_FPGA_CLEAR_TIMEOUT;
    for (u32 i = 0; i < kPollTries; i++) {
      u32 v = 1;
      if (dc_gpio_get_data(DC_FPGA_GPIO_DONE, &v) == 0 && v == 0) {
        r = 0;
        break;
      }
      (void)dc_clock_delay_us(0, kPollUs);
    }
    if (r != 0) dc_log_msg(kLog, "FPGA_CHECK_TIME time out \n");
  }
  u32 rel = dc_gpio_set_data(DC_FPGA_GPIO_PROG_A, 1);
  if (rel == 0) rel = dc_gpio_set_data(DC_FPGA_GPIO_PROG_B, 0);
  (void)dc_clock_delay_us(0, kPollUs);
  return r != 0 ? r : rel;
}

u32 done_pin(u32) {
  (void)dc_iocfg_set_data(DC_FPGA_GPIO_DONE, 1);
  for (u32 i = 0; i < kPollTries; i++) {
    u32 v = 0;
    if (dc_gpio_get_data(DC_FPGA_GPIO_DONE, &v) == 0 && v == 1) return 1;
  }
  printf("fpga done pin not high!\n");
  return 0;
}

u32 nothing(u32) { return 0; }

}  // namespace

extern "C" BSP_API u32 dc_fpga_get_zr3303_defaut_loading_config(u32, dc_fpga_ops *ops) {
  if (ops == nullptr) return DC_FPGA_ERR_PARAM;
  *ops = dc_fpga_ops{nullptr, spi_load, nullptr, program_clear, done_pin, nothing, nothing};
  return 0;
}
