// Fake of the kernel's crash-log regions "/proc/kbox/regions/<name>".
//
// Models what the operator shell relies on: reading a region gives the text
// the kernel logged into it since the last clear (a snapshot taken when the
// region is opened); writing the single byte "c" clears it; any other write
// is refused with EINVAL, as the region accepts only its clear command. The
// kernel side (drivers logging into the region) is log().
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sim/board.h"

namespace sim {

class KboxRegion : public Node {
 public:
  // Text the kernel logs into the region.
  void log(const std::string &text);
  std::string text() const;
  unsigned clears() const;

  int make_fd(int flags) override;
  ssize_t write(int fd, const void *buf, size_t len) override;

 private:
  mutable std::mutex mu_;
  std::string text_;
  unsigned clears_ = 0;
};

// Registers a region "/proc/kbox/regions/<name>" on board b.
std::shared_ptr<KboxRegion> add_kbox_region(Board &b, const std::string &name = "dfx");

}  // namespace sim
