/*
 * Two request handlers set up in the constructor share one in-memory fuse array: the write handler
 * checks a whole image and then ORs it in, and the read handler copies the array out. The
 * accessors return copies taken under the same mutex.
 */
#include "sim/drivers/efuse_ctrl.h"

#include <errno.h>
#include <string.h>

namespace sim {

EfuseCtrl::EfuseCtrl() {
  on(kWrite, [this](unsigned long arg) {
    if (arg == 0) {
      errno = EFAULT;
      return -1;
    }
    const uint8_t *img = reinterpret_cast<const uint8_t *>(arg);
    std::lock_guard<std::mutex> g(mu_);
    last_.assign(img, img + kLen);
    // All words are checked before one fuse changes, so a clash in the last word still leaves the
    // array as it was. Equal values clash too: 0x1 over 0x1 is refused, 0x0 over 0x1 passes.
    for (size_t w = 0; w < kLen; w += 4) {
      uint32_t want, have;
      memcpy(&want, img + w, 4);
      memcpy(&have, fuses_.data() + w, 4);
      if (want != 0 && have != 0) {
        errno = EPERM;
        return -1;
      }
    }
    for (size_t i = 0; i < kLen; i++) fuses_[i] |= img[i];
    accepted_++;
    return 0;
  });
  on(kRead, [this](unsigned long arg) {
    if (arg == 0) {
      errno = EFAULT;
      return -1;
    }
    std::lock_guard<std::mutex> g(mu_);
    uint8_t *out = reinterpret_cast<uint8_t *>(arg);
    memcpy(out, fuses_.data(), kLen);
    memset(out + kLen, 0, kReadLen - kLen);
    return 0;
  });
}

std::vector<uint8_t> EfuseCtrl::fuses() const {
  std::lock_guard<std::mutex> g(mu_);
  return fuses_;
}

std::vector<uint8_t> EfuseCtrl::last_image() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_;
}

unsigned EfuseCtrl::writes_accepted() const {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

std::shared_ptr<EfuseCtrl> install_efuse_ctrl(Board &b, const std::string &path) { return b.install<EfuseCtrl>(path); }

}  // namespace sim
