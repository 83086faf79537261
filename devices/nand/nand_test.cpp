// NAND devices with the MTD NAND driver on the simulated NAND flash, and
// the /dev/nb_mtd functions on the fake service driver.
#include "bsp/nand.h"

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/nb_mtd.h"
#include "sim/mtd.h"

namespace {

using ::testing::HasSubstr;

constexpr u32 kEs = 16 * 1024;
constexpr u32 kPage = 512;
constexpr u32 kOob = 16;
// 16384 / 512 = 32 pages, so a block image with OOB takes 32 * (512 + 16) = 16896 bytes.
constexpr u32 kPages = kEs / kPage;

// Each test gets a fresh simulated board carrying one partitioned NAND chip and one NOR chip, and
// creates the devices it needs through new_nand.
class NandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nodes are numbered in the order they are added: the 12-block writable partition is
    // /dev/mtd0, the read-only one from block 12 on is /dev/mtd1, and the NOR chip added next is
    // /dev/mtd2. A chip added by a test becomes /dev/mtd3.
    chip = sim::MtdChip::create(sim::MtdGeometry::nand(16 * kEs, kEs, kPage, kOob),
                                {{"data", 0, 12 * kEs, false}, {"ro", 12 * kEs, 0, true}});
    mtd.add(chip);
    nor = sim::MtdChip::create(sim::MtdGeometry::nor(4 * 65536, 65536));
    mtd.add(nor);
  }
  void TearDown() override {
    // The device table is global and outlives the fixture, so every slot is emptied; deleting an
    // unused one merely returns a code that is ignored here.
    for (u32 i = 0; i < DC_NAND_NUM; i++) dc_delete_nand(i);
  }
  // The descriptor carries the address of the path pointer, which is what nm_init expects, so the
  // pointer is kept in a member rather than in a temporary.
  u32 new_nand(u32 index, const char *path) {
    path_ = path;
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_nand_mtd_install), &path_};
    return dc_new_nand(index, &d);
  }
  std::vector<u8> block_image(u8 seed, bool with_oob) {
    size_t step = kPage + (with_oob ? kOob : 0);
    std::vector<u8> v(step * kPages);
    // The byte i * 13 repeats every 256 bytes, so without the shifted term all 512-byte pages
    // would look alike and a page stored in the wrong place would go unnoticed. At i = 512 the
    // product is 0 modulo 256 and the shift adds 1.
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<u8>(seed + i * 13 + (i >> 9));
    return v;
  }
  sim::Board board;
  sim::Mtd mtd{board};
  std::shared_ptr<sim::MtdChip> chip, nor;
  const char *path_ = nullptr;
};

// Runs the same two checks over the whole block-level API: index 32 is out of range, while index 5
// is valid but holds no device.
TEST_F(NandTest, IndexAndEmptySlotCodes) {
  u32 v = 0;
  dc_nand_ecc_stats st{};
  std::vector<u8> buf(kEs + kPages * kOob);
  const std::vector<std::pair<const char *, std::function<u32(u32)>>> calls = {
      {"get_block_num", [&](u32 i) { return dc_nand_get_block_num(i, &v); }},
      {"get_block_size", [&](u32 i) { return dc_nand_get_block_size(i, &v); }},
      {"get_page_size", [&](u32 i) { return dc_nand_get_page_size(i, &v); }},
      {"get_oob_size", [&](u32 i) { return dc_nand_get_oob_size(i, &v); }},
      {"get_block_size_with_oob", [&](u32 i) { return dc_nand_get_block_size_with_oob(i, &v); }},
      {"erase_block", [&](u32 i) { return dc_nand_erase_block(i, 0); }},
      {"mark_block_bad", [&](u32 i) { return dc_nand_mark_block_bad(i, 0); }},
      {"get_block_status", [&](u32 i) { return dc_nand_get_block_status(i, 0, &v); }},
      {"get_ecc_stats", [&](u32 i) { return dc_nand_get_ecc_stats(i, &st); }},
      {"read_block", [&](u32 i) { return dc_nand_read_block(i, 0, buf.data()); }},
      {"write_block", [&](u32 i) { return dc_nand_write_block(i, 0, buf.data()); }},
      {"read_block_with_oob", [&](u32 i) { return dc_nand_read_block_with_oob(i, 0, buf.data()); }},
      {"write_block_with_oob", [&](u32 i) { return dc_nand_write_block_with_oob(i, 0, buf.data()); }},
      {"self_test", [&](u32 i) { return dc_nand_self_test(i); }},
      {"show", [&](u32 i) { return dc_nand_show(i); }},
      {"delete", [&](u32 i) { return dc_delete_nand(i); }},
  };
  for (const auto &c : calls) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second(32), DC_NAND_ERR_PARAM);
    EXPECT_EQ(c.second(5), DC_NAND_ERR_NOT_CREATED);
  }
  // Slot 0 is empty too, yet the code is the parameter error, so the null pointer is tested before
  // the slot.
  EXPECT_EQ(dc_nand_get_block_num(0, nullptr), DC_NAND_ERR_PARAM);
  EXPECT_EQ(dc_new_nand(32, nullptr), DC_NAND_ERR_PARAM);
}

// A failed creation has to leave neither an interface nor a semaphore in the slot; the successful
// creation at the same index near the end depends on that.
TEST_F(NandTest, InitOnNorRefusedWithoutLeakingTheSemaphore) {
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(new_nand(3, "/dev/mtd2"), DC_NAND_MTD_ERR_PARAM); });
  EXPECT_THAT(out, HasSubstr("</dev/mtd2> is not nand mtd\n"));
  EXPECT_EQ(g_nand_interf[3], nullptr);
  EXPECT_EQ(g_nand_sem[3], nullptr);
  // No chip provides this node, so the open fails with errno 2, ENOENT, before any type check.
  out = sim::capture_stdout([&] { EXPECT_EQ(new_nand(3, "/dev/mtd9"), DC_NAND_MTD_ERR_OPEN); });
  EXPECT_THAT(out, HasSubstr("open</dev/mtd9> errno<2>\n"));
  // A null parameter reaches nm_init as a missing path and is refused before anything is copied.
  dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_nand_mtd_install), nullptr};
  EXPECT_EQ(dc_new_nand(3, &d), DC_NAND_MTD_ERR_PARAM);
  EXPECT_EQ(dc_nand_mtd_install(nullptr), DC_NAND_MTD_ERR_PARAM);
  ASSERT_EQ(new_nand(3, "/dev/mtd0"), 0u);
  EXPECT_NE(g_nand_sem[3], nullptr);
  // An occupied slot is refused even for the same path; it is not silently replaced.
  EXPECT_EQ(new_nand(3, "/dev/mtd0"), DC_NAND_ERR_CREATED);
}

TEST_F(NandTest, GeometryAndShow) {
  ASSERT_EQ(new_nand(0, "/dev/mtd0"), 0u);
  u32 v = 0;
  EXPECT_EQ(dc_nand_get_block_num(0, &v), 0u);
  // The partition's 12 blocks are reported, not the 16 of the whole chip.
  EXPECT_EQ(v, 12u);
  EXPECT_EQ(dc_nand_get_block_size(0, &v), 0u);
  EXPECT_EQ(v, kEs);
  EXPECT_EQ(dc_nand_get_page_size(0, &v), 0u);
  EXPECT_EQ(v, kPage);
  EXPECT_EQ(dc_nand_get_oob_size(0, &v), 0u);
  EXPECT_EQ(v, kOob);
  EXPECT_EQ(dc_nand_self_test(0), 0u);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_nand_show(0), 0u); });
  EXPECT_EQ(out, "nand {/dev/mtd0} info>>>\nblock num : 0xc\nblock size : 0x4000\npage size: 0x200\noob size: 0x10\n");
  // A large-page chip: 128 KiB blocks, 2 KiB pages, 64 OOB bytes.
  auto big = sim::MtdChip::create(sim::MtdGeometry::nand(8 * 131072, 131072, 2048, 64));
  mtd.add(big);
  ASSERT_EQ(new_nand(1, "/dev/mtd3"), 0u);
  EXPECT_EQ(dc_nand_get_block_size_with_oob(1, &v), 0u);
  // 131072 / 2048 = 64 pages with 64 OOB bytes each add 4096 to the block: 131072 + 4096 = 135168.
  EXPECT_EQ(v, 135168u);
}

TEST_F(NandTest, BlockWriteAndReadWithAndWithoutOob) {
  ASSERT_EQ(new_nand(0, "/dev/mtd0"), 0u);
  for (bool oob : {false, true}) {
    SCOPED_TRACE(oob);
    // The two passes use different blocks, so data left by the first cannot satisfy the second.
    const u32 block = oob ? 5 : 4;
    auto img = block_image(static_cast<u8>(block), oob);
    ASSERT_EQ(dc_nand_erase_block(0, block), 0u);
    ASSERT_EQ(oob ? dc_nand_write_block_with_oob(0, block, img.data()) : dc_nand_write_block(0, block, img.data()), 0u);
    std::vector<u8> back(img.size());
    ASSERT_EQ(oob ? dc_nand_read_block_with_oob(0, block, back.data()) : dc_nand_read_block(0, block, back.data()), 0u);
    EXPECT_EQ(back, img);
    if (oob) {
      // The image interleaves each page with its OOB, so the OOB of page 1 starts at 512 + 16 +
      // 512 = 1040. The chip is asked by absolute page number, 5 * 32 + 1 = 161, which checks the
      // placement independently of the driver's own read.
      EXPECT_EQ(memcmp(chip->oob(block * kPages + 1), img.data() + kPage + kOob + kPage, kOob), 0);
    }
  }
}

// A block request opens the node once; the ECC counters are read before
// the first page and after every page (the reading after one page is the
// baseline of the next), and a page whose read raises the failure counter is
// still read again inside the block.
TEST_F(NandTest, BlockRequestsOpenTheNodeOnceAndReadTheCountersOncePerPage) {
  ASSERT_EQ(new_nand(0, "/dev/mtd0"), 0u);
  auto node = mtd.node(0);
  ASSERT_NE(node, nullptr);
  auto img = block_image(7, false);
  // The counts are taken as differences because creating the device already opened the node and
  // issued MEMGETINFO.
  unsigned opens = node->calls(sim::Op::Open), ioctls = node->calls(sim::Op::Ioctl);
  ASSERT_EQ(dc_nand_write_block(0, 2, img.data()), 0u);
  EXPECT_EQ(node->calls(sim::Op::Open) - opens, 1u);
  // A block write reads each page back, so it costs the same statistics requests as a read: one
  // baseline and 32 readings, 33 in all. The page writes themselves issue no ioctl.
  EXPECT_EQ(node->calls(sim::Op::Ioctl) - ioctls, kPages + 1);
  // Makes one read of page 5 in block 2 uncorrectable; the repeat then finds good data.
  chip->bitflips(2 * kEs + 5 * kPage, 3, true, 1);
  std::vector<u8> back(kEs);
  opens = node->calls(sim::Op::Open);
  ioctls = node->calls(sim::Op::Ioctl);
  ASSERT_EQ(dc_nand_read_block(0, 2, back.data()), 0u);
  EXPECT_EQ(back, img);
  EXPECT_EQ(node->calls(sim::Op::Open) - opens, 1u);
  EXPECT_EQ(node->calls(sim::Op::Ioctl) - ioctls, kPages + 2) << "one more for the page read again";
}

// A block write verifies page by page, so a mismatch must stop it before the following pages are
// programmed.
TEST_F(NandTest, PageThatReadsBackDifferentStopsTheBlock) {
  ASSERT_EQ(new_nand(0, "/dev/mtd0"), 0u);
  std::vector<u8> zero(kPage, 0);
  // Programming NAND can only clear bits, so a page already full of zeros stays zero and cannot
  // read back as the image.
  chip->fill(2 * kEs + 3 * kPage, zero.data(), kPage);  // page 3 not erased
  auto img = block_image(1, false);
  EXPECT_EQ(dc_nand_write_block(0, 2, img.data()), DC_NAND_ERR_VERIFY);
  // Pages 0 to 2 were written and verified before the mismatch at page 3.
  EXPECT_EQ(memcmp(chip->data() + 2 * kEs, img.data(), 3 * kPage), 0);
  EXPECT_TRUE(chip->blank(2 * kEs + 4 * kPage, kEs - 4 * kPage)) << "later pages unwritten";
  // A failing page program is returned as is.
  chip->fail(sim::MtdOp::Program);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_nand_write_block(0, 6, img.data()), DC_NAND_MTD_ERR_SHORT); });
  // Block 6 starts at 6 * 0x4000 = 0x18000. The failure is EIO, which transfer reports as a short
  // transfer, not as a seek failure.
  EXPECT_THAT(out, HasSubstr("write<0x18000, 0x200> errno<5>\n"));
}

// Calls the driver's own table rather than the block API, so each case is a single page read with
// its own baseline.
TEST_F(NandTest, EccRetryOnAGrowingFailureCounter) {
  ASSERT_EQ(new_nand(0, "/dev/mtd0"), 0u);
  dc_nand_interf *o = g_nand_interf[0];
  ASSERT_NE(o, nullptr);
  std::vector<u8> page(kPage + kOob);
  struct Case {
    int bad_reads;
    u32 expect;
  };
  // The limit is four reads: three bad ones leave a good fourth, while four bad ones use up every
  // attempt.
  const Case cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, DC_NAND_MTD_ERR_ECC}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bad_reads);
    if (c.bad_reads) chip->bitflips(kEs + 2 * kPage, 4, true, c.bad_reads);
    std::string out = sim::capture_stdout([&] { EXPECT_EQ(o->read_page(o, 1, 2, page.data()), c.expect); });
    if (c.bad_reads) {
      // The notice is logged only before a repeat, so even the case that finally fails has printed
      // it. The offset is 0x4000 + 2 * 0x200 = 0x4400.
      EXPECT_THAT(out, HasSubstr("read<0x4400, 0x200>"));
    }
  }
  // Corrected flips are not a failure.
  chip->bitflips(kEs, 3, false, 1);
  EXPECT_EQ(o->read_page(o, 1, 0, page.data()), 0u);
  // Page 32 of block 1 would be page 0 of block 2 by offset alone, so it has to be refused
  // although the address exists.
  EXPECT_EQ(o->read_page(o, 1, kPages, page.data()), DC_NAND_MTD_ERR_RANGE);
  EXPECT_EQ(o->read_page(o, 12, 0, page.data()), DC_NAND_MTD_ERR_RANGE);
  EXPECT_EQ(o->write_page(o, 1, kPages, page.data()), DC_NAND_MTD_ERR_RANGE);
  EXPECT_EQ(o->read_page_oob(o, 1, kPages, page.data()), DC_NAND_MTD_ERR_RANGE);
  // The buffer holds one page and its OOB, far less than a block; that suffices because the range
  // check fails before any data is transferred.
  EXPECT_EQ(dc_nand_read_block(0, 12, page.data()), DC_NAND_MTD_ERR_RANGE);
}

TEST_F(NandTest, BadBlocksAndEccStatistics) {
  chip->factory_bad(7);
  ASSERT_EQ(new_nand(0, "/dev/mtd0"), 0u);
  u32 status = 9;
  EXPECT_EQ(dc_nand_get_block_status(0, 7, &status), 0u);
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(dc_nand_get_block_status(0, 6, &status), 0u);
  EXPECT_EQ(status, 0u);
  // The factory-bad block is within range, so the refusal comes from the erase request itself and
  // carries its errno.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_nand_erase_block(0, 7), DC_NAND_MTD_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("ioclt(MEMERASE) errno(5)\n"));
  EXPECT_EQ(dc_nand_mark_block_bad(0, 3), 0u);
  EXPECT_EQ(dc_nand_get_block_status(0, 3, &status), 0u);
  EXPECT_EQ(status, 1u);
  // Block numbers past the device (block x block size would wrap in 32 bits).
  EXPECT_EQ(dc_nand_mark_block_bad(0, 0x40000u), DC_NAND_MTD_ERR_RANGE);
  EXPECT_EQ(dc_nand_get_block_status(0, 12, &status), DC_NAND_MTD_ERR_RANGE);
  EXPECT_EQ(dc_nand_erase_block(0, 12), DC_NAND_MTD_ERR_RANGE);
  chip->bitflips(0, 5, false, 1);
  // Page 0 gets five corrected flips and page 1 one uncorrectable read, so the block read succeeds
  // after one repeat and leaves known totals of 5 and 1.
  chip->bitflips(kPage, 1, true, 1);
  std::vector<u8> blk(kEs);
  sim::capture_stdout([&] { EXPECT_EQ(dc_nand_read_block(0, 0, blk.data()), 0u); });
  // The record is filled from the kernel's longer one, nothing beyond it.
  struct {
    dc_nand_ecc_stats st;
    u32 guard;
  } rec;
  // Filling the record with a pattern makes a write past the three counters show up in guard.
  memset(&rec, 0xEE, sizeof rec);
  ASSERT_EQ(dc_nand_get_ecc_stats(0, &rec.st), 0u);
  EXPECT_EQ(rec.st.corrected, 5u);
  EXPECT_EQ(rec.st.failed, 1u);
  // Block 7, bad from the start, and block 3, marked above, make two.
  EXPECT_EQ(rec.st.badblocks, 2u);
  EXPECT_EQ(rec.guard, 0xEEEEEEEEu);
  mtd.node(0)->fail(sim::Op::Ioctl);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_nand_get_ecc_stats(0, &rec.st), DC_NAND_MTD_ERR_REQ); });
  EXPECT_THAT(out, HasSubstr("<-1>ioctl( ECCGETSTATS) errno=5\n"));
}

// The reading requests open the node read-only and so work on this partition.
TEST_F(NandTest, ReadOnlyPartitionAnswersTheReadingRequests) {
  ASSERT_EQ(new_nand(0, "/dev/mtd1"), 0u);
  u32 status = 9;
  EXPECT_EQ(dc_nand_get_block_status(0, 0, &status), 0u);
  dc_nand_ecc_stats st{};
  EXPECT_EQ(dc_nand_get_ecc_stats(0, &st), 0u);
  std::vector<u8> blk(kEs + kPages * kOob);
  EXPECT_EQ(dc_nand_read_block_with_oob(0, 0, blk.data()), 0u);
  // The erase needs a read-write open, so it already fails there, with the open code rather than
  // the request code.
  EXPECT_TRUE(dc_nand_erase_block(0, 0) == DC_NAND_MTD_ERR_OPEN) << "writing needs a writable partition";
}

// ---- /dev/nb_mtd ---------------------------------------------------------

class NbMtdTest : public ::testing::Test {
 protected:
  sim::Board board;
};

// The node is not installed here. Well-formed calls therefore fail at the open, while bad
// arguments return DC_NAND_ERR_PARAM, which shows that they are checked first.
TEST_F(NbMtdTest, MissingNodeAndBadArguments) {
  u8 b[8] = {};
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(dc_mtd_read_buf("boot", 0, b, 8), DC_NB_MTD_OPEN_FAILED);
    EXPECT_EQ(dc_mtd_erase("boot", 0, 8), DC_NB_MTD_OPEN_FAILED);
    EXPECT_EQ(dc_mtd_erase(nullptr, 0, 8), DC_NAND_ERR_PARAM);
    EXPECT_EQ(dc_mtd_write_buf(nullptr, 0, b, 8), DC_NAND_ERR_PARAM);
    EXPECT_EQ(dc_mtd_update_buf("boot", 0, nullptr, 8), DC_NAND_ERR_PARAM);
    EXPECT_EQ(dc_mtd_write_buf_ext("boot", 0, nullptr, 8, 1), DC_NAND_ERR_PARAM);
    EXPECT_EQ(dc_mtd_read_buf(nullptr, 0, b, 8), DC_NAND_ERR_PARAM);
    // Offsets and lengths the 32-bit records cannot hold.
    EXPECT_EQ(dc_mtd_erase("boot", -1, 8), DC_NAND_ERR_PARAM);
    // Cut to 32 bits, 0x100000000 would become offset 0 and hit the start of the partition.
    EXPECT_EQ(dc_mtd_write_buf("boot", 0x100000000ll, b, 8), DC_NAND_ERR_PARAM);
    EXPECT_EQ(dc_mtd_read_buf("boot", 0, b, 0x100000000ull), DC_NAND_ERR_PARAM);
  });
  EXPECT_THAT(out, HasSubstr("Open /dev/nb_mtd failed, errno=2\n"));
  EXPECT_THAT(out, HasSubstr("param is NULL\n"));
}

TEST_F(NbMtdTest, EraseWriteReadThroughTheServiceDriver) {
  auto node = board.install<sim::NbMtdNode>("/dev/nb_mtd");
  node->partition("kernel", 4096);
  std::vector<u8> data(100, 0x42), back(100, 0);
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(dc_mtd_write_buf("kernel", 200, data.data(), data.size()), 0u);
    EXPECT_EQ(dc_mtd_read_buf("kernel", 200, back.data(), back.size()), 0u);
    EXPECT_EQ(dc_mtd_update_buf("kernel", 0, data.data(), 10), 0u);
    EXPECT_EQ(dc_mtd_write_buf_ext("kernel", 0, data.data(), 10, 7), 0u);
    EXPECT_EQ(dc_mtd_erase("kernel", 0, 4096), 0u);
    // An unknown partition name fails with 2, ENOENT, and the message names the partition.
    EXPECT_NE(dc_mtd_erase("nope", 0, 16), 0u);
    // 4000 + 100 = 4100 runs past the 4096-byte partition, so the request is refused with 22,
    // EINVAL.
    EXPECT_NE(dc_mtd_read_buf("kernel", 4000, back.data(), 100), 0u);
  });
  EXPECT_EQ(back, data);
  EXPECT_THAT(out, HasSubstr("Write kernel success\n"));
  EXPECT_THAT(out, HasSubstr("Read kernel success\n"));
  EXPECT_THAT(out, HasSubstr("Erase kernel success\n"));
  EXPECT_THAT(out, HasSubstr("Erase nope failed with 2\n"));
  EXPECT_THAT(out, HasSubstr("Read kernel failed with 22\n"));
  auto seen = node->seen();
  // Stops the test before the records are indexed; they are in call order, so 0 is the write, 1
  // the read, 2 the update and 3 the extended write.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0].name_len, 7u) << "the name's length with its terminator";
  EXPECT_EQ(seen[0].offset, 200u);
  EXPECT_EQ(seen[0].length, 100u);
  EXPECT_EQ(seen[0].flag, 1u);
  EXPECT_EQ(seen[1].flag, 0u) << "read";
  EXPECT_EQ(seen[2].flag, 1u) << "update writes with flag 1";
  // The extended write passes the caller's flag through unchanged, where the plain write uses 1.
  EXPECT_EQ(seen[3].flag, 7u);
  // The last successful change erased all 4096 bytes, so nothing of the earlier writes remains.
  EXPECT_EQ(node->data("kernel"), std::vector<u8>(4096, 0xFF));
}

}  // namespace
