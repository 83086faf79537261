// Fake of the TPM driver "/dev/tpm_char0": a byte-wide register space the
// library reads and writes one byte at a time.
//
// What it models of the kernel driver:
// - 0xFF010000 read: 8-byte record {u32 tag, u32 address}; the tag must be
//   0x3000 (EINVAL otherwise); the driver writes the byte at the address
//   into the first word (upper bytes 0).
// - 0xFF010001 write: {u32 value, u32 address}; a value above 0xFF is
//   refused with EINVAL.
// - Registers never written read as 0xFF (no TPM behind the address).
// - busy(n): the next n requests fail with EBUSY, as the driver does while
//   the TPM holds the bus (the library retries).
// Every request is recorded with the record as received.
#pragma once

#include <errno.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/board.h"

namespace sim {

class TpmChar : public Node {
 public:
  static constexpr uint32_t kRead = 0xFF010000, kWrite = 0xFF010001, kReadTag = 0x3000;
  struct Request {
    uint32_t req;
    uint32_t word0;
    uint32_t addr;
    int result;
  };
  int ioctl(uint32_t req, unsigned long arg) override;
  void set(uint32_t addr, uint8_t v);
  uint8_t get(uint32_t addr) const;
  void busy(unsigned n, int result = -1);
  std::vector<Request> requests() const;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, uint8_t> regs_;
  unsigned busy_ = 0;
  int busy_result_ = -1;
  std::vector<Request> reqs_;
};

std::shared_ptr<TpmChar> install_tpm_char(Board &b);

}  // namespace sim
