// Fake of the CPU driver's reserved-block requests on "/dev/cpu_misc", over
// the CPU and board family of CpuMisc: the driver keeps, per MTD partition
// name, the number of erase blocks at the end of the partition that writes
// must not reach, and a reserved percentage that the board sets.
//   0x47E8 {u32 value; char name[64]}: value receives the partition's
//          reserved block count (0 for a name it does not know)
//   0x47E9 the same record: value is the percentage to keep (0..99; the
//          driver refuses more with EINVAL)
//   0x47EA a pointer to a u32: the soft reset count
// Every other request is CpuMisc's; result() forces any request's result.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "sim/drivers/cpu_misc.h"

namespace sim {

class CpuMiscMtd : public CpuMisc {
 public:
  void reserve(const std::string &name, uint32_t blocks);
  uint32_t percent(const std::string &name) const;
  uint32_t soft_reset_count() const;
  // Forces the result of one of the three requests (0: answer normally).
  void fail(uint32_t cmd, int ret, int err = EIO);
  int ioctl(uint32_t req, unsigned long arg) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint32_t> blocks_, percent_;
  std::map<uint32_t, std::pair<int, int>> fail_;
  uint32_t soft_ = 0;
};

std::shared_ptr<CpuMiscMtd> install_cpu_misc_mtd(Board &b, const std::string &path = "/dev/cpu_misc");

}  // namespace sim
