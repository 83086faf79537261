/*
 * Each ioctl copies its argument record out of the caller's memory, checks it, and hands the data
 * to the chip model found in a map keyed by bus address. Results go back as the return value or
 * through the caller's buffers, and failures as -1 with errno. One mutex per node covers set-up
 * state, chip map and counters; it stays held while a chip model runs, so a model must not call
 * back into its node. I2C and MDIO need a set-up request before the first transfer, SPI a
 * configuration per chip select.
 */
#include "sim/drivers/tovi_bus.h"

#include <bsp/bus.h>
#include <string.h>

namespace sim {

namespace {
int refuse(int e) {
  errno = e;
  return -1;
}
// The ioctl argument is an address held in an integer, so T must be a plain record that can be
// copied bytewise. Callers turn the false for address 0 into EFAULT.
template <class T>
bool take(unsigned long arg, T *out) {
  if (arg == 0) return false;
  memcpy(out, reinterpret_cast<const void *>(arg), sizeof *out);
  return true;
}
}  // namespace

// ---------------------------------------------------------------------------
// I2C
// ---------------------------------------------------------------------------
void ToviI2c::attach(uint8_t addr, std::shared_ptr<I2cChip> chip) {
  // Transfers look chips up by the address masked to 7 bits, so a chip attached above 0x7F is not
  // found.
  std::lock_guard<std::mutex> g(mu_);
  chips_[addr] = std::move(chip);
}

void ToviI2c::reset_count(uint32_t n) {
  std::lock_guard<std::mutex> g(mu_);
  resets_ = n;
}

int ToviI2c::ioctl(uint32_t req, unsigned long arg) {
  std::lock_guard<std::mutex> g(mu_);
  switch (req) {
    case DC_I2C_CMD_SETUP: {
      dc_i2c_usr_param p;
      if (!take(arg, &p)) return refuse(EFAULT);
      // A refused set-up changes nothing: settings from an earlier one stay in force.
      if (p.speed == 0 || p.high_ratio > 100) return refuse(EINVAL);
      bus_ = p.bus;
      speed_ = p.speed;
      ratio_ = p.high_ratio;
      setup_ = true;
      return 0;
    }
    case DC_I2C_CMD_TRANSFER: {
      dc_i2c_xfer_req x;
      if (!take(arg, &x)) return refuse(EFAULT);
      if (!setup_) return refuse(EIO);
      // Counted before the buffer and address checks, so a transfer that ends in EFAULT or ENXIO
      // still counts, while one before set-up does not.
      transfers_++;
      if ((x.wr_len != 0 && x.wr_buf == 0) || (x.rd_len != 0 && x.rd_buf == 0)) return refuse(EFAULT);
      if (x.wr_len != 0) {
        // Bit 7 is dropped: 0xD0 finds the chip attached at 0x50.
        auto it = chips_.find(static_cast<uint8_t>(x.wr_addr & 0x7F));
        if (it == chips_.end()) return refuse(ENXIO);
        int r = it->second->write(reinterpret_cast<const uint8_t *>(x.wr_buf), x.wr_len);
        // Chip models report failure as a negative errno value: -5 becomes errno 5 and a result of
        // -1. The read phase is then skipped.
        if (r < 0) return refuse(-r);
      }
      if (x.rd_len != 0) {
        auto it = chips_.find(static_cast<uint8_t>(x.rd_addr & 0x7F));
        // By now the write phase has taken effect; a missing read address does not undo it.
        if (it == chips_.end()) return refuse(ENXIO);
        int r = it->second->read(reinterpret_cast<uint8_t *>(x.rd_buf), x.rd_len);
        if (r < 0) return refuse(-r);
      }
      return 0;
    }
    case DC_I2C_CMD_RELEASE:
      // Only the flag is cleared, so speed() and high_ratio() still report the last set-up.
      setup_ = false;
      releases_++;
      return 0;
    case DC_I2C_CMD_RESET_COUNT:
      if (arg == 0) return refuse(EFAULT);
      memcpy(reinterpret_cast<void *>(arg), &resets_, sizeof resets_);
      return 0;
    default:
      return refuse(ENOTTY);
  }
}

bool ToviI2c::set_up() const {
  std::lock_guard<std::mutex> g(mu_);
  return setup_;
}
uint32_t ToviI2c::speed() const {
  std::lock_guard<std::mutex> g(mu_);
  return speed_;
}
uint32_t ToviI2c::high_ratio() const {
  std::lock_guard<std::mutex> g(mu_);
  return ratio_;
}
unsigned ToviI2c::transfers() const {
  std::lock_guard<std::mutex> g(mu_);
  return transfers_;
}
unsigned ToviI2c::releases() const {
  std::lock_guard<std::mutex> g(mu_);
  return releases_;
}

// ---------------------------------------------------------------------------
// MDIO
// ---------------------------------------------------------------------------
void ToviMdio::attach(uint32_t bus_id, uint8_t phy, std::shared_ptr<MdioPhy> chip) {
  std::lock_guard<std::mutex> g(mu_);
  // Keyed by the pair, so the same PHY address on two bus ids can hold two different chips.
  phys_[{bus_id, phy}] = std::move(chip);
}

int ToviMdio::ioctl(uint32_t req, unsigned long arg) {
  std::lock_guard<std::mutex> g(mu_);
  if (req == DC_MDIO_CMD_SETUP) {
    // The argument is the setting itself, not an address, so 0 is accepted here.
    setting_ = static_cast<uint32_t>(arg);
    setup_ = true;
    return 0;
  }
  if (req != DC_MDIO_CMD_READ && req != DC_MDIO_CMD_WRITE) return refuse(ENOTTY);
  dc_mdio_req r;
  if (!take(arg, &r)) return refuse(EFAULT);
  if (!setup_) return refuse(EIO);
  if (r.phy >= 32 || r.reg >= MdioPhy::kRegs) return refuse(EINVAL);
  auto it = phys_.find({r.bus_id, r.phy});
  if (req == DC_MDIO_CMD_READ) {
    // Counted even when no PHY answers, but not when the request was refused above.
    reads_++;
    if (it == phys_.end()) return 0xFFFF;
    uint16_t v = 0;
    int e = it->second->read(r.reg, &v);
    // The register value is the ioctl result, 0 to 0xFFFF, so it cannot be mistaken for the -1 of
    // a failure.
    return e < 0 ? refuse(-e) : v;
  }
  writes_++;
  if (it == phys_.end()) return 0;
  int e = it->second->write(r.reg, r.value);
  return e < 0 ? refuse(-e) : 0;
}

bool ToviMdio::set_up() const {
  std::lock_guard<std::mutex> g(mu_);
  return setup_;
}
uint32_t ToviMdio::setting() const {
  std::lock_guard<std::mutex> g(mu_);
  return setting_;
}
unsigned ToviMdio::reads() const {
  std::lock_guard<std::mutex> g(mu_);
  return reads_;
}
unsigned ToviMdio::writes() const {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

// ---------------------------------------------------------------------------
// SPI
// ---------------------------------------------------------------------------
void ToviSpi::attach(uint8_t cs, std::shared_ptr<SpiChip> chip) {
  std::lock_guard<std::mutex> g(mu_);
  chips_[cs] = std::move(chip);
}

int ToviSpi::ioctl(uint32_t req, unsigned long arg) {
  std::lock_guard<std::mutex> g(mu_);
  switch (req) {
    case QXSPI_CMD_CONFIG: {
      dc_spi_cfg_req c;
      if (!take(arg, &c)) return refuse(EFAULT);
      if (c.speed == 0 || c.bit_width == 0 || c.bit_width > 32) return refuse(EINVAL);
      cfg_[c.cs] = Config{true, c.speed, c.mode, c.bit_width};
      return 0;
    }
    case QXSPI_CMD_GET_CONFIG: {
      dc_spi_cfg_req c;
      if (!take(arg, &c)) return refuse(EFAULT);
      // Looked up with count() first, so that asking about an unconfigured chip select adds no
      // entry.
      Config k = cfg_.count(c.cs) ? cfg_[c.cs] : Config{};
      c.speed = k.speed;
      c.mode = k.mode;
      c.bit_width = k.bit_width;
      memcpy(reinterpret_cast<void *>(arg), &c, sizeof c);
      return 0;
    }
    case QXSPI_CMD_TRANS: {
      dc_spi_xfer_req x;
      if (!take(arg, &x)) return refuse(EFAULT);
      // One missing buffer is allowed and reaches the chip model as a null pointer, so models must
      // cope with a one-way transfer.
      if (x.tx == 0 && x.rx == 0) return refuse(EFAULT);
      uint8_t cs = static_cast<uint8_t>(x.cs);
      auto it = chips_.find(cs);
      // The full value is checked because the lookup used the narrowed one: 0x101 would otherwise
      // reach the chip at select 1.
      if (x.cs > 0xFF || it == chips_.end()) return refuse(ENODEV);
      // An unknown chip select gets a default entry here with set false, which config() reports
      // just like no entry.
      if (!cfg_[cs].set) return refuse(EINVAL);
      transfers_++;
      int r = it->second->transfer(reinterpret_cast<const uint8_t *>(x.tx), reinterpret_cast<uint8_t *>(x.rx),
                                   x.len);
      return r < 0 ? refuse(-r) : 0;
    }
    case QXSPI_CMD_RESET:
      // Chips stay attached, but each chip select must be configured again before its next
      // transfer.
      cfg_.clear();
      resets_++;
      return 0;
    case QXSPI_CMD_GPIO_CS:
      gpio_.push_back(arg);
      return 0;
    default:
      return refuse(ENOTTY);
  }
}

ToviSpi::Config ToviSpi::config(uint8_t cs) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = cfg_.find(cs);
  return it == cfg_.end() ? Config{} : it->second;
}
unsigned ToviSpi::resets() const {
  std::lock_guard<std::mutex> g(mu_);
  return resets_;
}
unsigned ToviSpi::transfers() const {
  std::lock_guard<std::mutex> g(mu_);
  return transfers_;
}
std::vector<unsigned long> ToviSpi::gpio_cs_args() const {
  std::lock_guard<std::mutex> g(mu_);
  return gpio_;
}

// ---------------------------------------------------------------------------
std::shared_ptr<ToviI2c> install_tovi_i2c(Board &b, unsigned bus) {
  // The board and the caller share one object, so the caller can attach chips and read counters
  // while the code under test uses the path. Bus 1 gives "/dev/tovi_i2c1".
  auto n = std::make_shared<ToviI2c>();
  b.add_node("/dev/tovi_i2c" + std::to_string(bus), n);
  return n;
}

std::shared_ptr<ToviMdio> install_tovi_mdio(Board &b) {
  auto n = std::make_shared<ToviMdio>();
  b.add_node("/dev/tovi_mdio0", n);
  return n;
}

std::shared_ptr<ToviSpi> install_tovi_spi(Board &b, unsigned bus) {
  auto n = std::make_shared<ToviSpi>();
  b.add_node("/dev/tovi_spi" + std::to_string(bus), n);
  return n;
}

}  // namespace sim
