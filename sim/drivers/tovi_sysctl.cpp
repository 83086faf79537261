/*
 * Answers the CPU-type request from a stored value: the handler registered in the constructor
 * returns it under mu_ and sets errno when it is negative.
 */
#include "sim/drivers/tovi_sysctl.h"

namespace sim {

ToviSysctl::ToviSysctl() {
  on(kGetCpuType, [this](unsigned long) {
    std::lock_guard<std::mutex> g(mu_);
    if (cpu_type_ < 0) errno = cpu_type_err_;
    return cpu_type_;
  });
}

void ToviSysctl::cpu_type(int value, int err) {
  std::lock_guard<std::mutex> g(mu_);
  cpu_type_ = value;
  cpu_type_err_ = err;
}

std::shared_ptr<ToviSysctl> install_tovi_sysctl(Board &b, const std::string &path) { return b.install<ToviSysctl>(path); }

}  // namespace sim
