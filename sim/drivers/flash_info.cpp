/*
 * Serves a statistics record and a chip id from memory; tests fill both through setters that take
 * the same mutex as the handlers.
 */
#include "sim/drivers/flash_info.h"

#include <errno.h>
#include <string.h>

namespace sim {

FlashInfoNode::FlashInfoNode(size_t id_len) : id_(id_len, 0) {
  on(kStats, [this](unsigned long arg) {
    if (arg == 0) {
      errno = EFAULT;
      return -1;
    }
    std::lock_guard<std::mutex> g(mu_);
    memcpy(reinterpret_cast<void *>(arg), stats_.data(), stats_.size());
    return 0;
  });
  on(kId, [this](unsigned long arg) {
    if (arg == 0) {
      errno = EFAULT;
      return -1;
    }
    std::lock_guard<std::mutex> g(mu_);
    memcpy(reinterpret_cast<void *>(arg), id_.data(), id_.size());
    return 0;
  });
}

void FlashInfoNode::counter(size_t i, uint32_t value) {
  // The 18 counters take bytes 0 to 71 of the record; an index of 18 or more is ignored.
  if (i >= 18) return;
  std::lock_guard<std::mutex> g(mu_);
  memcpy(stats_.data() + 4 * i, &value, 4);
}

void FlashInfoNode::id(const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(mu_);
  // The id keeps its constructed length: one byte AB on a 2-byte id gives AB 00, and surplus bytes
  // are dropped.
  for (size_t i = 0; i < id_.size(); i++) id_[i] = i < bytes.size() ? bytes[i] : 0;
}

}  // namespace sim
