// Fake of the CPU fault driver "/dev/ng_cpu_dfx0".
//
// Requests are answered by a table of handlers (on() adds or replaces
// one); 0x4FEA (reset snapshot)
// fills the caller's buffer {u64 address, u32 length} with a text the test
// chooses, at most length bytes, without adding a terminator.
#pragma once

#include <errno.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/board.h"

namespace sim {

class NgCpuDfx : public RequestNode {
 public:
  static constexpr uint32_t kResetSnapshot = 0x4FEA;

  NgCpuDfx();
  // The text written for the reset snapshot request.
  void snapshot_text(const std::string &text);
  // Forces the result of the snapshot request (after the buffer is filled).
  void snapshot_result(int ret, int err = EIO);

  // The last snapshot request: the buffer address and length received.
  uint64_t last_buf() const { return last_buf_; }
  uint32_t last_len() const { return last_len_; }
  unsigned snapshot_calls() const { return snapshot_calls_; }


 private:
  int snapshot(unsigned long arg);
  std::string text_;
  int ret_ = 0, err_ = 0;
  uint64_t last_buf_ = 0;
  uint32_t last_len_ = 0;
  unsigned snapshot_calls_ = 0;
};

std::shared_ptr<NgCpuDfx> install_ng_cpu_dfx(Board &b, const std::string &path = "/dev/ng_cpu_dfx0");

}  // namespace sim
