// Fake of the efuse controller "/dev/efuse_ctrl0": a one-time-programmable
// array of 300 bytes.
//
// 0xFFF00000 takes a 300-byte image by address. Programming only sets bits;
// the array is written once per 32-bit word: a request with a non-zero word
// over a word that is already programmed is refused as a whole (-1, EPERM)
// and changes nothing, as the controller refuses to program a fused word
// again. Zero words of the image leave their fuse words alone.
// 0xFFF00001 fills 304 bytes at the address: the 300 fuse bytes, then a
// zero status word.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

class EfuseCtrl : public RequestNode {
 public:
  static constexpr uint32_t kWrite = 0xFFF00000u;
  static constexpr uint32_t kRead = 0xFFF00001u;
  static constexpr size_t kLen = 300;
  static constexpr size_t kReadLen = 304;

  EfuseCtrl();
  std::vector<uint8_t> fuses() const;
  // The last image a write request carried (refused or not).
  std::vector<uint8_t> last_image() const;
  unsigned writes_accepted() const;

 private:
  std::vector<uint8_t> fuses_ = std::vector<uint8_t>(kLen, 0);
  std::vector<uint8_t> last_;
  unsigned accepted_ = 0;
};

std::shared_ptr<EfuseCtrl> install_efuse_ctrl(Board &b, const std::string &path = "/dev/efuse_ctrl0");

}  // namespace sim
