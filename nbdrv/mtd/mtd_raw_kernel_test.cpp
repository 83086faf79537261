// Raw MTD access on the kernel's nandsim, with mtd-utils as peers (the
// real-kernel tier, scripts/vm-test.sh): the tier names a nandsim partition
// with factory bad blocks in BSP_TEST_MTD_RAW, and in
// BSP_TEST_MTD_RAW_FAILING the partition's blocks that nandsim makes fail
// during the run (one whose first erase fails, one with a page whose first
// write fails). Without the variable the cases skip.
//
// The library burns an image across them and nanddump must read back
// exactly the image from the good blocks; nandwrite burns one and the
// library must read it back. The cases run in this order on one chip.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/mtd_raw.h"
#include "sim/board.h"
#include "sim/tool.h"

extern char **environ;

namespace {

using Bytes = std::vector<u8>;

std::string node() {
  const char *v = getenv("BSP_TEST_MTD_RAW");
  return v != nullptr && v[0] == '/' ? v : "";
}

std::vector<u32> failing_blocks() {
  std::vector<u32> v;
  const char *s = getenv("BSP_TEST_MTD_RAW_FAILING");
  std::stringstream in(s != nullptr ? s : "");
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(static_cast<u32>(std::stoul(item)));
  return v;
}

int tool(std::vector<std::string> args) { return sim::run_tool(args); }

Bytes read_file(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &p, const Bytes &b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

class MtdRawKernel : public ::testing::Test {
 protected:
  sim::Board board;
  std::string dev = node();
  mtd_info_user info{};

  void SetUp() override {
    if (dev.empty()) GTEST_SKIP() << "no kernel NAND node (BSP_TEST_MTD_RAW; scripts/vm-test.sh)";
    board.passthrough(dev);
    board.passthrough("/tmp/mtdraw");
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, MEMGETINFO, &info), 0);
    ::close(fd);
  }
  std::vector<u32> bad_blocks() {
    std::vector<u32> v;
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    for (u32 b = 0; fd >= 0 && b < info.size / info.erasesize; b++) {
      loff_t o = static_cast<loff_t>(b) * info.erasesize;
      if (::ioctl(fd, MEMGETBADBLOCK, &o) > 0) v.push_back(b);
    }
    if (fd >= 0) ::close(fd);
    return v;
  }
  Bytes image(u8 seed) {
    u32 blocks = info.size / info.erasesize;
    u32 good = blocks - static_cast<u32>(bad_blocks().size()) - static_cast<u32>(failing_blocks().size());
    Bytes b(static_cast<size_t>(good - 2) * info.erasesize + 1000);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<u8>(i * 13 + seed + (i >> 11));
    return b;
  }
};

// The library erases and burns across factory bad blocks and blocks that
// fail on the way; nanddump, skipping exactly the bad blocks, reads back the
// image followed by the zero padding of its last page.
TEST_F(MtdRawKernel, LibraryBurnsNanddumpReadsBack) {
  auto before = bad_blocks();
  EXPECT_FALSE(before.empty()) << "the partition should carry factory bad blocks";
  Bytes img = image(1);
  ASSERT_EQ(nb_mtd_erase(dev.c_str(), 0, 0), 0u);
  ASSERT_EQ(nb_mtd_write_buf(dev.c_str(), 0, img.data(), img.size()), 0u);
  auto after = bad_blocks();
  for (u32 f : failing_blocks())
    EXPECT_NE(std::find(after.begin(), after.end(), f), after.end()) << "block " << f << " should be marked bad";

  ASSERT_EQ(tool({"nanddump", "-q", "--bb=skipbad", "-f", "/tmp/mtdraw.dump", dev}), 0);
  Bytes dump = read_file("/tmp/mtdraw.dump");
  unlink("/tmp/mtdraw.dump");
  size_t good = (info.size / info.erasesize - after.size()) * static_cast<size_t>(info.erasesize);
  ASSERT_EQ(dump.size(), good);
  ASSERT_TRUE(std::equal(img.begin(), img.end(), dump.begin())) << "nanddump differs from the image";
  size_t pad = (info.writesize - img.size() % info.writesize) % info.writesize;
  for (size_t i = 0; i < pad; i++) ASSERT_EQ(dump[img.size() + i], 0) << i;
  for (size_t i = img.size() + pad; i < dump.size(); i++) ASSERT_EQ(dump[i], 0xFF) << i;

  Bytes back(img.size());
  ASSERT_EQ(nb_mtd_read_buf(dev.c_str(), 0, back.data(), static_cast<i64>(back.size())), 0u);
  EXPECT_TRUE(back == img);
}

// nandwrite burns (skipping the bad blocks); the library reads it back,
// through a file as well.
TEST_F(MtdRawKernel, NandwriteBurnsLibraryReadsBack) {
  Bytes img = image(2);
  write_file("/tmp/mtdraw.img", img);
  ASSERT_EQ(tool({"flash_erase", "-q", dev, "0", "0"}), 0);
  ASSERT_EQ(tool({"nandwrite", "-q", "-p", dev, "/tmp/mtdraw.img"}), 0);
  Bytes back(img.size());
  ASSERT_EQ(nb_mtd_read_buf(dev.c_str(), 0, back.data(), static_cast<i64>(back.size())), 0u);
  EXPECT_TRUE(back == img);
  write_file("/tmp/mtdraw.out", {});
  ASSERT_EQ(nb_mtd_read(dev.c_str(), "/tmp/mtdraw.out", 0, static_cast<i64>(img.size())), 0u);
  EXPECT_TRUE(read_file("/tmp/mtdraw.out") == img);
  unlink("/tmp/mtdraw.img");
  unlink("/tmp/mtdraw.out");
}

// An update in the middle of a block keeps the rest of the block, as
// nanddump sees it.
TEST_F(MtdRawKernel, UpdateInsideABlockKeepsTheRest) {
  Bytes img = image(3);
  ASSERT_EQ(nb_mtd_erase(dev.c_str(), 0, 0), 0u);
  ASSERT_EQ(nb_mtd_write_buf(dev.c_str(), 0, img.data(), img.size()), 0u);
  Bytes patch(3 * info.writesize, 0x5A);
  const i64 at = 5 * info.writesize;  // inside the first block (block 0 is good)
  ASSERT_EQ(nb_mtd_update_buf(dev.c_str(), at, patch.data(), static_cast<i64>(patch.size())), 0u);
  ASSERT_EQ(tool({"nanddump", "-q", "--bb=skipbad", "-f", "/tmp/mtdraw.dump", dev}), 0);
  Bytes dump = read_file("/tmp/mtdraw.dump");
  unlink("/tmp/mtdraw.dump");
  Bytes want = img;
  std::copy(patch.begin(), patch.end(), want.begin() + at);
  ASSERT_GE(dump.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), dump.begin()));
}

}  // namespace
