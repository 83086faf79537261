// Chip models of the simulated board: devices that sit on the I2C, MDIO and
// SPI buses (sim/drivers/tovi_bus.h) and answer the transfers the bus
// drivers pass on. They are general so that every chip driver (EEPROM, PHY,
// RTC, sensors) can be tested against them.
//
// What they model:
// - I2cMemory: an EEPROM-like memory (or, with one page as large as the
//   memory, a register file of an RTC or sensor). A write begins with
//   `addr_bytes` address bytes (1 or 2, most significant first), which set
//   the address pointer; the data bytes that follow are stored from the
//   pointer and wrap within the page that holds it (writing past the end of
//   a page overwrites its start, as EEPROM page buffers do). A read returns
//   bytes from the pointer onward and wraps at the end of the memory. The
//   pointer stays where the last byte left it, so a write of only the
//   address followed by a read is the usual random read. The address is
//   taken modulo the memory size. A write-protected memory acknowledges and
//   discards data bytes. Any transfer can be made to fail (NAK, -ENXIO) with
//   fail_next() or fail_at(). With write_cycle(n) the memory is busy after
//   every write that carries data bytes, as an EEPROM during its internal
//   write cycle: the next n transfers are not acknowledged (-ENXIO).
// - MdioPhy: the 32 16-bit registers of one Ethernet PHY (identifier in
//   registers 2 and 3). Bits in `read_only` keep their value on writes and
//   bits in `self_clear` read back as 0 after the write (reset bit 15 of
//   register 0 by default). Registers above 31 do not exist. Chip models
//   with more behaviour (pages, link) derive from it.
// - SpiChip and SpiMemory: a full-duplex SPI device. SpiMemory answers the
//   common serial-memory commands: 0x9F reads the identifier bytes; 0x03
//   reads from an address of `addr_bytes` bytes, wrapping at the end of the
//   memory; 0x02 writes from the address within a page (wrapping within the
//   page); 0x06 sets and 0x04 clears the write-enable latch, which a write
//   needs and clears; 0x05 reads the status (bit 1 write enable). Bytes the
//   device does not drive read as 0xFF. SpiLoopback returns what it gets.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stddef.h>

#include <mutex>
#include <vector>

namespace sim {

// ---- I2C ----
class I2cChip {
 public:
  virtual ~I2cChip() = default;
  // A write or read phase addressed to the chip; 0 or a negative errno.
  virtual int write(const uint8_t *data, size_t len) = 0;
  virtual int read(uint8_t *data, size_t len) = 0;
};

class I2cMemory : public I2cChip {
 public:
  // size bytes (filled with 0xFF), page bytes per page (0: one page as large
  // as the memory), addr_bytes 1 or 2.
  I2cMemory(size_t size, size_t page, unsigned addr_bytes);
  int write(const uint8_t *data, size_t len) override;
  int read(uint8_t *data, size_t len) override;

  std::vector<uint8_t> contents() const;
  void load(size_t at, const std::vector<uint8_t> &bytes);
  size_t pointer() const;
  void write_protect(bool on);
  // The next n transfers (write or read) fail with -ENXIO.
  void fail_next(unsigned n = 1);
  // Transfer k from now (0: the next one) fails with -ENXIO, once.
  void fail_at(unsigned k);
  // After each write with data bytes, the next n transfers fail (-ENXIO).
  void write_cycle(unsigned n);
  unsigned writes() const;
  unsigned reads() const;

 private:
  bool take_fault();
  mutable std::mutex mu_;
  std::vector<uint8_t> mem_;
  size_t page_;
  unsigned addr_bytes_;
  size_t ptr_ = 0;
  bool wp_ = false;
  unsigned faults_ = 0, writes_ = 0, reads_ = 0;
  long fail_at_ = -1;
  unsigned cycle_ = 0, busy_ = 0;
};

// ---- MDIO ----
class MdioPhy {
 public:
  static constexpr unsigned kRegs = 32;
  // A PHY whose identifier registers 2 and 3 hold id >> 16 and id & 0xFFFF.
  explicit MdioPhy(uint32_t id = 0x0141'0DD0);
  virtual ~MdioPhy() = default;
  // 0 or -EINVAL for a register above 31.
  virtual int read(unsigned reg, uint16_t *value) const;
  virtual int write(unsigned reg, uint16_t value);
  // Direct access for tests and behaviour set-up.
  void set(unsigned reg, uint16_t value);
  uint16_t get(unsigned reg) const;
  void read_only(unsigned reg, uint16_t mask);
  void self_clear(unsigned reg, uint16_t mask);

 private:
  mutable std::mutex mu_;
  uint16_t regs_[kRegs] = {};
  uint16_t ro_[kRegs] = {};
  uint16_t sc_[kRegs] = {};
};

// ---- SPI ----
class SpiChip {
 public:
  virtual ~SpiChip() = default;
  // One transfer with chip select held: len bytes out of tx (NULL: zeros)
  // and len bytes into rx (NULL: discarded). 0 or a negative errno.
  virtual int transfer(const uint8_t *tx, uint8_t *rx, size_t len) = 0;
};

class SpiLoopback : public SpiChip {
 public:
  int transfer(const uint8_t *tx, uint8_t *rx, size_t len) override;
};

class SpiMemory : public SpiChip {
 public:
  SpiMemory(size_t size, size_t page, unsigned addr_bytes, std::vector<uint8_t> id = {0xEF, 0x40, 0x18});
  int transfer(const uint8_t *tx, uint8_t *rx, size_t len) override;
  std::vector<uint8_t> contents() const;
  void load(size_t at, const std::vector<uint8_t> &bytes);
  bool write_enabled() const;

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> mem_;
  size_t page_;
  unsigned addr_bytes_;
  std::vector<uint8_t> id_;
  bool wel_ = false;
};

}  // namespace sim
