/*
 * Keeps a log text in memory, hands each opener a private copy of it in an in-memory file, and
 * empties it on a clear command.
 */
#include "sim/kbox.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {

void KboxRegion::log(const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  text_ += text;
}

std::string KboxRegion::text() const {
  std::lock_guard<std::mutex> g(mu_);
  return text_;
}

unsigned KboxRegion::clears() const {
  std::lock_guard<std::mutex> g(mu_);
  return clears_;
}

int KboxRegion::make_fd(int /*flags*/) {
  int fd = memfd_create("bsp-sim-kbox", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::string snap = text();
  size_t off = 0;
  while (off < snap.size()) {
    ssize_t n = ::write(fd, snap.data() + off, snap.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

ssize_t KboxRegion::write(int /*fd*/, const void *buf, size_t len) {
  // Only the first byte is tested and the full length is reported, so "c" followed by a newline
  // clears once and leaves the writer nothing to resend.
  if (len >= 1 && static_cast<const char *>(buf)[0] == 'c') {
    std::lock_guard<std::mutex> g(mu_);
    text_.clear();
    clears_++;
    return static_cast<ssize_t>(len);
  }
  errno = EINVAL;
  return -1;
}

std::shared_ptr<KboxRegion> add_kbox_region(Board &b, const std::string &name) {
  return b.install<KboxRegion>("/proc/kbox/regions/" + name);
}

}  // namespace sim
