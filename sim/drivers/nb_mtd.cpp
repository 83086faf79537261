/*
 * Keeps named partitions as byte vectors and runs erase, write and read on them through one shared
 * handler. A request is unpacked, checked for null pointers, recorded, matched to a partition and
 * range-checked before bytes move. Tests create partitions first, then inspect contents and
 * recorded requests through copies.
 */
#include "sim/drivers/nb_mtd.h"

#include <errno.h>
#include <string.h>

namespace sim {

namespace {
constexpr uint32_t kErase = 0x40184D02u, kWrite = 0x40204D03u, kRead = 0x40204D04u;
}

NbMtdNode::NbMtdNode() {
  for (uint32_t r : {kErase, kWrite, kRead})
    on(r, [this, r](unsigned long arg) { return handle(r, arg); });
}

void NbMtdNode::partition(const std::string &name, size_t size) {
  std::lock_guard<std::mutex> g(mu_);
  // Calling this again for an existing name resizes the partition and resets it to the erased
  // state.
  parts_[name].assign(size, 0xFF);
}

std::vector<uint8_t> NbMtdNode::data(const std::string &name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = parts_.find(name);
  return it == parts_.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<NbMtdNode::Seen> NbMtdNode::seen() const {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

int NbMtdNode::handle(uint32_t req, unsigned long arg) {
  if (arg == 0) {
    errno = EFAULT;
    return -1;
  }
  const uint8_t *rec = reinterpret_cast<const uint8_t *>(arg);
  uint64_t name_ptr;
  uint32_t name_len, offset, length, flag = 0;
  uint64_t buf = 0;
  memcpy(&name_ptr, rec, 8);
  memcpy(&name_len, rec + 8, 4);
  memcpy(&offset, rec + 12, 4);
  // The erase record has no buffer, so its length sits at byte 16 instead of 24.
  if (req == kErase) {
    memcpy(&length, rec + 16, 4);
  } else {
    memcpy(&buf, rec + 16, 8);
    memcpy(&length, rec + 24, 4);
    memcpy(&flag, rec + 28, 4);
  }
  const char *name = reinterpret_cast<const char *>(name_ptr);
  if (name == nullptr || name_len == 0 || (req != kErase && buf == 0)) {
    errno = EFAULT;
    return -1;
  }
  std::string n(name, strnlen(name, name_len));
  std::lock_guard<std::mutex> g(mu_);
  // Requests refused by the checks below are recorded too; those with null pointers are not.
  seen_.push_back({req, n, name_len, offset, length, flag});
  // "boot" needs a name length of 5; 4 or 6 is refused.
  if (n.size() + 1 != name_len) {
    errno = EINVAL;
    return -1;
  }
  auto it = parts_.find(n);
  if (it == parts_.end()) {
    errno = ENOENT;
    return -1;
  }
  auto &d = it->second;
  // Subtracting avoids 32-bit wraparound: offset 0xF00 plus length 0xFFFFFF00 would wrap to 0xE00
  // and seem to fit. The first test keeps the subtraction from going below zero.
  if (offset > d.size() || length > d.size() - offset) {
    errno = EINVAL;
    return -1;
  }
  uint8_t *p = reinterpret_cast<uint8_t *>(buf);
  if (req == kErase)
    memset(d.data() + offset, 0xFF, length);
  else if (req == kWrite)
    memcpy(d.data() + offset, p, length);
  else
    memcpy(p, d.data() + offset, length);
  return 0;
}

}  // namespace sim
