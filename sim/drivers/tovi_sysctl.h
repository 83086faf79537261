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

class ToviSysctl : public Node {
 public:
  static constexpr uint32_t kGetCpuType = 0xFF010000;
  using Handler = std::function<int(unsigned long arg)>;

  ToviSysctl();
  // What 0xFF010000 returns: the CPU type, or a negative value (errno err).
  void cpu_type(int value, int err = EIO);
  // Answers req with h (replacing a built-in handler).
  void on(uint32_t req, Handler h);

  struct Request {
    uint32_t req;
    unsigned long arg;
  };
  std::vector<Request> requests() const;

  int ioctl(uint32_t req, unsigned long arg) override;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, Handler> handlers_;
  std::vector<Request> requests_;
  int cpu_type_ = 0;
  int cpu_type_err_ = 0;
};

std::shared_ptr<ToviSysctl> install_tovi_sysctl(Board &b, const std::string &path = "/dev/tovi_sysctl0");

}  // namespace sim
