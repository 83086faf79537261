// Fake board-support log driver "/dev/armbsp_log": answers the log-area
// query (request 0x4401, the user log; 0x4402, the BIOS log) with the record
// {u64 physical address; u64 length} it was given. An area that has not been
// set is refused with EINVAL; unknown requests with ENOTTY. Request 0x4403
// empties the BIOS log.
#pragma once

#include <stdint.h>

#include <errno.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "sim/board.h"

namespace sim {

class ArmbspLogNode : public Node {
 public:
  static constexpr uint32_t kUserLogCfg = 0x4401;
  static constexpr uint32_t kBiosLogCfg = 0x4402;
  // Empties the BIOS log: counted, answered with the result set by
  // clean_result(), and reported to the callback set by on_clean() (which
  // stands for the driver clearing the area).
  static constexpr uint32_t kCleanBiosLog = 0x4403;
  void clean_result(int ret, int err = EIO);
  void on_clean(std::function<void()> fn);
  unsigned clean_calls() const { return clean_calls_; }

  // Sets the area reported for request req.
  void set_area(uint32_t req, uint64_t phys, uint64_t len);
  int ioctl(uint32_t req, unsigned long arg) override;

 private:
  struct Area {
    bool set = false;
    uint64_t phys = 0;
    uint64_t len = 0;
  };
  std::mutex mu_;
  Area user_, bios_;
  int clean_ret_ = 0, clean_err_ = 0;
  std::function<void()> on_clean_;
  std::atomic<unsigned> clean_calls_{0};
};

// Registers "/dev/armbsp_log" on the board reporting the user-log area
// [phys, phys + len); returns the node.
std::shared_ptr<ArmbspLogNode> add_armbsp_log(Board &b, uint64_t phys, uint64_t len);

}  // namespace sim
