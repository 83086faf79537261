// The production test station's side of secure-boot activation, for tests:
// the storage that holds the two flash copies of the activation record
// (reached only through the read and write functions the station hands
// the library), and the secure-boot SRAM window.
//
// StationFlash models a station's flash store: a byte image (erased to
// 0xFF) read and written at any offset; a request outside the image fails.
// Fault injection: the nth read or write from now fails (returns 1 and
// changes nothing); drop_writes() makes writes report success without
// storing anything, as a flash whose programming silently does not stick.
// The library's callbacks carry no context, so one StationFlash is active
// per process (the latest constructed).
//
// add_sec_boot_sram() registers the UIO device "sec_boot_reg" with its one
// window "sb_reg" of 0x3000 bytes (memfd-backed, surviving the process).
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "bsp/secboot.h"
#include "sim/board.h"
#include "sim/uio.h"

namespace sim {

class StationFlash {
 public:
  enum class Op { Read, Write };
  explicit StationFlash(size_t size);
  ~StationFlash();
  StationFlash(const StationFlash &) = delete;
  StationFlash &operator=(const StationFlash &) = delete;

  // A copy descriptor at offset whose functions reach this store.
  static sb_area area(uint64_t offset);

  std::vector<uint8_t> bytes(size_t off, size_t len) const;
  void put(size_t off, const void *data, size_t len);
  // The nth call of op from now fails (one-shot).
  void fail(Op op, unsigned nth = 1);
  void drop_writes(bool on);
  unsigned calls(Op op) const;

 private:
  static u32 read_cb(u32 offset, u32 len, void *buf);
  static u32 write_cb(u32 offset, u32 len, const void *buf);
  u32 io(Op op, u32 offset, u32 len, void *rbuf, const void *wbuf);
  mutable std::mutex mu_;
  std::vector<uint8_t> image_;
  unsigned fail_at_[2] = {0, 0};
  unsigned calls_[2] = {0, 0};
  bool drop_ = false;
};

inline constexpr uint64_t kSecBootSramPhys = 0x40010000ull;
std::shared_ptr<UioDevice> add_sec_boot_sram(Board &b);

}  // namespace sim
