// Fakes of the board's kernel bus drivers: I2C "/dev/tovi_i2c<N>", MDIO
// "/dev/tovi_mdio0" and SPI "/dev/tovi_spi<N>". Each passes transfers on to
// the chip models of sim/chips.h attached at bus addresses.
//
// What they model of the kernel drivers:
// - I2C: 0xFF010000 takes the 12-byte set-up record {bus, speed kHz,
//   high ratio %} (a speed of 0 or a ratio above 100 is refused with
//   EINVAL); 0xFF010004 takes the 32-byte transfer record and runs its
//   write phase (wr_len bytes from wr_buf to the 7-bit address wr_addr) and
//   then its read phase; a phase to an address with no chip fails with
//   ENXIO (no acknowledge), a transfer before set-up with EIO, a non-empty
//   phase without a buffer with EFAULT. 0xFF010006 releases the bus (set-up
//   needed again); 0xFF010009 writes the bus-reset count (u32).
// - MDIO: 0xFF010002 takes the bus setting by value and must come first
//   (EIO before); 0xFF010000 reads {bus id, phy, reg} and returns the value;
//   0xFF010001 writes it. An address with no PHY reads 0xFFFF (the bus
//   pull-up) and ignores writes; a register above 31 fails with EINVAL. Every
//   bus id has its own 32 PHY addresses.
// - SPI: 0xFF010000 stores the configuration of a chip select from the
//   16-byte record; 0xFF010003 fills speed, mode and width of a chip select
//   (all 0 until configured); 0xFF010001 runs a full-duplex transfer of the
//   32-byte record with the chip at that chip select (ENODEV when none,
//   EINVAL before the chip select is configured, EFAULT with neither
//   buffer); 0xFF010002 resets the controller (configurations cleared);
//   0xFF010004 records the GPIO chip-select argument (an address).
// Every request is counted; any can be made to fail with Node::fail.
#pragma once

#include <errno.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/chips.h"

namespace sim {

class ToviI2c : public Node {
 public:
  int ioctl(uint32_t req, unsigned long arg) override;
  void attach(uint8_t addr, std::shared_ptr<I2cChip> chip);
  void reset_count(uint32_t n);
  bool set_up() const;
  uint32_t speed() const;
  uint32_t high_ratio() const;
  unsigned transfers() const;
  unsigned releases() const;

 private:
  mutable std::mutex mu_;
  std::map<uint8_t, std::shared_ptr<I2cChip>> chips_;
  bool setup_ = false;
  uint32_t bus_ = 0, speed_ = 0, ratio_ = 0, resets_ = 0;
  unsigned transfers_ = 0, releases_ = 0;
};

class ToviMdio : public Node {
 public:
  int ioctl(uint32_t req, unsigned long arg) override;
  void attach(uint32_t bus_id, uint8_t phy, std::shared_ptr<MdioPhy> chip);
  bool set_up() const;
  uint32_t setting() const;
  unsigned reads() const;
  unsigned writes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<uint32_t, uint8_t>, std::shared_ptr<MdioPhy>> phys_;
  bool setup_ = false;
  uint32_t setting_ = 0;
  unsigned reads_ = 0, writes_ = 0;
};

class ToviSpi : public Node {
 public:
  struct Config {
    bool set = false;
    uint32_t speed = 0;
    uint8_t mode = 0;
    uint8_t bit_width = 0;
  };
  int ioctl(uint32_t req, unsigned long arg) override;
  void attach(uint8_t cs, std::shared_ptr<SpiChip> chip);
  Config config(uint8_t cs) const;
  unsigned resets() const;
  unsigned transfers() const;
  std::vector<unsigned long> gpio_cs_args() const;

 private:
  mutable std::mutex mu_;
  std::map<uint8_t, std::shared_ptr<SpiChip>> chips_;
  std::map<uint8_t, Config> cfg_;
  unsigned resets_ = 0, transfers_ = 0;
  std::vector<unsigned long> gpio_;
};

std::shared_ptr<ToviI2c> install_tovi_i2c(Board &b, unsigned bus);
std::shared_ptr<ToviMdio> install_tovi_mdio(Board &b);
std::shared_ptr<ToviSpi> install_tovi_spi(Board &b, unsigned bus);

}  // namespace sim
