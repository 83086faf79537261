// Fake of the CPU fault-report drivers "/dev/cpu_dfx_info0" and
// "/dev/fmea_zr3505_info0".
//
// Requests and their records (sizes in the request numbers):
//   0x80184300 {u32 a, u32 b, u64 buf, i32 len}: writes the chosen report
//              text to buf, at most len bytes;
//   0x80204400 {u64 cmd, u32 cmd_len, u64 buf, i32 len}: records the
//              command bytes, writes the report text to buf (at most len);
//   0x80184600 {u32 a, u32 b, u64 x, u32 y}: fills x and y;
//   0x80284700 {a, b, u64 x, u32 y, u64 p, u32 q}: fills x and y;
//   0x80184500 the caller's 24-byte parameter record: filled with the
//              chosen bytes.
// Every record arrives in last_sent(); result() forces a return value.
#pragma once

#include <errno.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

class CpuDfxInfo : public RequestNode {
 public:
  CpuDfxInfo();
  void report(const std::string &text) { set_(&report_, text); }
  void fmea_answer(uint64_t x, uint32_t y);
  void param(const std::vector<uint8_t> &bytes);
  void result(uint32_t cmd, int ret, int err = EIO);
  std::vector<uint8_t> last_sent(uint32_t cmd) const;
  std::string last_command() const;

 private:
  void set_(std::string *field, const std::string &v);
  int answer(uint32_t cmd, unsigned long arg);
  std::string report_;
  uint64_t x_ = 0;
  uint32_t y_ = 0;
  std::vector<uint8_t> param_ = std::vector<uint8_t>(24, 0);
  std::map<uint32_t, std::pair<int, int>> results_;
  std::map<uint32_t, std::vector<uint8_t>> sent_;
  std::string command_;
};

std::shared_ptr<CpuDfxInfo> install_cpu_dfx_info(Board &b, const std::string &path = "/dev/cpu_dfx_info0");

}  // namespace sim
