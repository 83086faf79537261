/*
 * Serves one-byte register reads and writes from a sparse map and logs each request with its
 * result. ioctl() copies the record in first, and each of its exits goes through done(), so
 * refused requests are logged too. set() and get() reach the same registers without a log entry.
 */
#include "sim/drivers/tpm_char.h"

#include <string.h>

namespace sim {

int TpmChar::ioctl(uint32_t req, unsigned long arg) {
  std::lock_guard<std::mutex> g(mu_);
  uint32_t w[2] = {};
  if (arg != 0) memcpy(w, reinterpret_cast<void *>(arg), sizeof w);
  Request rec{req, w[0], w[1], 0};
  auto done = [&](int r, int err) {
    rec.result = r;
    reqs_.push_back(rec);
    if (r < 0) errno = err;
    return r;
  };
  if (req != kRead && req != kWrite) return done(-1, ENOTTY);
  if (arg == 0) return done(-1, EFAULT);
  // Tested before the tag and the value, so a record with a wrong tag still uses up one busy
  // answer.
  if (busy_ > 0) {
    busy_--;
    return done(busy_result_, EBUSY);
  }
  if (req == kRead) {
    if (w[0] != kReadTag) return done(-1, EINVAL);
    auto it = regs_.find(w[1]);
    w[0] = it == regs_.end() ? 0xFF : it->second;
    memcpy(reinterpret_cast<void *>(arg), w, sizeof w);
    return done(0, 0);
  }
  if (w[0] > 0xFF) return done(-1, EINVAL);
  regs_[w[1]] = static_cast<uint8_t>(w[0]);
  return done(0, 0);
}

void TpmChar::set(uint32_t addr, uint8_t v) {
  std::lock_guard<std::mutex> g(mu_);
  regs_[addr] = v;
}

uint8_t TpmChar::get(uint32_t addr) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = regs_.find(addr);
  return it == regs_.end() ? 0xFF : it->second;
}

void TpmChar::busy(unsigned n, int result) {
  std::lock_guard<std::mutex> g(mu_);
  busy_ = n;
  busy_result_ = result;
}

std::vector<TpmChar::Request> TpmChar::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return reqs_;
}

std::shared_ptr<TpmChar> install_tpm_char(Board &b) { return b.install<TpmChar>("/dev/tpm_char0"); }

}  // namespace sim
