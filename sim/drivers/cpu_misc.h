// Fake of the board's CPU driver "/dev/cpu_misc": answers every request of
// the CPU and board family with the argument layouts the library sends.
//
// A test chooses what the driver writes for a request (answer), forces a
// request's result (result), and reads back every request received with the
// bytes of its argument record as they arrived (requests / last).
#pragma once

#include <errno.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

class CpuMisc : public Node {
 public:
  // How the driver takes a request's argument.
  enum class Arg {
    Value,     // the number itself
    Pointer,   // a pointer it writes its answer through (from byte 0)
    Record,    // a record of `size` bytes; the answer goes at `out_off`
    I2cRead,   // 32-byte I2C record; the answer is written to its buffer address (len bytes at most)
    I2cWrite,  // 32-byte I2C record; len bytes are taken from its buffer address
    Name,      // a pointer to a NUL-terminated name
  };
  struct Layout {
    uint32_t cmd;
    Arg arg;
    uint32_t size;     // Record: bytes of the record; Pointer: bytes the caller relies on (0: any)
    uint32_t out_off;  // Record: where the answer goes
  };
  // The driver's table; nullptr for a request it does not know.
  static const Layout *layout(uint32_t cmd);

  struct Request {
    uint32_t cmd;
    unsigned long arg;          // the argument as received (a number or an address)
    std::vector<uint8_t> sent;  // the record's bytes as they arrived (Record/I2c*), the name (Name)
    std::vector<uint8_t> data;  // I2cWrite: the bytes taken from the buffer
  };

  // What the driver writes for cmd: words (little-endian u32) or raw bytes.
  void answer(uint32_t cmd, const std::vector<uint32_t> &words);
  void answer_bytes(uint32_t cmd, const std::vector<uint8_t> &bytes);
  void answer_u64(uint32_t cmd, uint64_t value);
  // Forces cmd's result (errno err when ret is non-zero). The answer is still
  // written, so tests can see what the library copies back on failure.
  void result(uint32_t cmd, int ret, int err = EIO);
  void clear_result(uint32_t cmd);

  std::vector<Request> requests() const;
  // The last request received; a request with cmd 0 when there was none.
  Request last() const;
  size_t count(uint32_t cmd) const;

  int ioctl(uint32_t req, unsigned long arg) override;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, std::vector<uint8_t>> answers_;
  std::map<uint32_t, std::pair<int, int>> results_;
  std::vector<Request> requests_;
};

// Registers a CpuMisc at path on board b.
std::shared_ptr<CpuMisc> install_cpu_misc(Board &b, const std::string &path = "/dev/cpu_misc");

}  // namespace sim
