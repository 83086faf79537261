#include "sim/drivers/cpu_misc.h"

#include <string.h>

#include <algorithm>

namespace sim {
namespace {

using A = CpuMisc::Arg;

// Requests of the CPU and board family and how their argument arrives.
const CpuMisc::Layout kLayouts[] = {
    {0x4401, A::Pointer, 4, 0},   // tsensor temperature
    {0x4402, A::Record, 4, 0},    // {cpu} -> frequency
    {0x4403, A::Pointer, 4, 0},   // endian
    {0x4404, A::Pointer, 4, 0},   // board type
    {0x4405, A::Pointer, 4, 0},   // pcb version
    {0x4406, A::Pointer, 4, 0},   // bom id
    {0x4407, A::Record, 8, 4},    // {cpu, percentage}
    {0x4408, A::Record, 136, 4},  // {index, 132 bytes}
    {0x4409, A::Record, 8, 0},    // lbc driving current {a, b}
    {0x440A, A::Record, 8, 4},    // pll {index, status}
    {0x440B, A::Record, 8, 4},    // apll {index, status}
    {0x440D, A::Pointer, 0, 0},   // boot config
    {0x440E, A::Pointer, 44, 0},  // reset-cause record, 11 words
    {0x440F, A::Value, 0, 0},     // cpu frequency
    {0x4410, A::Value, 0, 0},     // ddr frequency
    {0x4411, A::Record, 32, 0},   // i2c config
    {0x4412, A::I2cRead, 32, 0},  // i2c read
    {0x4413, A::I2cWrite, 32, 0}, // i2c write
    {0x4414, A::Record, 20, 12},  // mdio read {bus, phy, reg, value, cfg}
    {0x4415, A::Record, 20, 0},   // mdio write
    {0x4416, A::Record, 20, 0},   // mdio config
    {0x4417, A::Record, 16, 8},   // ad80341 read {chip, reg, value, 0}
    {0x4418, A::Record, 16, 0},   // ad80341 write
    {0x4419, A::Record, 8, 0},    // nandc driving current
    {0x441A, A::Pointer, 0, 0},   // nandc cfg
    {0x441B, A::Record, 8, 0},    // watchdog
    {0x441C, A::Record, 8, 0},    // watchdog feed times
    {0x441D, A::Record, 8, 0},    // watchdog feed period
    {0x441E, A::Record, 4, 0},    // efuse power down {0}
    {0x441F, A::Value, 0, 0},     // core voltage (mV)
    {0x4420, A::Pointer, 4, 0},   // core voltage
    {0x4421, A::Record, 8, 4},    // gpio read {pin, value}
    {0x4422, A::Record, 8, 0},    // gpio write
    {0x4423, A::Pointer, 0, 0},   // ddr status
    {0x4424, A::Pointer, 0, 0},   // ddr hardware info
    {0x4425, A::Value, 0, 0},     // ddr refresh period (ns)
    {0x4426, A::Pointer, 4, 0},   // ddr refresh period
    {0x4427, A::Record, 16, 8},   // dcm {index, 0, u64 err}
    {0x4428, A::Pointer, 4, 0},   // wdt counter
    {0x4429, A::Pointer, 0, 0},   // cpu cache status
    {0x442A, A::Record, 32, 0},   // usb test {ctrl, port, mode}
    {0x442B, A::Record, 32, 12},  // usb status {ctrl, port, ..., 20 bytes at 12}
    {0x442C, A::Value, 0, 0},     // inner wdt
    {0x442D, A::Record, 8, 0},    // nandflash size {a, b}
    {0x442E, A::Pointer, 4, 0},   // ddr size (MiB)
    {0x442F, A::Pointer, 36, 0},  // aging norflash config, 9 words
    {0x4430, A::Value, 0, 0},     // avs manual status
    {0x4432, A::Record, 24, 16},  // usb error count {ctrl, port, kind, 0, u64}
    {0x4433, A::Name, 0, 0},      // eth device unregister
    {0x4434, A::Pointer, 0, 0},   // cpu system info
    {0x4435, A::Record, 8, 4},    // GE link status {port, status}
    {0x4436, A::Pointer, 0, 0},   // ddr isolate info
    {0x4438, A::Record, 8, 0},    // cpu version {a, b}
    {0x47F1, A::Record, 8, 0},    // gpio direction {pin, dir}
    {0x47F2, A::Record, 8, 0},    // gpio direction output {pin, value}
    {0x47F3, A::Record, 8, 0},    // gpio direction input {pin, 0}
};

constexpr size_t kI2cLenOff = 20;
constexpr size_t kI2cBufOff = 24;

}  // namespace

const CpuMisc::Layout *CpuMisc::layout(uint32_t cmd) {
  for (const Layout &s : kLayouts)
    if (s.cmd == cmd) return &s;
  return nullptr;
}

void CpuMisc::answer(uint32_t cmd, const std::vector<uint32_t> &words) {
  std::vector<uint8_t> b(words.size() * 4);
  if (!words.empty()) memcpy(b.data(), words.data(), b.size());
  answer_bytes(cmd, b);
}

void CpuMisc::answer_bytes(uint32_t cmd, const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(mu_);
  answers_[cmd] = bytes;
}

void CpuMisc::answer_u64(uint32_t cmd, uint64_t value) {
  std::vector<uint8_t> b(8);
  memcpy(b.data(), &value, 8);
  answer_bytes(cmd, b);
}

void CpuMisc::result(uint32_t cmd, int ret, int err) {
  std::lock_guard<std::mutex> g(mu_);
  results_[cmd] = {ret, err};
}

void CpuMisc::clear_result(uint32_t cmd) {
  std::lock_guard<std::mutex> g(mu_);
  results_.erase(cmd);
}

std::vector<CpuMisc::Request> CpuMisc::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

CpuMisc::Request CpuMisc::last() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_.empty() ? Request{} : requests_.back();
}

size_t CpuMisc::count(uint32_t cmd) const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const Request &r : requests_) n += r.cmd == cmd;
  return n;
}

int CpuMisc::ioctl(uint32_t req, unsigned long arg) {
  const Layout *s = layout(req);
  if (s == nullptr) {
    errno = ENOTTY;
    return -1;
  }
  std::lock_guard<std::mutex> g(mu_);
  Request r{req, arg, {}, {}};
  auto *p = reinterpret_cast<uint8_t *>(arg);
  if (s->arg != Arg::Value && p == nullptr) {
    errno = EFAULT;
    requests_.push_back(r);
    return -1;
  }
  const std::vector<uint8_t> *ans = nullptr;
  if (auto it = answers_.find(req); it != answers_.end() && !it->second.empty()) ans = &it->second;

  switch (s->arg) {
    case Arg::Value:
      break;
    case Arg::Pointer:
      if (ans) memcpy(p, ans->data(), ans->size());
      break;
    case Arg::Record:
      r.sent.assign(p, p + s->size);
      if (ans) memcpy(p + s->out_off, ans->data(), std::min<size_t>(ans->size(), s->size - s->out_off));
      break;
    case Arg::I2cRead:
    case Arg::I2cWrite: {
      r.sent.assign(p, p + s->size);
      uint32_t len;
      uint64_t buf;
      memcpy(&len, p + kI2cLenOff, 4);
      memcpy(&buf, p + kI2cBufOff, 8);
      auto *data = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(buf));
      if (s->arg == Arg::I2cWrite) {
        r.data.assign(data, data + len);
      } else if (ans) {
        memcpy(data, ans->data(), std::min<size_t>(ans->size(), len));
      }
      break;
    }
    case Arg::Name: {
      const char *name = reinterpret_cast<const char *>(p);
      r.sent.assign(name, name + strnlen(name, 256));
      break;
    }
  }
  requests_.push_back(r);
  if (auto it = results_.find(req); it != results_.end()) {
    errno = it->second.second;
    return it->second.first;
  }
  return 0;
}

std::shared_ptr<CpuMisc> install_cpu_misc(Board &b, const std::string &path) {
  auto n = std::make_shared<CpuMisc>();
  b.add_node(path, n);
  return n;
}

}  // namespace sim
