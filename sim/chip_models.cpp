#include "sim/chip_models.h"

#include <string.h>

namespace sim {

namespace {
uint8_t bcd(unsigned v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }
unsigned unbcd(uint8_t r) { return (r & 0x0Fu) + (r >> 4) * 10u; }
unsigned month_days(unsigned mon, unsigned year) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 1 || mon > 12) return 31;
  return mon == 2 && year % 4 == 0 ? 29 : kDays[mon - 1];
}
}  // namespace

// ---------------------------------------------------------------------------
// RtcChip
// ---------------------------------------------------------------------------
RtcChip::RtcChip(RtcLayout layout) : I2cMemory(256, 0, 1), l_(layout) {
  std::vector<uint8_t> zero(256, 0);
  load(0, zero);
  set_time({0, 0, 0, 1, 1, 1, 0});
}

int RtcChip::read(uint8_t *data, size_t len) {
  std::function<void(RtcChip &)> hook;
  {
    std::lock_guard<std::mutex> g(hook_mu_);
    hook = hook_;
  }
  if (hook) hook(*this);
  return I2cMemory::read(data, len);
}

uint8_t RtcChip::reg(unsigned r) const { return contents()[r & 0xFF]; }
void RtcChip::set_reg(unsigned r, uint8_t v) { load(r & 0xFF, {v}); }

void RtcChip::before_read(std::function<void(RtcChip &)> fn) {
  std::lock_guard<std::mutex> g(hook_mu_);
  hook_ = std::move(fn);
}

RtcChip::Time RtcChip::time() const {
  auto m = contents();
  const uint8_t *r = m.data() + l_.sec_reg;
  Time t;
  t.sec = unbcd(r[0] & 0x7F);
  t.min = unbcd(r[1] & 0x7F);
  t.hour = unbcd(r[2] & 0x3F);
  if (l_.one_hot_wday) {
    t.wday = 0;
    for (unsigned n = 1; n <= 7; n++)
      if (r[3] == (1u << (n - 1))) t.wday = n;
  } else {
    t.wday = r[3] & 7;
  }
  t.mday = unbcd(r[4] & 0x3F);
  t.mon = unbcd(r[5] & 0x1F);
  t.year = unbcd(r[6]);
  return t;
}

void RtcChip::set_time(const Time &t) {
  auto m = contents();
  uint8_t r[7];
  memcpy(r, m.data() + l_.sec_reg, 7);
  r[0] = static_cast<uint8_t>((r[0] & 0x80) | bcd(t.sec));
  r[1] = bcd(t.min);
  r[2] = static_cast<uint8_t>((r[2] & 0xC0) | bcd(t.hour));
  r[3] = l_.one_hot_wday ? static_cast<uint8_t>(t.wday >= 1 && t.wday <= 7 ? 1u << (t.wday - 1) : 0)
                         : static_cast<uint8_t>((r[3] & 0xF8) | (t.wday & 7));
  r[4] = bcd(t.mday);
  r[5] = static_cast<uint8_t>((r[5] & 0xE0) | bcd(t.mon));
  r[6] = bcd(t.year);
  load(l_.sec_reg, std::vector<uint8_t>(r, r + 7));
}

void RtcChip::advance(unsigned seconds) {
  if (l_.stop_reg >= 0 && (reg(static_cast<unsigned>(l_.stop_reg)) & l_.stop_bit) != 0) return;
  Time t = time();
  bool century = false;
  for (unsigned i = 0; i < seconds; i++) {
    if (++t.sec < 60) continue;
    t.sec = 0;
    if (++t.min < 60) continue;
    t.min = 0;
    if (++t.hour < 24) continue;
    t.hour = 0;
    t.wday = t.wday % 7 + 1;
    if (++t.mday <= month_days(t.mon, t.year)) continue;
    t.mday = 1;
    if (++t.mon <= 12) continue;
    t.mon = 1;
    if (++t.year <= 99) continue;
    t.year = 0;
    century = !century;
  }
  set_time(t);
  if (century && l_.century_bit != 0) {
    unsigned mr = l_.sec_reg + 5u;
    set_reg(mr, static_cast<uint8_t>(reg(mr) ^ l_.century_bit));
  }
}

// ---------------------------------------------------------------------------
// Ads7830
// ---------------------------------------------------------------------------
bool Ads7830::take_fault() {
  const bool fail = fail_at_ == 0;
  if (fail_at_ >= 0) fail_at_--;
  return fail;
}

int Ads7830::write(const uint8_t *data, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  if (take_fault()) return -ENXIO;
  if (len != 1) return -EIO;
  cmd_ = data[0];
  commands_.push_back(cmd_);
  return 0;
}

int Ads7830::read(uint8_t *data, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  if (take_fault()) return -ENXIO;
  static const unsigned kSel[8] = {0, 2, 4, 6, 1, 3, 5, 7};  // select bits -> channel
  for (size_t i = 0; i < len; i++) data[i] = result_;
  result_ = (cmd_ & 0x8C) == 0x8C ? values_[kSel[(cmd_ >> 4) & 7]] : 0;
  return 0;
}

void Ads7830::set(unsigned channel, uint8_t value) {
  std::lock_guard<std::mutex> g(mu_);
  values_[channel & 7] = value;
}

std::vector<uint8_t> Ads7830::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}

void Ads7830::fail_at(unsigned k) {
  std::lock_guard<std::mutex> g(mu_);
  fail_at_ = k;
}

// ---------------------------------------------------------------------------
// Ads7953
// ---------------------------------------------------------------------------
int Ads7953::transfer(const uint8_t *tx, uint8_t *rx, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  if (len % 2 != 0) return -EINVAL;
  for (size_t i = 0; i < len; i += 2) {
    uint16_t w = 0;
    if (tx != nullptr) memcpy(&w, tx + i, 2);
    int ch = sel_[0];
    uint16_t out = ch < 0 ? 0 : static_cast<uint16_t>(((garble_ ? (ch + 1) & 15 : ch) << 12) | (values_[ch] & 0xFFF));
    if (rx != nullptr) memcpy(rx + i, &out, 2);
    sel_[0] = sel_[1];
    commands_.push_back(w);
    sel_[1] = (w >> 12) == 1 ? (w >> 7) & 15 : sel_[1];
  }
  return 0;
}

void Ads7953::set(unsigned channel, uint16_t value) {
  std::lock_guard<std::mutex> g(mu_);
  values_[channel & 15] = value;
}

std::vector<uint16_t> Ads7953::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}

void Ads7953::garble(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  garble_ = on;
}

// ---------------------------------------------------------------------------
// Mvl1512Phy
// ---------------------------------------------------------------------------
Mvl1512Phy::Mvl1512Phy(uint32_t id) : MdioPhy(id) {
  set(4, 0x01E1);  // advertises 10/100, half and full duplex
  set(9, 0x0300);  // and 1000 full and half
  set_link(false);
}

int Mvl1512Phy::read(unsigned reg, uint16_t *value) const {
  if (reg >= kRegs) return -EINVAL;
  std::lock_guard<std::mutex> g(pmu_);
  if (reg == kPageReg) {
    *value = static_cast<uint16_t>(page_);
    return 0;
  }
  if (page_ == 0) return MdioPhy::read(reg, value);
  auto it = pages_.find(page_);
  *value = it == pages_.end() ? 0 : it->second[reg];
  return 0;
}

int Mvl1512Phy::write(unsigned reg, uint16_t value) {
  if (reg >= kRegs) return -EINVAL;
  std::lock_guard<std::mutex> g(pmu_);
  if (reg == kPageReg) {
    page_ = value & 0xFF;
    return 0;
  }
  if (page_ == 0) return MdioPhy::write(reg, value);
  auto &regs = pages_[page_];
  regs[reg] = value;
  if (page_ == 18 && reg == 20) regs[reg] = static_cast<uint16_t>(value & ~0x8000);  // mode reset clears itself
  return 0;
}

void Mvl1512Phy::set_link(bool up, unsigned speed, bool full) {
  uint16_t s = get(17) & 0x03FF & ~0x0400;
  if (up) s = static_cast<uint16_t>(s | 0x0400 | 0x0800 | (full ? 0x2000 : 0) | ((speed & 3) << 14));
  set(17, s);
  set(1, static_cast<uint16_t>(up ? (get(1) | 0x0004) : (get(1) & ~0x0004)));
}

uint16_t Mvl1512Phy::page_reg(unsigned page, unsigned reg) const {
  if (page == 0) return get(reg);
  std::lock_guard<std::mutex> g(pmu_);
  auto it = pages_.find(page);
  return it == pages_.end() || reg >= kRegs ? 0 : it->second[reg];
}

void Mvl1512Phy::set_page_reg(unsigned page, unsigned reg, uint16_t v) {
  if (page == 0) return set(reg, v);
  if (reg >= kRegs) return;
  std::lock_guard<std::mutex> g(pmu_);
  pages_[page][reg] = v;
}

}  // namespace sim
