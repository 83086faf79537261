// Fake of the secure-boot driver "/dev/sec_boot".
//
// Models what the library relies on: 0x4401 returns the enable state;
// 0x4402 (file check, record {u32 len; u32 0; u64 buf}), 0x4403
// (activation, value), 0x4404 (signature command, argument block) and
// 0x4408 / 0x4409 (efuse write / read of a caller's request, whose fourth
// u64 is the data address; a read fills `efuse_read_len` bytes there)
// record what arrived; 0x4406 fills the root-certificate record {u32 len;
// u8 data[2048]} (len first, at most 2048 bytes of data); 0x4407 fills the
// 256 data bytes of the security-log record {data[256]; u32 size; u32
// type}; 0x440A stores the hardware-unique-key flag through the address in
// the argument block's first slot; 0x440B..0x440E record the argument block;
// 0x440F fills the four location words of the BIOS security log.
//
// result() forces a request's return value (with errno); the answer is not
// written then, as a failing driver leaves the caller's record alone.
#pragma once

#include <errno.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

class SecBoot : public RequestNode {
 public:
  SecBoot();

  void enable_state(int state) { set(state_, state); }
  void cert(const std::vector<uint8_t> &bytes, uint32_t len_field);
  void sec_log(const std::vector<uint8_t> &bytes);
  void huk_flag(uint32_t flag, bool store = true);
  void seclog_location(uint32_t dev0, uint32_t off0, uint32_t dev1, uint32_t off1);
  void efuse_read_bytes(const std::vector<uint8_t> &bytes);
  // Forces cmd's return value; 0 clears it.
  void result(uint32_t cmd, int ret, int err = EIO);

  // The argument as it arrived at the last request cmd: the record's bytes
  // (argument blocks: 64 bytes; file check: 16; security log: 264; efuse: 32),
  // or the value itself for 0x4403 (as 8 bytes).
  std::vector<uint8_t> last_sent(uint32_t cmd) const;
  // Efuse write: the bytes at the request's data address (efuse_write_len).
  std::vector<uint8_t> last_efuse_data() const;
  size_t count(uint32_t cmd) const;
  void efuse_write_len(size_t n) { set(efuse_write_len_, n); }

 private:
  template <class T, class V>
  void set(T &field, V v) {
    std::lock_guard<std::mutex> g(mu_);
    field = static_cast<T>(v);
  }
  int answer(uint32_t cmd, unsigned long arg);
  int state_ = 0;
  std::vector<uint8_t> cert_;
  uint32_t cert_len_ = 0;
  std::vector<uint8_t> log_;
  uint32_t huk_flag_ = 0;
  bool huk_store_ = true;
  uint32_t location_[4] = {};
  std::vector<uint8_t> efuse_read_;
  size_t efuse_write_len_ = 0;
  std::vector<uint8_t> efuse_written_;
  std::map<uint32_t, std::pair<int, int>> results_;
  std::map<uint32_t, std::vector<uint8_t>> sent_;
  std::map<uint32_t, size_t> counts_;
};

std::shared_ptr<SecBoot> install_sec_boot(Board &b, const std::string &path = "/dev/sec_boot");

}  // namespace sim
