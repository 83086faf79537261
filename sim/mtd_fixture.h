// Test support: a simulated board with MTD flash chips and flash slots made
// with the MTD flash drivers.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/flash.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/mtd.h"

namespace bsp_test {

class MtdBoard : public ::testing::Test {
 protected:
  sim::Board board;
  sim::Mtd mtd{board};

  // Adds a chip; returns it (its partitions become the next /dev/mtdN).
  std::shared_ptr<sim::MtdChip> add(const sim::MtdGeometry &g, const std::vector<sim::MtdPart> &parts = {}) {
    auto c = sim::MtdChip::create(g, parts);
    EXPECT_NE(c, nullptr);
    mtd.add(c);
    return c;
  }

  // dc_new_flash(index) with the first driver over the given nodes.
  u32 new_flash(u32 index, const std::vector<std::string> &paths) {
    dc_flash_mtd_param p{};
    p.count = static_cast<u32>(paths.size());
    for (size_t i = 0; i < paths.size() && i < DC_FLASH_MTD_MAX_PARTS; i++) p.path[i] = paths[i].c_str();
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), &p};
    return dc_new_flash(index, &d);
  }

  // dc_new_flash(index) with the second driver: (path, offset) pairs.
  u32 new_flash_v2(u32 index, const std::vector<std::pair<std::string, u32>> &parts) {
    dc_flash_mtd_v2_param p{};
    p.count = static_cast<u32>(parts.size());
    for (size_t i = 0; i < parts.size() && i < DC_FLASH_MTD_V2_MAX_PARTS; i++) {
      p.part[i].path = parts[i].first.c_str();
      p.part[i].offset = parts[i].second;
    }
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_v2_install), &p};
    return dc_new_flash(index, &d);
  }

  void TearDown() override {
    for (u32 i = 0; i < DC_FLASH_NUM; i++) dc_delete_flash(i);
  }
};

}  // namespace bsp_test
