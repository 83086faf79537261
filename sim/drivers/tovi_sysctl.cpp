#include "sim/drivers/tovi_sysctl.h"

namespace sim {

ToviSysctl::ToviSysctl() {
  handlers_[kGetCpuType] = [this](unsigned long) {
    std::lock_guard<std::mutex> g(mu_);
    if (cpu_type_ < 0) errno = cpu_type_err_;
    return cpu_type_;
  };
}

void ToviSysctl::cpu_type(int value, int err) {
  std::lock_guard<std::mutex> g(mu_);
  cpu_type_ = value;
  cpu_type_err_ = err;
}

void ToviSysctl::on(uint32_t req, Handler h) {
  std::lock_guard<std::mutex> g(mu_);
  handlers_[req] = std::move(h);
}

std::vector<ToviSysctl::Request> ToviSysctl::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

int ToviSysctl::ioctl(uint32_t req, unsigned long arg) {
  Handler h;
  {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back({req, arg});
    auto it = handlers_.find(req);
    if (it == handlers_.end()) {
      errno = ENOTTY;
      return -1;
    }
    h = it->second;
  }
  return h(arg);
}

std::shared_ptr<ToviSysctl> install_tovi_sysctl(Board &b, const std::string &path) {
  auto n = std::make_shared<ToviSysctl>();
  b.add_node(path, n);
  return n;
}

}  // namespace sim
