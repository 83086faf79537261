// Fake of the system-control driver "/dev/tovi_sysctl0".
//
// Requests are answered by a table of handlers, one per request number, so
// a family that needs another request adds a handler (or a test installs
// one with on()). Built in: 0xFF010000 returns the chosen CPU type (or a
// chosen negative failure).
#pragma once

#include <errno.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

class ToviSysctl : public RequestNode {
 public:
  static constexpr uint32_t kGetCpuType = 0xFF010000;

  ToviSysctl();
  // What 0xFF010000 returns: the CPU type, or a negative value (errno err).
  void cpu_type(int value, int err = EIO);

 private:
  int cpu_type_ = 0;
  int cpu_type_err_ = 0;
};

std::shared_ptr<ToviSysctl> install_tovi_sysctl(Board &b, const std::string &path = "/dev/tovi_sysctl0");

}  // namespace sim
