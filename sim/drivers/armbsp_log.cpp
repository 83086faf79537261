/*
 * Answers log-area queries and clean requests from values a test sets beforehand. The areas, the
 * clean result and the callback share one mutex, while the call count is atomic and read without
 * it.
 */
#include "sim/drivers/armbsp_log.h"

#include <errno.h>
#include <string.h>

namespace sim {

void ArmbspLogNode::set_area(uint32_t req, uint64_t phys, uint64_t len) {
  std::lock_guard<std::mutex> g(mu_);
  // Any request other than the BIOS one selects the user area.
  Area &a = req == kBiosLogCfg ? bios_ : user_;
  a.set = true;
  a.phys = phys;
  a.len = len;
}

void ArmbspLogNode::clean_result(int ret, int err) {
  std::lock_guard<std::mutex> g(mu_);
  clean_ret_ = ret;
  clean_err_ = err;
}

void ArmbspLogNode::on_clean(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  on_clean_ = std::move(fn);
}

int ArmbspLogNode::ioctl(uint32_t req, unsigned long arg) {
  if (req == kCleanBiosLog) {
    // Counted before the result is looked at, so failed cleans count too.
    clean_calls_++;
    std::function<void()> fn;
    int ret, err;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Copied so that it runs after the lock is released; a callback that calls set_area() would
      // otherwise deadlock.
      fn = on_clean_;
      ret = clean_ret_;
      err = clean_err_;
    }
    // A forced failure skips the callback, as nothing was emptied.
    if (ret != 0) {
      errno = err;
      return ret;
    }
    if (fn) fn();
    return 0;
  }
  if (req != kUserLogCfg && req != kBiosLogCfg) {
    errno = ENOTTY;
    return -1;
  }
  std::lock_guard<std::mutex> g(mu_);
  const Area &a = req == kBiosLogCfg ? bios_ : user_;
  if (!a.set || arg == 0) {
    errno = EINVAL;
    return -1;
  }
  uint64_t rec[2] = {a.phys, a.len};
  memcpy(reinterpret_cast<void *>(arg), rec, sizeof rec);
  return 0;
}

std::shared_ptr<ArmbspLogNode> add_armbsp_log(Board &b, uint64_t phys, uint64_t len) {
  auto n = std::make_shared<ArmbspLogNode>();
  n->set_area(ArmbspLogNode::kUserLogCfg, phys, len);
  b.add_node("/dev/armbsp_log", n);
  return n;
}

}  // namespace sim
