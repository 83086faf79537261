/*
 * Answers five fault-report requests by filling the caller's records in place. The constructor
 * binds each request to answer(), which saves the incoming record and then either returns a forced
 * result or writes the values chosen through the setters. Addresses inside the records are used
 * directly, so they must be valid in this process.
 */
#include "sim/drivers/cpu_dfx_info.h"

#include <string.h>

namespace sim {

CpuDfxInfo::CpuDfxInfo() {
  for (uint32_t cmd : {0x80184300u, 0x80204400u, 0x80184500u, 0x80184600u, 0x80284700u})
    on(cmd, [this, cmd](unsigned long arg) { return answer(cmd, arg); });
}

int CpuDfxInfo::answer(uint32_t cmd, unsigned long arg) {
  std::lock_guard<std::mutex> g(mu_);
  if (arg == 0) {
    errno = EFAULT;
    return -1;
  }
  // Bits 16 to 29 of the request hold the record size: 0x80184300 gives 0x18, 24 bytes, and
  // 0x80284700 gives 40.
  size_t size = (cmd >> 16) & 0x3FFF;
  uint8_t *p = reinterpret_cast<uint8_t *>(arg);
  // Saved before any output is written, so last_sent() shows what the caller passed in.
  sent_[cmd].assign(p, p + size);
  auto r = results_.find(cmd);
  // A forced result leaves the record and its buffers unfilled.
  if (r != results_.end()) {
    errno = r->second.second;
    return r->second.first;
  }
  auto put_text = [&](size_t buf_off, size_t len_off) {
    uint64_t buf;
    int32_t len;
    memcpy(&buf, p + buf_off, 8);
    memcpy(&len, p + len_off, 4);
    // Copies the shorter of report and buffer length and adds no terminating zero.
    size_t n = report_.size() < static_cast<size_t>(len) ? report_.size() : static_cast<size_t>(len);
    memcpy(reinterpret_cast<void *>(buf), report_.data(), n);
  };
  switch (cmd) {
    case 0x80184300u:
      put_text(8, 16);
      break;
    case 0x80204400u: {
      uint64_t c;
      uint32_t n;
      memcpy(&c, p, 8);
      memcpy(&n, p + 8, 4);
      command_.assign(reinterpret_cast<const char *>(c), n);
      put_text(16, 24);
      break;
    }
    case 0x80184500u:
      // A parameter set shorter than 24 bytes leaves the rest of the caller's record unchanged.
      memcpy(p, param_.data(), param_.size() < 24 ? param_.size() : 24);
      break;
    case 0x80184600u:
    case 0x80284700u:
      memcpy(p + 8, &x_, 8);
      memcpy(p + 16, &y_, 4);
      break;
  }
  return 0;
}

void CpuDfxInfo::set_(std::string *field, const std::string &v) {
  std::lock_guard<std::mutex> g(mu_);
  *field = v;
}

void CpuDfxInfo::fmea_answer(uint64_t x, uint32_t y) {
  std::lock_guard<std::mutex> g(mu_);
  x_ = x;
  y_ = y;
}

void CpuDfxInfo::param(const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(mu_);
  param_ = bytes;
}

void CpuDfxInfo::result(uint32_t cmd, int ret, int err) {
  std::lock_guard<std::mutex> g(mu_);
  // Returning 0 means no forcing, so the entry goes and normal answers resume.
  if (ret == 0)
    results_.erase(cmd);
  else
    results_[cmd] = {ret, err};
}

std::vector<uint8_t> CpuDfxInfo::last_sent(uint32_t cmd) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = sent_.find(cmd);
  return it == sent_.end() ? std::vector<uint8_t>{} : it->second;
}

std::string CpuDfxInfo::last_command() const {
  std::lock_guard<std::mutex> g(mu_);
  return command_;
}

std::shared_ptr<CpuDfxInfo> install_cpu_dfx_info(Board &b, const std::string &path) {
  return b.install<CpuDfxInfo>(path);
}

}  // namespace sim
