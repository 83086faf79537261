// The two NAND test engines on a kernel NAND partition. The real-kernel
// tier loads nandsim with a factory bad block in the partition, then again
// with a block that fails its erases and random correctable bit flips, and
// names the partition in BSP_TEST_MTD_NANDT and its /proc/mtd name in
// BSP_TEST_MTD_NANDT_NAME (on the host the cases skip). A whole run of the
// power-safe engine, and of the bad-block test, keeps every user byte (a
// block taken out of use has its data in another block), and the factory
// bad block is found.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/flash.h"
#include "bsp/nand.h"
#include "bsp/nand_test.h"
#include "hwtest/nandt/nandt_fixture.h"
#include "sim/capture.h"
#include "sim/mtd_target.h"

namespace nandt_test {
namespace {

class NandEnginesKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = bsp_test::kernel_mtd("BSP_TEST_MTD_NANDT");
    name = getenv("BSP_TEST_MTD_NANDT_NAME");
    if (dev.empty() || name == nullptr) GTEST_SKIP() << "needs a kernel NAND partition (scripts/vm-test.sh)";
    board.passthrough("/proc/mtd");
    board.passthrough(dev);
    nandt_log_func_register(quiet_hook, quiet_hook, nullptr);
    mtd_info_user info{};
    ASSERT_TRUE(bsp_test::kernel_mtd_info(dev, &info));
    es = info.erasesize;
    blocks = info.size / info.erasesize;
    // User data in every third block, the rest erased; bad blocks left alone.
    int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    bad = bad_now();
    img.assign(size_t(blocks) * es, 0xFF);
    for (uint32_t b = 0; b < blocks; b++) {
      if (bad[b]) continue;
      erase_info_user e{b * es, es};
      ASSERT_EQ(::ioctl(fd, MEMERASE, &e), 0) << b;
      if (b % 3 != 0) continue;
      uint32_t x = b * 2654435761u + 1;
      for (uint32_t i = 0; i < es; i++) {
        x = x * 1103515245u + 12345u;
        img[size_t(b) * es + i] = uint8_t(x >> 16);
      }
      ASSERT_EQ(::pwrite(fd, img.data() + size_t(b) * es, es, off_t(b) * es), ssize_t(es)) << b;
    }
    ::close(fd);
  }
  void TearDown() override {
    nandt_log_func_register(nullptr, nullptr, nullptr);
    for (u32 i = 0; i < DC_NAND_NUM; i++) dc_delete_nand(i);
  }
  std::vector<bool> bad_now() const {
    std::vector<bool> v(blocks);
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    for (uint32_t b = 0; fd >= 0 && b < blocks; b++) {
      loff_t o = loff_t(b) * es;
      v[b] = ::ioctl(fd, MEMGETBADBLOCK, &o) == 1;
    }
    if (fd >= 0) ::close(fd);
    return v;
  }
  // Every user block is where it was, or, when the engine took it out of
  // use (it went bad during the run), in a block that was free.
  void expect_user_data_kept() {
    auto now = bsp_test::kernel_read(dev, 0, img.size());
    ASSERT_EQ(now.size(), img.size());
    auto after = bad_now();
    auto block = [&](const std::vector<uint8_t> &v, uint32_t b) { return v.data() + size_t(b) * es; };
    for (uint32_t b = 0; b < blocks; b++) {
      if (bad[b]) continue;
      SCOPED_TRACE(b);
      if (!after[b]) {
        if (memcmp(block(now, b), block(img, b), es) == 0) continue;
        bool moved_here = false;
        for (uint32_t g = 0; g < blocks && !moved_here; g++)
          moved_here = after[g] && !bad[g] && memcmp(block(now, b), block(img, g), es) == 0;
        EXPECT_TRUE(moved_here && dc_mem_area_is(block(img, b), es, 0xFF) == 1) << "user data changed in place";
        continue;
      }
      if (dc_mem_area_is(block(img, b), es, 0xFF) == 1) continue;  // an empty block went bad
      bool found = false;
      for (uint32_t o = 0; o < blocks && !found; o++) found = !after[o] && memcmp(block(now, o), block(img, b), es) == 0;
      EXPECT_TRUE(found) << "the data of a block taken out of use is lost";
    }
    uint32_t factory = 0, grown = 0;
    for (uint32_t b = 0; b < blocks; b++) {
      factory += bad[b];
      grown += after[b] && !bad[b];
    }
    printf("[nandt] %u blocks, %u bad before, %u went bad\n", blocks, factory, grown);
  }
  sim::Board board;
  std::string dev;
  const char *name = nullptr;
  uint32_t es = 0, blocks = 0;
  std::vector<bool> bad;
  std::vector<uint8_t> img;
};

TEST_F(NandEnginesKernel, PowerSafeEngineKeepsEveryUserByte) {
  // The engine's records in OOB bytes 4-35 of each page (nandsim's software
  // ECC keeps bytes 40-63).
  nandt_config cfg = default_config();
  cfg.oob_avail_step_offset = 4;
  cfg.oob_avail_step_size = 32;
  cfg.oob_avail_steps = 1;
  nandt_result res;
  memset(&res, 0, sizeof res);
  ASSERT_EQ(nandt_mtd_dev_process(name, &cfg, &res), 0);
  EXPECT_EQ(res.peb_count, blocks);
  int factory = 0;
  for (bool b : bad) factory += b;
  EXPECT_GE(res.beb_count, factory);
  printf("[nandt] engine: %d bad blocks, %d blocks with corrected bit flips\n", res.beb_count, res.bitfilp_peb_count);
  expect_user_data_kept();
}

TEST_F(NandEnginesKernel, BadBlockTestKeepsEveryUserByte) {
  dc_nand_test_config_fs_type(0);
  const char *names[] = {name};
  dc_nand_test_result r{};
  u32 rc = 0;
  sim::capture_stdout([&] { rc = dc_nand_test_by_mtd_name(1, names, &r); });
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(r.total_blocks, blocks);
  int factory = 0;
  for (bool b : bad) factory += b;
  EXPECT_EQ(r.bad_blocks, static_cast<u32>(factory) + r.new_bad_blocks);
  EXPECT_EQ(r.tested_blocks, blocks - static_cast<u32>(factory));
  printf("[nandt] bad-block test: %u tested, %u bad, %u new bad, %u ECC failures\n", r.tested_blocks, r.bad_blocks,
         r.new_bad_blocks, r.ecc_fail_blocks);
  expect_user_data_kept();
}

}  // namespace
}  // namespace nandt_test
