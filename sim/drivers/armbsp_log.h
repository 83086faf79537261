// Fake board-support log driver "/dev/armbsp_log": answers the log-area
// query (request 0x4401, the user log; 0x4402, the BIOS log) with the record
// {u64 physical address; u64 length} it was given. An area that has not been
// set is refused with EINVAL; unknown requests with ENOTTY.
#pragma once

#include <stdint.h>

#include <mutex>

#include "sim/board.h"

namespace sim {

class ArmbspLogNode : public Node {
 public:
  static constexpr uint32_t kUserLogCfg = 0x4401;
  static constexpr uint32_t kBiosLogCfg = 0x4402;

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
};

// Registers "/dev/armbsp_log" on the board reporting the user-log area
// [phys, phys + len); returns the node.
std::shared_ptr<ArmbspLogNode> add_armbsp_log(Board &b, uint64_t phys, uint64_t len);

}  // namespace sim
