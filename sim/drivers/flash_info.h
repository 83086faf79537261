// Fake of the flash controller's statistics and identification nodes
// ("/dev/cfi_info0", "/dev/spi_flash_info0", "/dev/spi_flash_dev0").
//
// Modelled: request 0xFF010000 copies the statistics record (168 bytes: 18
// u32 counters in the order of dc_flash_stat_info, then driver bytes) to the
// caller; request 0xFF010001 copies the chip id (2 bytes on the statistics
// nodes, 12 on the serial flash controller node). Other requests are
// refused with ENOTTY; Node::fail() makes a request fail.
#pragma once

#include <stdint.h>

#include <array>
#include <vector>

#include "sim/board.h"

namespace sim {

class FlashInfoNode : public RequestNode {
 public:
  static constexpr uint32_t kStats = 0xFF010000u;
  static constexpr uint32_t kId = 0xFF010001u;
  static constexpr size_t kStatsSize = 168;

  // id_len: bytes the id request writes (2, or 12 for the controller node).
  explicit FlashInfoNode(size_t id_len = 2);
  // Counter i (0..17) of the statistics record.
  void counter(size_t i, uint32_t value);
  void id(const std::vector<uint8_t> &bytes);

 private:
  std::array<uint8_t, kStatsSize> stats_{};
  std::vector<uint8_t> id_;
};

}  // namespace sim
