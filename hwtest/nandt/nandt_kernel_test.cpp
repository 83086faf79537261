// The NAND test engine on a kernel NAND partition (the real-kernel tier
// loads nandsim with a factory bad block in it, then again with a block
// that fails its erases and random correctable bit flips, and names the
// partition in BSP_TEST_MTD_NANDT, its /proc/mtd name in
// BSP_TEST_MTD_NANDT_NAME; on the host the case skips): a whole run keeps
// every user byte, the factory bad block is found, and the engine's records
// stay in the OOB bytes the kernel's ECC leaves free.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/flash.h"
#include "hwtest/nandt/nandt_fixture.h"
#include "sim/mtd_target.h"

namespace nandt_test {
namespace {

TEST(NandtKernel, WholeRunKeepsEveryUserByte) {
  const std::string dev = bsp_test::kernel_mtd("BSP_TEST_MTD_NANDT");
  const char *name = getenv("BSP_TEST_MTD_NANDT_NAME");
  if (dev.empty() || name == nullptr) GTEST_SKIP() << "needs a kernel NAND partition (scripts/vm-test.sh)";
  sim::Board board;
  board.passthrough("/proc/mtd");
  board.passthrough(dev);
  nandt_log_func_register(quiet_hook, quiet_hook, nullptr);
  mtd_info_user info{};
  ASSERT_TRUE(bsp_test::kernel_mtd_info(dev, &info));
  const uint32_t es = info.erasesize, blocks = info.size / info.erasesize;

  // User data in some blocks, the rest erased; bad blocks left alone.
  int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<bool> bad(blocks);
  std::vector<uint8_t> img(size_t(blocks) * es, 0xFF);
  for (uint32_t b = 0; b < blocks; b++) {
    loff_t o = loff_t(b) * es;
    bad[b] = ::ioctl(fd, MEMGETBADBLOCK, &o) == 1;
    if (bad[b]) continue;
    erase_info_user e{b * es, es};
    ASSERT_EQ(::ioctl(fd, MEMERASE, &e), 0) << b;
    if (b % 3 == 0) {
      uint32_t x = b * 2654435761u + 1;
      for (uint32_t i = 0; i < es; i++) {
        x = x * 1103515245u + 12345u;
        img[size_t(b) * es + i] = uint8_t(x >> 16);
      }
      ASSERT_EQ(::pwrite(fd, img.data() + size_t(b) * es, es, o), ssize_t(es)) << b;
    }
  }
  ::close(fd);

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
  uint32_t factory = 0;
  for (uint32_t b = 0; b < blocks; b++) factory += bad[b];
  EXPECT_GE(res.beb_count, static_cast<int>(factory));
  printf("[nandt] %d bad blocks (%u factory), %d blocks with corrected bit flips\n", res.beb_count, factory,
         res.bitfilp_peb_count);

  // Every user block is where it was, or, when the engine found it failing
  // (injected erase or program failures) and moved it, in another block.
  auto now = bsp_test::kernel_read(dev, 0, img.size());
  ASSERT_EQ(now.size(), img.size());
  std::vector<bool> grown(blocks);
  for (int i = 0; i < res.beb_count && i < NANDT_BEB_MAX; i++)
    if (res.beb_id[i] < blocks) grown[res.beb_id[i]] = !bad[res.beb_id[i]];
  for (uint32_t b = 0; b < blocks; b++) {
    if (bad[b]) continue;
    SCOPED_TRACE(b);
    const uint8_t *want = img.data() + size_t(b) * es;
    if (!grown[b]) {
      if (memcmp(now.data() + size_t(b) * es, want, es) == 0) continue;
      // A free block may have taken the data of a block taken out of use.
      bool moved_here = false;
      for (uint32_t g = 0; g < blocks && !moved_here; g++)
        moved_here = grown[g] && memcmp(now.data() + size_t(b) * es, img.data() + size_t(g) * es, es) == 0;
      EXPECT_TRUE(moved_here && dc_mem_area_is(want, es, 0xFF) == 1) << "user data changed in place";
      continue;
    }
    bool found = false;
    for (uint32_t o = 0; o < blocks && !found; o++) found = memcmp(now.data() + size_t(o) * es, want, es) == 0;
    EXPECT_TRUE(found) << "the data of a block the engine took out of use is lost";
  }
  nandt_log_func_register(nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace nandt_test
