/*
 * Answers the reset snapshot request by copying a preset text into the caller's buffer and
 * returning a preset result. Tests set both beforehand and can read back the address, length and
 * call count.
 */
#include "sim/drivers/ng_cpu_dfx.h"

#include <string.h>

#include <algorithm>

namespace sim {

NgCpuDfx::NgCpuDfx() {
  on(kResetSnapshot, [this](unsigned long arg) { return snapshot(arg); });
}

void NgCpuDfx::snapshot_text(const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  text_ = text;
}

void NgCpuDfx::snapshot_result(int ret, int err) {
  std::lock_guard<std::mutex> g(mu_);
  ret_ = ret;
  err_ = err;
}

// Record {u64 buffer address, u32 length}.
int NgCpuDfx::snapshot(unsigned long arg) {
  if (arg == 0) {
    errno = EFAULT;
    return -1;
  }
  uint64_t buf;
  uint32_t len;
  memcpy(&buf, reinterpret_cast<const void *>(arg), 8);
  memcpy(&len, reinterpret_cast<const uint8_t *>(arg) + 8, 4);
  std::lock_guard<std::mutex> g(mu_);
  last_buf_ = buf;
  last_len_ = len;
  snapshot_calls_++;
  // The shorter length wins: "abcdef" with length 4 writes "abcd", and a longer buffer keeps its
  // remaining bytes. A null buffer skips only the copy.
  if (buf != 0) memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(buf)), text_.data(), std::min<size_t>(len, text_.size()));
  if (ret_ != 0) errno = err_;
  return ret_;
}

std::shared_ptr<NgCpuDfx> install_ng_cpu_dfx(Board &b, const std::string &path) { return b.install<NgCpuDfx>(path); }

}  // namespace sim
