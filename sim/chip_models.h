// Chip models of the simulated board for the chip drivers of the RTC,
// sensor, EEPROM and PHY classes, built on the bus chip framework of
// sim/chips.h (attach them to the simulated bus drivers of
// sim/drivers/tovi_bus.h). An EEPROM is an I2cMemory (16 KiB, 64-byte
// pages, two address bytes, write_cycle for its busy time); a temperature
// sensor's register file is an I2cMemory with one address byte.
//
// What they model:
// - RtcChip: a BCD clock chip as a 256-register I2C register file (one
//   address byte; reads and writes run on from the register pointer). Seven
//   time registers from `sec_reg` on: seconds, minutes, hours (24-hour),
//   day of week, day of month, month, year (00..99 of 2000..2099, leap year
//   every fourth year). The day of week is a number 1..7 or one bit per day
//   (bit n-1 for day n). advance() runs the clock with every carry (second,
//   minute, hour, day with month lengths and leap days, month, year, day of
//   week); it keeps the flag bits around the time fields (stop bit 7 of the
//   seconds, bits 7..6 of the hours, bits 7..5 of the month) and toggles the
//   `century_bit` of the month register when the year wraps from 99 to 00.
//   While `stop_bit` of register `stop_reg` is set (the oscillator-stop
//   flag) the clock does not advance. Flags and battery levels are plain
//   registers the test sets. The chip does not advance by itself: a test
//   advances it, or installs before_read() to run code (advance, change a
//   register) before every read phase, as time passing between transfers.
// - Ads7830: an 8-channel I2C converter. A write of one command byte
//   (single-ended bit 7, channel select bits 6..4, power-down bits 3..2
//   both set) starts a conversion; a read returns the result of the
//   conversion before it (the converter answers one command late) and then
//   holds the new one. A command without bits 7, 3 and 2 converts to 0.
// - Ads7953: a 16-channel SPI converter with 16-bit frames (host-order
//   words). A frame whose top four bits are 0001 (manual mode) selects the
//   channel in bits 10..7 and the doubled range with bit 6; the answer of
//   each frame is the conversion selected two frames earlier, as channel
//   number in bits 15..12 and the 12-bit value below. Commands are
//   recorded.
// - Mvl1512Phy: an Ethernet copper PHY: the MdioPhy register file as page
//   0 (advertising every speed in registers 4 and 9), register 22 the page register (every page has its own 32 registers
//   besides it), page 18 register 20 with its self-clearing mode-reset bit
//   15, and a link partner: set_link() changes the link bits of the
//   real-time status (page 0 register 17: bit 10 link, 11 speed and duplex
//   resolved, 13 full duplex, 15..14 speed) and of register 1 (bit 2).
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "sim/chips.h"

namespace sim {

struct RtcLayout {
  uint8_t sec_reg = 0;       // first of the seven time registers
  bool one_hot_wday = false; // the day of week as one bit per day
  uint8_t century_bit = 0;   // bit of the month register toggled at 99 -> 00
  int stop_reg = -1;         // register of the oscillator-stop flag (-1: none)
  uint8_t stop_bit = 0;
};

class RtcChip : public I2cMemory {
 public:
  struct Time {
    unsigned sec, min, hour, wday, mday, mon, year;
    bool operator==(const Time &) const = default;
  };
  explicit RtcChip(RtcLayout layout);
  int read(uint8_t *data, size_t len) override;
  void set_time(const Time &t);
  Time time() const;
  // Runs the clock seconds forward (not while the stop flag is set).
  void advance(unsigned seconds);
  uint8_t reg(unsigned r) const;
  void set_reg(unsigned r, uint8_t v);
  void before_read(std::function<void(RtcChip &)> fn);

 private:
  RtcLayout l_;
  std::mutex hook_mu_;
  std::function<void(RtcChip &)> hook_;
};

class Ads7830 : public I2cChip {
 public:
  int write(const uint8_t *data, size_t len) override;
  int read(uint8_t *data, size_t len) override;
  void set(unsigned channel, uint8_t value);
  std::vector<uint8_t> commands() const;
  // Transfer k from now (0: the next one) fails with -ENXIO, once.
  void fail_at(unsigned k);

 private:
  bool take_fault();
  mutable std::mutex mu_;
  uint8_t values_[8] = {};
  uint8_t cmd_ = 0, result_ = 0;
  std::vector<uint8_t> commands_;
  long fail_at_ = -1;
};

class Ads7953 : public SpiChip {
 public:
  int transfer(const uint8_t *tx, uint8_t *rx, size_t len) override;
  void set(unsigned channel, uint16_t value);
  std::vector<uint16_t> commands() const;
  // Answers with the channel bits of another channel (a too fast bus).
  void garble(bool on);

 private:
  mutable std::mutex mu_;
  uint16_t values_[16] = {};
  int sel_[2] = {-1, -1};
  std::vector<uint16_t> commands_;
  bool garble_ = false;
};

class Mvl1512Phy : public MdioPhy {
 public:
  explicit Mvl1512Phy(uint32_t id = 0x0141'0DD1);
  int read(unsigned reg, uint16_t *value) const override;
  int write(unsigned reg, uint16_t value) override;
  // speed 0, 1, 2 (10, 100, 1000 Mbit/s); a link that is down clears the
  // resolved, speed and duplex bits.
  void set_link(bool up, unsigned speed = 2, bool full = true);
  uint16_t page_reg(unsigned page, unsigned reg) const;
  void set_page_reg(unsigned page, unsigned reg, uint16_t v);

 private:
  static constexpr unsigned kPageReg = 22;
  mutable std::mutex pmu_;
  unsigned page_ = 0;
  std::map<unsigned, std::array<uint16_t, kRegs>> pages_;
};

}  // namespace sim
