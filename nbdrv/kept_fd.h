// A driver descriptor that the first request opens and that stays open for
// the life of the process. Two threads that both find it closed may both
// open the node; the first to store its descriptor keeps it and the other
// closes its own, so no descriptor is left open and idle. A failed open is
// tried again by the next request.
#pragma once

#include <atomic>

#include "bsp/os.h"

namespace bsp::nb {

class KeptFd {
 public:
  constexpr KeptFd(const char *path, u32 flags) : path_(path), flags_(flags) {}
  // The descriptor, opening the node when needed; -1 (errno set) when it
  // cannot be opened.
  int get() {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    int mine = dc_open2(path_, flags_);
    if (mine < 0) return -1;
    int expected = -1;
    if (fd_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
    dc_close(mine);
    return expected;
  }
  const char *path() const { return path_; }

 private:
  const char *path_;
  u32 flags_;
  std::atomic<int> fd_{-1};
};

}  // namespace bsp::nb
