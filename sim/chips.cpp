#include "sim/chips.h"

#include <string.h>

namespace sim {

// ---------------------------------------------------------------------------
// I2cMemory
// ---------------------------------------------------------------------------
I2cMemory::I2cMemory(size_t size, size_t page, unsigned addr_bytes)
    : mem_(size == 0 ? 1 : size, 0xFF), page_(page == 0 || page > size ? (size == 0 ? 1 : size) : page),
      addr_bytes_(addr_bytes == 2 ? 2 : 1) {}

bool I2cMemory::take_fault() {
  bool fail = false;
  if (fail_at_ == 0) fail = true;
  if (fail_at_ >= 0) fail_at_--;
  if (faults_ > 0) {
    faults_--;
    fail = true;
  }
  if (!fail && busy_ > 0) {
    busy_--;
    fail = true;
  }
  return fail;
}

int I2cMemory::write(const uint8_t *data, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  if (take_fault()) return -ENXIO;
  writes_++;
  size_t i = 0;
  if (len < addr_bytes_) return -EIO;  // the chip waits for its whole address
  size_t a = 0;
  for (; i < addr_bytes_; i++) a = (a << 8) | data[i];
  ptr_ = a % mem_.size();
  for (; i < len; i++) {
    size_t base = ptr_ - ptr_ % page_;
    if (!wp_) mem_[ptr_] = data[i];
    size_t next = ptr_ + 1;
    if (next - base >= page_ || next >= mem_.size()) next = base;  // wrap within the page
    ptr_ = next;
  }
  if (len > addr_bytes_) busy_ = cycle_;
  return 0;
}

int I2cMemory::read(uint8_t *data, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  if (take_fault()) return -ENXIO;
  reads_++;
  for (size_t i = 0; i < len; i++) {
    data[i] = mem_[ptr_];
    // Reads run across page borders; only the end of the memory wraps.
    ptr_ = (ptr_ + 1) % mem_.size();
  }
  return 0;
}

std::vector<uint8_t> I2cMemory::contents() const {
  std::lock_guard<std::mutex> g(mu_);
  return mem_;
}

void I2cMemory::load(size_t at, const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(mu_);
  // Bytes past the end are dropped, not wrapped. Write protection, the pointer and the counters
  // play no part here.
  for (size_t i = 0; i < bytes.size() && at + i < mem_.size(); i++) mem_[at + i] = bytes[i];
}

size_t I2cMemory::pointer() const {
  std::lock_guard<std::mutex> g(mu_);
  return ptr_;
}

void I2cMemory::write_protect(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  wp_ = on;
}

void I2cMemory::fail_next(unsigned n) {
  std::lock_guard<std::mutex> g(mu_);
  faults_ += n;
}

void I2cMemory::fail_at(unsigned k) {
  std::lock_guard<std::mutex> g(mu_);
  fail_at_ = k;
}

void I2cMemory::write_cycle(unsigned n) {
  std::lock_guard<std::mutex> g(mu_);
  cycle_ = n;
}

unsigned I2cMemory::writes() const {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

unsigned I2cMemory::reads() const {
  std::lock_guard<std::mutex> g(mu_);
  return reads_;
}

// ---------------------------------------------------------------------------
// MdioPhy
// ---------------------------------------------------------------------------
MdioPhy::MdioPhy(uint32_t id) {
  regs_[0] = 0x1140;  // auto-negotiation enabled, full duplex
  regs_[1] = 0x7949;  // capabilities, link down
  regs_[2] = static_cast<uint16_t>(id >> 16);
  regs_[3] = static_cast<uint16_t>(id);
  // Fully masked registers ignore write(); a test changes them through set(), for example to
  // report a link.
  ro_[1] = 0xFFFF;
  ro_[2] = 0xFFFF;
  ro_[3] = 0xFFFF;
  sc_[0] = 0x8000;
}

int MdioPhy::read(unsigned reg, uint16_t *value) const {
  if (reg >= kRegs) return -EINVAL;
  std::lock_guard<std::mutex> g(mu_);
  *value = regs_[reg];
  return 0;
}

int MdioPhy::write(unsigned reg, uint16_t value) {
  if (reg >= kRegs) return -EINVAL;
  std::lock_guard<std::mutex> g(mu_);
  // Protected bits come from the old value, the others from the new one: 0x00AA under mask 0x00FF,
  // written with 0xFF00, becomes 0xFFAA.
  uint16_t v = static_cast<uint16_t>((regs_[reg] & ro_[reg]) | (value & ~ro_[reg]));
  // Clearing comes after the merge, so a bit in both masks ends as 0.
  regs_[reg] = static_cast<uint16_t>(v & ~sc_[reg]);
  return 0;
}

void MdioPhy::set(unsigned reg, uint16_t value) {
  if (reg >= kRegs) return;
  std::lock_guard<std::mutex> g(mu_);
  // Bypasses both masks, so even a self-clearing bit stays set until the next write().
  regs_[reg] = value;
}

uint16_t MdioPhy::get(unsigned reg) const {
  if (reg >= kRegs) return 0xFFFF;
  std::lock_guard<std::mutex> g(mu_);
  return regs_[reg];
}

void MdioPhy::read_only(unsigned reg, uint16_t mask) {
  if (reg >= kRegs) return;
  std::lock_guard<std::mutex> g(mu_);
  // Replaces the whole mask, so a mask of 0 makes the register fully writable again.
  ro_[reg] = mask;
}

void MdioPhy::self_clear(unsigned reg, uint16_t mask) {
  if (reg >= kRegs) return;
  std::lock_guard<std::mutex> g(mu_);
  sc_[reg] = mask;
}

// ---------------------------------------------------------------------------
// SPI
// ---------------------------------------------------------------------------
int SpiLoopback::transfer(const uint8_t *tx, uint8_t *rx, size_t len) {
  if (rx == nullptr) return 0;
  // Both buffers may be the same or overlap, hence memmove below.
  if (tx == nullptr)
    memset(rx, 0, len);
  else
    memmove(rx, tx, len);
  return 0;
}

SpiMemory::SpiMemory(size_t size, size_t page, unsigned addr_bytes, std::vector<uint8_t> id)
    : mem_(size == 0 ? 1 : size, 0xFF), page_(page == 0 || page > size ? (size == 0 ? 1 : size) : page),
      addr_bytes_(addr_bytes < 1 ? 1 : (addr_bytes > 4 ? 4 : addr_bytes)), id_(std::move(id)) {}

int SpiMemory::transfer(const uint8_t *tx, uint8_t *rx, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  // The reply is built apart from the caller's buffers, so rx may be the same memory as tx without
  // spoiling the command while it is read.
  std::vector<uint8_t> out(len, 0xFF);
  auto in = [&](size_t i) -> uint8_t { return tx != nullptr ? tx[i] : 0; };
  if (len > 0) {
    uint8_t cmd = in(0);
    size_t hdr = 1 + addr_bytes_;
    size_t a = 0;
    for (size_t i = 1; i < hdr && i < len; i++) a = (a << 8) | in(i);
    a %= mem_.size();
    switch (cmd) {
      case 0x9F:
        // The identifier is sent once; bytes clocked after its end stay 0xFF.
        for (size_t i = 1; i < len && i - 1 < id_.size(); i++) out[i] = id_[i - 1];
        break;
      case 0x05:
        for (size_t i = 1; i < len; i++) out[i] = wel_ ? 0x02 : 0x00;
        break;
      case 0x06:
        wel_ = true;
        break;
      case 0x04:
        wel_ = false;
        break;
      case 0x03:
        for (size_t i = hdr; i < len; i++) {
          out[i] = mem_[a];
          a = (a + 1) % mem_.size();
        }
        break;
      case 0x02:
        // A write command without data bytes changes nothing and leaves the latch set.
        if (wel_ && len > hdr) {
          size_t base = a - a % page_;
          for (size_t i = hdr; i < len; i++) {
            mem_[a] = in(i);
            size_t next = a + 1;
            if (next - base >= page_ || next >= mem_.size()) next = base;
            a = next;
          }
          wel_ = false;
        }
        break;
      default:
        break;
    }
  }
  if (rx != nullptr && len > 0) memcpy(rx, out.data(), len);
  return 0;
}

std::vector<uint8_t> SpiMemory::contents() const {
  std::lock_guard<std::mutex> g(mu_);
  return mem_;
}

void SpiMemory::load(size_t at, const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < bytes.size() && at + i < mem_.size(); i++) mem_[at + i] = bytes[i];
}

bool SpiMemory::write_enabled() const {
  std::lock_guard<std::mutex> g(mu_);
  return wel_;
}

}  // namespace sim
