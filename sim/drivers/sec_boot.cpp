/*
 * Routes its requests through one answer function that counts the call, records the argument,
 * applies a forced result if there is one, and only then writes the preset reply. Setters prepare
 * replies and accessors return what arrived, all under one mutex. The order inside answer matters,
 * since calls that end in failure must still be counted and recorded.
 */
#include "sim/drivers/sec_boot.h"

#include <string.h>

namespace sim {
namespace {

// Gives the number of bytes to copy from the caller's record. Zero means the argument is not read
// as a record, which also exempts the request from the null check in answer.
size_t sent_size(uint32_t cmd) {
  switch (cmd) {
    case 0x4402: return 16;
    case 0x4404: case 0x440A: case 0x440B: case 0x440C: case 0x440D: case 0x440E: return 64;
    // Only the leading length word is recorded here, although the reply also fills the data after
    // it.
    case 0x4406: return 4;
    case 0x4407: return 264;
    case 0x4408: case 0x4409: return 32;
    case 0x440F: return 16;
    default: return 0;
  }
}

}  // namespace

SecBoot::SecBoot() {
  for (uint32_t cmd = 0x4401; cmd <= 0x440F; cmd++) {
    // 0x4405 gets no handler from this class.
    if (cmd == 0x4405) continue;
    on(cmd, [this, cmd](unsigned long arg) { return answer(cmd, arg); });
  }
}

int SecBoot::answer(uint32_t cmd, unsigned long arg) {
  std::lock_guard<std::mutex> g(mu_);
  counts_[cmd]++;
  size_t n = sent_size(cmd);
  // The argument is a number here, so its own eight bytes are stored instead of memory it would
  // point to.
  if (cmd == 0x4403) {
    uint64_t v = arg;
    sent_[cmd].assign(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 8);
  } else if (n != 0 && arg != 0) {
    sent_[cmd].assign(reinterpret_cast<const uint8_t *>(arg), reinterpret_cast<const uint8_t *>(arg) + n);
  }
  // A forced result comes before the null check, so it also decides the outcome for a null
  // argument.
  auto r = results_.find(cmd);
  if (r != results_.end()) {
    errno = r->second.second;
    return r->second.first;
  }
  if (n != 0 && arg == 0) {
    errno = EFAULT;
    return -1;
  }
  uint8_t *p = reinterpret_cast<uint8_t *>(arg);
  switch (cmd) {
    case 0x4401:
      // The state travels as the return value of the request; nothing is written through the
      // argument.
      return state_;
    case 0x4406: {
      // The length word is set independently of the data, so a test can report 5000 while
      // supplying 3 bytes.
      memcpy(p, &cert_len_, 4);
      if (!cert_.empty()) memcpy(p + 4, cert_.data(), cert_.size() < 2048 ? cert_.size() : 2048);
      return 0;
    }
    case 0x4407:
      // A shorter log leaves the rest of the 256 bytes as they were, and the two words after them
      // are not written.
      if (!log_.empty()) memcpy(p, log_.data(), log_.size() < 256 ? log_.size() : 256);
      return 0;
    case 0x4408: {
      uint64_t buf;
      // The fourth u64 starts at byte 24, after three of 8 bytes.
      memcpy(&buf, p + 24, 8);
      const uint8_t *d = reinterpret_cast<const uint8_t *>(buf);
      // The test sets the byte count, which is not taken from the record; zero keeps the
      // previously captured data.
      if (efuse_write_len_ != 0) efuse_written_.assign(d, d + efuse_write_len_);
      return 0;
    }
    case 0x4409: {
      uint64_t buf;
      memcpy(&buf, p + 24, 8);
      if (!efuse_read_.empty()) memcpy(reinterpret_cast<uint8_t *>(buf), efuse_read_.data(), efuse_read_.size());
      return 0;
    }
    case 0x440A: {
      // With storing switched off the request succeeds without touching the flag, and the address
      // is not checked.
      if (!huk_store_) return 0;
      uint64_t flag_addr;
      memcpy(&flag_addr, p, 8);
      if (flag_addr == 0) {
        errno = EFAULT;
        return -1;
      }
      memcpy(reinterpret_cast<void *>(flag_addr), &huk_flag_, 4);
      return 0;
    }
    case 0x440F:
      memcpy(p, location_, sizeof location_);
      return 0;
    default:
      return 0;
  }
}

void SecBoot::cert(const std::vector<uint8_t> &bytes, uint32_t len_field) {
  std::lock_guard<std::mutex> g(mu_);
  cert_ = bytes;
  cert_len_ = len_field;
}

void SecBoot::sec_log(const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(mu_);
  log_ = bytes;
}

void SecBoot::huk_flag(uint32_t flag, bool store) {
  std::lock_guard<std::mutex> g(mu_);
  huk_flag_ = flag;
  huk_store_ = store;
}

void SecBoot::seclog_location(uint32_t dev0, uint32_t off0, uint32_t dev1, uint32_t off1) {
  std::lock_guard<std::mutex> g(mu_);
  location_[0] = dev0;
  location_[1] = off0;
  location_[2] = dev1;
  location_[3] = off1;
}

void SecBoot::efuse_read_bytes(const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(mu_);
  efuse_read_ = bytes;
}

void SecBoot::result(uint32_t cmd, int ret, int err) {
  std::lock_guard<std::mutex> g(mu_);
  // Erasing the entry brings back the normal reply, so a forced return value of 0 cannot be set.
  if (ret == 0)
    results_.erase(cmd);
  else
    results_[cmd] = {ret, err};
}

std::vector<uint8_t> SecBoot::last_sent(uint32_t cmd) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = sent_.find(cmd);
  return it == sent_.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<uint8_t> SecBoot::last_efuse_data() const {
  std::lock_guard<std::mutex> g(mu_);
  return efuse_written_;
}

size_t SecBoot::count(uint32_t cmd) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = counts_.find(cmd);
  return it == counts_.end() ? 0 : it->second;
}

std::shared_ptr<SecBoot> install_sec_boot(Board &b, const std::string &path) { return b.install<SecBoot>(path); }

}  // namespace sim
