// The NAND API and the MTD NAND driver on a large-page NAND device: the
// simulated chip on the host, the kernel's nandsim node BSP_TEST_MTD_NAND
// names in the real-kernel tier (scripts/vm-test.sh). Geometry, block
// programs with and without OOB, bad-block marking and the ECC statistics
// as the device reports them.
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/flash.h"
#include "bsp/nand.h"
#include "sim/capture.h"
#include "sim/mtd_target.h"

namespace {

constexpr u32 kEs = 128 * 1024;
constexpr u32 kPage = 2048;
constexpr u32 kOob = 64;
constexpr u32 kPages = kEs / kPage;
constexpr u32 kBlocks = 8;

class NandKernel : public bsp_test::MtdTarget {
 protected:
  void SetUp() override {
    dev = device("BSP_TEST_MTD_NAND", sim::MtdGeometry::nand(kBlocks * kEs, kEs, kPage, kOob));
    ASSERT_FALSE(dev.empty());
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_nand_mtd_install), &path_};
    path_ = dev.c_str();
    ASSERT_EQ(dc_new_nand(0, &d), 0u);
  }
  void TearDown() override { dc_delete_nand(0); }
  static std::vector<u8> image(u8 seed, size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(seed + i * 29 + (i >> 11));
    return v;
  }
  std::string dev;
  const char *path_ = nullptr;
};

TEST_F(NandKernel, GeometryShowAndSelfTest) {
  struct Query {
    const char *name;
    u32 (*fn)(u32, u32 *);
    u32 want;
  };
  const Query qs[] = {
      {"block num", dc_nand_get_block_num, kBlocks},
      {"block size", dc_nand_get_block_size, kEs},
      {"page size", dc_nand_get_page_size, kPage},
      {"oob size", dc_nand_get_oob_size, kOob},
      {"block size with oob", dc_nand_get_block_size_with_oob, kEs + kPages * kOob},
  };
  for (const Query &q : qs) {
    SCOPED_TRACE(q.name);
    u32 v = 0;
    EXPECT_EQ(q.fn(0, &v), 0u);
    EXPECT_EQ(v, q.want);
  }
  EXPECT_EQ(dc_nand_self_test(0), 0u);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_nand_show(0), 0u); });
  EXPECT_EQ(out, "nand {" + dev + "} info>>>\nblock num : 0x8\nblock size : 0x20000\npage size: 0x800\noob size: 0x40\n");
}

TEST_F(NandKernel, BlockProgramsReadBackWithAndWithoutOob) {
  // Data only: byte-identical after an erase and a program.
  auto data = image(3, kEs);
  ASSERT_EQ(dc_nand_erase_block(0, 1), 0u);
  ASSERT_EQ(dc_nand_write_block(0, 1, data.data()), 0u);
  std::vector<u8> back(kEs);
  ASSERT_EQ(dc_nand_read_block(0, 1, back.data()), 0u);
  EXPECT_TRUE(back == data);
  // An erased block reads 0xFF, OOB included.
  ASSERT_EQ(dc_nand_erase_block(0, 2), 0u);
  std::vector<u8> raw((kPage + kOob) * kPages);
  ASSERT_EQ(dc_nand_read_block_with_oob(0, 2, raw.data()), 0u);
  EXPECT_EQ(dc_mem_area_is(raw.data(), static_cast<u32>(raw.size()), 0xFF), 1u);
  // Data and OOB: a block copied with its OOB (ECC bytes included) to
  // another block reads back the same, data and OOB, and so do changed
  // bytes of the OOB's free area (2-39 here). The device's ECC engine keeps
  // its ECC bytes in the OOB, so an image whose ECC bytes do not fit its
  // data does not verify on a kernel device.
  ASSERT_EQ(dc_nand_read_block_with_oob(0, 1, raw.data()), 0u);
  for (u32 p = 0; p < kPages; p++) memset(raw.data() + p * (kPage + kOob) + kPage + 2, static_cast<int>(p), 38);
  ASSERT_EQ(dc_nand_erase_block(0, 3), 0u);
  ASSERT_EQ(dc_nand_write_block_with_oob(0, 3, raw.data()), 0u);
  std::vector<u8> copy(raw.size());
  ASSERT_EQ(dc_nand_read_block_with_oob(0, 3, copy.data()), 0u);
  EXPECT_TRUE(copy == raw);
}

TEST_F(NandKernel, BadBlockMarkingAndEccStatistics) {
  dc_nand_ecc_stats before{};
  ASSERT_EQ(dc_nand_get_ecc_stats(0, &before), 0u);
  u32 status = 9;
  ASSERT_EQ(dc_nand_get_block_status(0, 7, &status), 0u);
  EXPECT_EQ(status, 0u);
  ASSERT_EQ(dc_nand_mark_block_bad(0, 7), 0u);
  ASSERT_EQ(dc_nand_get_block_status(0, 7, &status), 0u);
  EXPECT_EQ(status, 1u);
  ASSERT_EQ(dc_nand_get_block_status(0, 4, &status), 0u);
  EXPECT_EQ(status, 0u);
  // Erasing a bad block is refused by the device.
  sim::capture_stdout([] { EXPECT_EQ(dc_nand_erase_block(0, 7), DC_NAND_MTD_ERR_IOCTL); });
  // Clean reads count nothing; the new bad block is counted.
  std::vector<u8> blk(kEs);
  ASSERT_EQ(dc_nand_read_block(0, 0, blk.data()), 0u);
  dc_nand_ecc_stats after{};
  ASSERT_EQ(dc_nand_get_ecc_stats(0, &after), 0u);
  EXPECT_EQ(after.corrected, before.corrected);
  EXPECT_EQ(after.failed, before.failed);
  EXPECT_EQ(after.badblocks, before.badblocks + 1);
}

TEST_F(NandKernel, NumbersPastTheDeviceAreRefused) {
  u32 status = 0;
  std::vector<u8> blk(kEs + kPages * kOob);
  EXPECT_EQ(dc_nand_get_block_status(0, kBlocks, &status), DC_NAND_MTD_ERR_RANGE);
  EXPECT_EQ(dc_nand_erase_block(0, kBlocks), DC_NAND_MTD_ERR_RANGE);
  EXPECT_EQ(dc_nand_read_block(0, kBlocks, blk.data()), DC_NAND_MTD_ERR_RANGE);
  EXPECT_EQ(dc_nand_write_block_with_oob(0, kBlocks, blk.data()), DC_NAND_MTD_ERR_RANGE);
  EXPECT_EQ(dc_nand_mark_block_bad(0, 0x40000u), DC_NAND_MTD_ERR_RANGE);
}

}  // namespace
