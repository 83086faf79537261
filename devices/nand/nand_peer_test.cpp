// mtd-utils as peers of the NAND API on a kernel NAND node (the real-kernel
// tier sets BSP_TEST_MTD_PEER; on the host these cases skip): what the
// library writes nanddump reads back, what flash_erase and nandwrite write
// the library reads back, and bad blocks are seen the same by both.
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/flash.h"
#include "bsp/nand.h"
#include "sim/capture.h"
#include "sim/mtd_target.h"
#include "sim/tool.h"

extern char **environ;

namespace {

using ::testing::HasSubstr;

constexpr u32 kEs = 128 * 1024;
constexpr u32 kBlocks = 8;
constexpr u32 kFactoryBad = 5;  // the tier loads nandsim with this block of the node bad


std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class NandPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = bsp_test::kernel_mtd("BSP_TEST_MTD_PEER");
    if (dev.empty()) GTEST_SKIP() << "needs a kernel NAND node and mtd-utils (scripts/vm-test.sh)";
    board.passthrough(dev);
    path_ = dev.c_str();
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_nand_mtd_install), &path_};
    ASSERT_EQ(dc_new_nand(0, &d), 0u);
    tmp = "/tmp/peer-" + std::to_string(getpid());
  }
  void TearDown() override {
    dc_delete_nand(0);
    for (const char *s : {".img", ".out", ".log"}) unlink((tmp + s).c_str());
  }
  // The good blocks of the node, in order, as the library sees them.
  std::vector<u32> good_blocks() {
    std::vector<u32> v;
    for (u32 b = 0; b < kBlocks; b++) {
      u32 st = 1;
      EXPECT_EQ(dc_nand_get_block_status(0, b, &st), 0u);
      if (st == 0) v.push_back(b);
    }
    return v;
  }
  static std::string image(u8 seed, size_t n) {
    std::string v(n, '\0');
    for (size_t i = 0; i < n; i++) v[i] = static_cast<char>(seed + i * 31 + (i >> 12));
    return v;
  }
  sim::Board board;
  std::string dev, tmp;
  const char *path_ = nullptr;
};

TEST_F(NandPeer, FactoryBadBlockIsSeenByBoth) {
  u32 st = 0;
  ASSERT_EQ(dc_nand_get_block_status(0, kFactoryBad, &st), 0u);
  EXPECT_EQ(st, 1u);
  ASSERT_EQ(sim::run_tool({"flash_erase", dev, "0", "0"}, tmp + ".log"), 0);
  char want[64];
  snprintf(want, sizeof want, "Skipping bad block at %08x", kFactoryBad * kEs);
  EXPECT_THAT(slurp(tmp + ".log"), HasSubstr(want));
}

TEST_F(NandPeer, LibraryWritesNanddumpReads) {
  auto good = good_blocks();
  ASSERT_FALSE(good.empty());
  std::string want;
  for (u32 b : good) {
    std::string blk = image(static_cast<u8>(b), kEs);
    ASSERT_EQ(dc_nand_erase_block(0, b), 0u);
    ASSERT_EQ(dc_nand_write_block(0, b, blk.data()), 0u);
    want += blk;
  }
  // nanddump leaves bad blocks out of its output.
  ASSERT_EQ(sim::run_tool({"nanddump", "--bb=skipbad", "-f", tmp + ".out", dev}, tmp + ".log"), 0) << slurp(tmp + ".log");
  std::string got = slurp(tmp + ".out");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(NandPeer, NandwriteWritesLibraryReads) {
  auto good = good_blocks();
  ASSERT_GE(good.size(), 3u);
  const size_t n = (good.size() - 1) * kEs + 5000;  // a short last page is padded with 0xFF
  std::string img = image(77, n);
  {
    std::ofstream f(tmp + ".img", std::ios::binary);
    f.write(img.data(), static_cast<std::streamsize>(img.size()));
  }
  ASSERT_EQ(sim::run_tool({"flash_erase", "-q", dev, "0", "0"}, tmp + ".log"), 0) << slurp(tmp + ".log");
  ASSERT_EQ(sim::run_tool({"nandwrite", "-q", "-p", dev, tmp + ".img"}, tmp + ".log"), 0) << slurp(tmp + ".log");
  // nandwrite skips bad blocks: the image lies in the good blocks, in order.
  std::string got;
  std::vector<u8> blk(kEs);
  for (u32 b : good) {
    ASSERT_EQ(dc_nand_read_block(0, b, blk.data()), 0u);
    got.append(reinterpret_cast<const char *>(blk.data()), kEs);
  }
  EXPECT_TRUE(got.compare(0, n, img) == 0);
  EXPECT_EQ(dc_mem_area_is(got.data() + n, static_cast<u32>(got.size() - n), 0xFF), 1u);
}

TEST_F(NandPeer, BlockMarkedByTheLibraryIsSkippedByTheTools) {
  ASSERT_EQ(dc_nand_mark_block_bad(0, 2), 0u);
  ASSERT_EQ(sim::run_tool({"flash_erase", dev, "0", "0"}, tmp + ".log"), 0);
  char want[64];
  snprintf(want, sizeof want, "Skipping bad block at %08x", 2 * kEs);
  EXPECT_THAT(slurp(tmp + ".log"), HasSubstr(want));
  ASSERT_EQ(sim::run_tool({"nanddump", "--bb=skipbad", "-f", tmp + ".out", dev}, tmp + ".log"), 0);
  EXPECT_EQ(slurp(tmp + ".out").size(), good_blocks().size() * kEs);
}

}  // namespace
