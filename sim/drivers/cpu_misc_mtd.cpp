/*
 * Answers the three reserved-block requests from its own tables and passes every other request on
 * to the base driver. A test fills the block table with reserve(), callers store percentages
 * through ioctl(), and percent() reads them back. Forced results are kept apart from the base
 * class's, and one mutex of this class guards all of its state.
 */
#include "sim/drivers/cpu_misc_mtd.h"

#include <string.h>

namespace sim {

namespace {
struct Rec {
  uint32_t value;
  char name[64];
};
}  // namespace

void CpuMiscMtd::reserve(const std::string &name, uint32_t blocks) {
  std::lock_guard<std::mutex> g(mu_);
  blocks_[name] = blocks;
}

uint32_t CpuMiscMtd::percent(const std::string &name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = percent_.find(name);
  return it == percent_.end() ? 0 : it->second;
}

uint32_t CpuMiscMtd::soft_reset_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return soft_;
}

void CpuMiscMtd::fail(uint32_t cmd, int ret, int err) {
  std::lock_guard<std::mutex> g(mu_);
  if (ret == 0)
    fail_.erase(cmd);
  else
    fail_[cmd] = {ret, err};
}

int CpuMiscMtd::ioctl(uint32_t req, unsigned long arg) {
  if (req != 0x47E8 && req != 0x47E9 && req != 0x47EA) return CpuMisc::ioctl(req, arg);
  std::lock_guard<std::mutex> g(mu_);
  // A forced result is taken before the argument is looked at, so it applies even to a null
  // pointer and leaves the tables unchanged.
  if (auto it = fail_.find(req); it != fail_.end()) {
    errno = it->second.second;
    return it->second.first;
  }
  if (arg == 0) {
    errno = EFAULT;
    return -1;
  }
  if (req == 0x47EA) {
    memcpy(&soft_, reinterpret_cast<void *>(arg), sizeof soft_);
    return 0;
  }
  Rec r;
  memcpy(&r, reinterpret_cast<void *>(arg), sizeof r);
  // The bound lets a name fill all 64 bytes without a terminator.
  std::string name(r.name, strnlen(r.name, sizeof r.name));
  if (req == 0x47E8) {
    auto it = blocks_.find(name);
    r.value = it == blocks_.end() ? 0 : it->second;
    memcpy(reinterpret_cast<void *>(arg), &r, sizeof r);
    return 0;
  }
  // Storing 99 works; 100 is refused and the earlier percentage stays.
  if (r.value > 99) {
    errno = EINVAL;
    return -1;
  }
  percent_[name] = r.value;
  return 0;
}

std::shared_ptr<CpuMiscMtd> install_cpu_misc_mtd(Board &b, const std::string &path) {
  auto n = std::make_shared<CpuMiscMtd>();
  b.add_node(path, n);
  return n;
}

}  // namespace sim
