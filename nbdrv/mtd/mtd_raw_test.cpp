// Raw MTD transfers on the simulated NAND and NOR flash: bad blocks skipped,
// failing blocks marked with none of their pages lost, the reserved blocks
// out of reach, every argument and geometry refusal, the queries and the
// aging start-up routine.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/aging.h"
#include "bsp/flash.h"
#include "bsp/log.h"
#include "bsp/mtd_raw.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/cpu_misc_mtd.h"
#include "sim/mtd.h"
#include "sim/port_wrap.h"

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<u8>;

// Runs the library's MTD calls against simulated flash and checks three things: the return code,
// the captured log and the bytes that end up on the chip. The fixture builds a new NAND chip of 16
// blocks with 32 pages of 512 bytes each; a test then plants bad blocks or failing operations on
// it, makes the call and looks at the chip directly as well as through the library's own read.
// SetUp has to run before dev, at or blank is used, since all of them rest on the chip it creates.
constexpr u32 kBlock = 16384, kPage = 512, kBlocks = 16;

// The calls return negative codes in a u32, so neg(-5) is 0xFFFFFFFB.
constexpr u32 neg(int v) { return static_cast<u32>(v); }

// i * 7 alone repeats every 256 bytes, which would make all pages equal. Adding i >> 9 raises each
// 512-byte page by one, so a page written to the wrong place shows up; only pages 256 apart, that
// is 8 blocks, look the same.
Bytes pattern(size_t n, u8 seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<u8>(i * 7 + seed + (i >> 9));
  return b;
}

class MtdRaw : public ::testing::Test {
 protected:
  // Declared first because mtd and cpu are both built from it, and members are initialised in
  // declaration order.
  sim::Board board;
  sim::Mtd mtd{board};
  std::shared_ptr<sim::MtdChip> chip;
  // Plays the CPU driver: tests use it to set reserved counts, to make single requests fail and to
  // read back what the library sent.
  std::shared_ptr<sim::CpuMiscMtd> cpu = sim::install_cpu_misc_mtd(board);
  std::string dev;

  // Also called directly by UpdateFailuresMarkTheBlockAndMoveOn to get a new chip in the middle of
  // a test, so it must stay repeatable. The path comes from what add returns, so dev follows the
  // newest chip.
  void SetUp() override {
    chip = sim::MtdChip::create(sim::MtdGeometry::nand(kBlocks * kBlock, kBlock, kPage, 16));
    dev = sim::Mtd::path(mtd.add(chip).at(0));
    // The log's first line in a process sets the log up; later lines are
    // the ones the tests look for.
    (void)sim::capture_stdout([] { __bsp_log(BSP_LOG_LEVEL_FAIL, "set-up\n"); });
  }
  // Points into the chip's own storage, past the library, so a test sees the physical block the
  // data went to and not the library's view with bad blocks skipped.
  const u8 *at(u32 block, u32 off = 0) { return chip->data() + size_t(block) * kBlock + off; }
  bool blank(u32 block, u32 off, size_t n) { return chip->blank(size_t(block) * kBlock + off, n); }
};

// The 33380 bytes need three blocks. With 1 and 3 bad they go to blocks 0, 2 and 4, and block 4
// receives the last 612 bytes: one full page and 100 bytes of the next.
TEST_F(MtdRaw, WriteSkipsBadBlocksPadsTheLastPageAndReadsBack) {
  chip->factory_bad(1);
  chip->factory_bad(3);
  Bytes d = pattern(2 * kBlock + kPage + 100, 1);  // ends inside a page
  ASSERT_EQ(nb_mtd_write_buf(dev.c_str(), 0, d.data(), d.size()), 0u);
  EXPECT_EQ(memcmp(at(0), d.data(), kBlock), 0);
  EXPECT_TRUE(blank(1, 0, kBlock));
  EXPECT_EQ(memcmp(at(2), d.data() + kBlock, kBlock), 0);
  EXPECT_TRUE(blank(3, 0, kBlock));
  EXPECT_EQ(memcmp(at(4), d.data() + 2 * kBlock, kPage + 100), 0);
  EXPECT_EQ(Bytes(at(4, kPage + 100), at(4, 2 * kPage)), Bytes(kPage - 100, 0));  // zero padding
  // Padding stops at the page end: 412 zero bytes complete page 1 of block 4, and pages 2 to 31
  // stay erased.
  EXPECT_TRUE(blank(4, 2 * kPage, kBlock - 2 * kPage));

  Bytes back(d.size());
  ASSERT_EQ(nb_mtd_read_buf(dev.c_str(), 0, back.data(), static_cast<i64>(back.size())), 0u);
  EXPECT_EQ(back, d);
}

// The offset inside the bad block is dropped: a start at page 4 of block 2 becomes page 0 of block
// 3. The read is given the same offset and applies the same rule, so it finds the data.
TEST_F(MtdRaw, TransferStartingInsideABadBlockStartsAtTheNextGoodBlock) {
  chip->factory_bad(2);
  Bytes d = pattern(3 * kPage, 2);
  ASSERT_EQ(nb_mtd_write_buf(dev.c_str(), 2 * kBlock + 4 * kPage, d.data(), d.size()), 0u);
  EXPECT_EQ(memcmp(at(3), d.data(), d.size()), 0);
  Bytes back(d.size());
  ASSERT_EQ(nb_mtd_read_buf(dev.c_str(), 2 * kBlock + 4 * kPage, back.data(), static_cast<i64>(back.size())), 0u);
  EXPECT_EQ(back, d);
  // A start inside a good block stays where it is.
  ASSERT_EQ(nb_mtd_write_buf(dev.c_str(), 5 * kBlock + 2 * kPage, d.data(), d.size()), 0u);
  EXPECT_EQ(memcmp(at(5, 2 * kPage), d.data(), d.size()), 0);
}

// A page write failing inside a block: the block is marked bad and every
// page of its part, those written before the failure too, is written again
// in the next good block (here past a factory bad block).
TEST_F(MtdRaw, WriteFailureMidBlockLosesNoPage) {
  chip->factory_bad(2);
  // The failure hits page 5 of block 1, when pages 0 to 4 of that block are already written.
  chip->fail(sim::MtdOp::Program, 1 * kBlock + 5 * kPage);
  Bytes d = pattern(3 * kBlock, 3);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(nb_mtd_write_buf(dev.c_str(), 0, d.data(), d.size()), 0u); });
  EXPECT_THAT(out, HasSubstr("mark as bad block\n"));
  EXPECT_TRUE(chip->is_bad(1));
  EXPECT_EQ(memcmp(at(0), d.data(), kBlock), 0);
  // Block 1 is now bad and block 2 was bad from the start, so the second part of the data moves to
  // block 3 and the third part follows in block 4.
  EXPECT_EQ(memcmp(at(3), d.data() + kBlock, kBlock), 0);
  EXPECT_EQ(memcmp(at(4), d.data() + 2 * kBlock, kBlock), 0);
  Bytes back(d.size());
  ASSERT_EQ(nb_mtd_read_buf(dev.c_str(), 0, back.data(), static_cast<i64>(back.size())), 0u);
  EXPECT_EQ(back, d);
}

// The first part covers pages 4 to 31 of block 0, 14336 bytes, and the last 2048 bytes belong to
// the next block. When page 6 fails, the first part moves to block 1 but still starts at page 4,
// and the rest goes to page 0 of block 2.
TEST_F(MtdRaw, WriteFailureInAPartialFirstBlockKeepsItsInBlockOffset) {
  chip->fail(sim::MtdOp::Program, 0 * kBlock + 6 * kPage);
  Bytes d = pattern(kBlock, 4);  // from page 4 of block 0 to page 4 of block 1
  ASSERT_EQ(nb_mtd_write_buf(dev.c_str(), 4 * kPage, d.data(), d.size()), 0u);
  EXPECT_TRUE(chip->is_bad(0));
  EXPECT_EQ(memcmp(at(1, 4 * kPage), d.data(), kBlock - 4 * kPage), 0);
  EXPECT_EQ(memcmp(at(2), d.data() + kBlock - 4 * kPage, 4 * kPage), 0);
}

TEST_F(MtdRaw, ReservedBlocksAreOutOfReach) {
  // The count is in blocks: 16 minus 4 leaves 12 usable, or 196608 bytes. The 197120 bytes below
  // are one page more, so write and update both refuse them with -5.
  cpu->reserve("mtd0", 4);
  Bytes d = pattern(12 * kBlock + kPage, 5);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(nb_mtd_write_buf(dev.c_str(), 0, d.data(), d.size()), neg(-5)); });
  EXPECT_THAT(out, HasSubstr("Buf too large: buf_len=197120, msize=262144, offset=0, rsved_percent=4\n"));
  EXPECT_EQ(nb_mtd_update_buf(dev.c_str(), 0, d.data(), static_cast<i64>(d.size())), neg(-5));
  d.resize(12 * kBlock);
  // It fits, but a bad block would push the last block into the reserved
  // ones: the write runs out of room instead of writing there.
  chip->factory_bad(5);
  // Twelve blocks pass the size check, but with block 5 bad only eleven good ones remain below the
  // reserved area. One block of 16384 bytes is left over, which gives -8 and not the -5 of the
  // check made beforehand.
  out = sim::capture_stdout([&] { EXPECT_EQ(nb_mtd_write_buf(dev.c_str(), 0, d.data(), d.size()), neg(-8)); });
  EXPECT_THAT(out, HasSubstr("[nb_mtd_write_buf]Write to /dev/mtd0 failed, left: 16384\n"));
  EXPECT_TRUE(blank(12, 0, 4 * kBlock));
  // A driver that does not answer leaves the whole partition usable.
  cpu->fail(NB_MTD_RSVED_GET_CMD, -1);
  d.resize(13 * kBlock);
  EXPECT_EQ(nb_mtd_write_buf(dev.c_str(), 2 * kBlock, d.data() + 2 * kBlock, 13 * kBlock), 0u);
}

// Lengths are 64-bit: 2^32 + 256 is too long, not 256.
TEST_F(MtdRaw, LengthsAreNotCutTo32Bits) {
  // nb_mtd_erase wants a character device and returns -1 for the plain simulated node, so the
  // tests that expect more from an erase set this up first.
  sim::CharNodes chars("/dev/mtd");
  Bytes d = pattern(kPage, 6);
  EXPECT_EQ(nb_mtd_write_buf(dev.c_str(), 0, d.data(), (1ull << 32) + 256), neg(-5));
  EXPECT_EQ(nb_mtd_update_buf(dev.c_str(), 0, d.data(), static_cast<i64>((1ull << 32) + 256)), neg(-5));
  EXPECT_EQ(nb_mtd_read_buf(dev.c_str(), 0, d.data(), static_cast<i64>((1ull << 32) + 256)), neg(-5));
  // Cut to 32 bits this length would be exactly one block, a valid erase, so only a 64-bit
  // comparison can give -4.
  EXPECT_EQ(nb_mtd_erase(dev.c_str(), 0, static_cast<i64>((1ull << 32) + kBlock)), neg(-4));
  EXPECT_TRUE(blank(0, 0, kBlocks * kBlock));
}

TEST_F(MtdRaw, ArgumentAndGeometryRefusals) {
  sim::CharNodes chars("/dev/mtd");
  Bytes d(kPage, 0x5A);
  const char *p = dev.c_str();
  // The calls run while the array is being initialised, so got already holds the results when the
  // loop starts. The codes depend on the call: a misaligned offset is -4 for transfers but -3 for
  // erase and mark, and a range past the end is -5 for transfers but -4 for erase and mark.
  struct Case {
    const char *what;
    u32 got, want;
  } cases[] = {
      {"write NULL path", nb_mtd_write_buf(nullptr, 0, d.data(), kPage), neg(-1)},
      {"write NULL buffer", nb_mtd_write_buf(p, 0, nullptr, kPage), neg(-1)},
      {"write zero length", nb_mtd_write_buf(p, 0, d.data(), 0), neg(-1)},
      {"write unknown node", nb_mtd_write_buf("/dev/mtd9", 0, d.data(), kPage), neg(-1)},
      {"write not page aligned", nb_mtd_write_buf(p, 100, d.data(), kPage), neg(-4)},
      {"write negative offset", nb_mtd_write_buf(p, -static_cast<i64>(kPage), d.data(), kPage), neg(-4)},
      {"write past the end", nb_mtd_write_buf(p, (kBlocks - 1) * kBlock, d.data(), kBlock + kPage), neg(-5)},
      {"update negative length", nb_mtd_update_buf(p, 0, d.data(), -1), neg(-1)},
      {"update not aligned", nb_mtd_update_buf(p, 1, d.data(), kPage), neg(-4)},
      {"read NULL", nb_mtd_read_buf(p, 0, nullptr, kPage), neg(-1)},
      {"read negative length", nb_mtd_read_buf(p, 0, d.data(), -5), neg(-1)},
      {"read not aligned", nb_mtd_read_buf(p, 3, d.data(), kPage), neg(-4)},
      {"read past the end", nb_mtd_read_buf(p, kBlocks * kBlock - kPage, d.data(), 2 * kPage), neg(-5)},
      {"erase NULL", nb_mtd_erase(nullptr, 0, 0), neg(-1)},
      {"erase not block aligned", nb_mtd_erase(p, kPage, kBlock), neg(-3)},
      {"erase negative length", nb_mtd_erase(p, 0, -static_cast<i64>(kBlock)), neg(-4)},
      {"erase past the end", nb_mtd_erase(p, kBlock, kBlocks * kBlock), neg(-4)},
      {"mark NULL", nb_mtd_mark(nullptr, 0, 1), neg(-1)},
      {"mark not aligned", nb_mtd_mark(p, kPage, 1), neg(-3)},
      {"mark past the end", nb_mtd_mark(p, kBlocks * kBlock, 1), neg(-4)},
      {"write file NULL", nb_mtd_write(p, nullptr, 0), neg(-1)},
      {"write missing file", nb_mtd_write(p, "/tmp/no-such-image", 0), neg(-1)},
      {"read file NULL", nb_mtd_read(p, nullptr, 0, kPage), neg(-1)},
      {"read file zero length", nb_mtd_read(p, "/tmp/x", 0, 0), neg(-1)},
      {"read file negative length", nb_mtd_read(p, "/tmp/x", 0, -1), neg(-1)},
      {"read missing file", nb_mtd_read(p, "/tmp/no-such-dump", 0, kPage), neg(-1)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // A refusal must come before the flash is touched: after all these calls the chip has counted no
  // program and no erase.
  EXPECT_EQ(chip->programs(), 0u);
  EXPECT_EQ(chip->erases(), 0u);
}

TEST_F(MtdRaw, EraseWholePartitionSkipsBadBlocksAndMarksFailingOnes) {
  sim::CharNodes chars("/dev/mtd");
  Bytes d = pattern(kBlocks * kBlock, 7);
  // Puts data straight onto the chip, so that a block found blank later must have been erased by
  // the call.
  chip->fill(0, d.data(), d.size());
  chip->factory_bad(4);
  chip->fail(sim::MtdOp::Erase, 9 * kBlock);
  dc_log_set_level(4);
  // Offset 0 with length 0 means the whole partition. Neither the bad block 4 (0x10000) nor the
  // failing block 9 (0x24000) makes the call fail; both are passed over and the result is still 0.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(nb_mtd_erase(dev.c_str(), 0, 0), 0u); });
  EXPECT_THAT(out, HasSubstr("Not erasing bad block at 0x00010000\n"));
  EXPECT_THAT(out, HasSubstr("Erase(0x00024000) failed(-1), mark as bad block\n"));
  EXPECT_THAT(out, HasSubstr("Erase /dev/mtd0 success\n"));
  EXPECT_TRUE(chip->is_bad(9));
  for (u32 b = 0; b < kBlocks; b++) {
    // The test expects nothing of the contents of these two: one was never erased and the other
    // failed its erase.
    if (b == 4 || b == 9) continue;
    EXPECT_TRUE(blank(b, 0, kBlock)) << b;
  }
}

TEST_F(MtdRaw, EraseRangeMovesItsEndPastBadBlocks) {
  sim::CharNodes chars("/dev/mtd");
  Bytes d = pattern(kBlocks * kBlock, 8);
  chip->fill(0, d.data(), d.size());
  chip->factory_bad(2);
  ASSERT_EQ(nb_mtd_erase(dev.c_str(), kBlock, 3 * kBlock), 0u);  // blocks 1, 3, 4
  EXPECT_EQ(memcmp(at(0), d.data(), kBlock), 0);
  EXPECT_TRUE(blank(1, 0, kBlock));
  EXPECT_TRUE(blank(3, 0, 2 * kBlock));
  // Block 5 is the first one after the moved end and must still hold its data.
  EXPECT_EQ(memcmp(at(5), d.data() + 5 * kBlock, kBlock), 0);
  // Bad blocks pushing the end past the partition: what fits is erased.
  chip->factory_bad(15);
  // Three good blocks are asked for from block 13 on, but 15 is bad and the partition ends at 16.
  // Blocks 13 and 14 are erased before the call returns -5, so an error here does not mean that
  // nothing changed.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(nb_mtd_erase(dev.c_str(), 13 * kBlock, 3 * kBlock), neg(-5)); });
  EXPECT_THAT(out, HasSubstr("too many bad block\n"));
  EXPECT_TRUE(blank(13, 0, 2 * kBlock));
}

// No sim::CharNodes is set up in this test, on purpose: that is what makes the erase of dev fail
// here and succeed in the tests around it.
TEST_F(MtdRaw, EraseRefusesWhatIsNoCharacterDevice) {
  board.file("/tmp/plain", "x");
  EXPECT_EQ(nb_mtd_erase("/tmp/plain", 0, 0), neg(-1));
  EXPECT_EQ(nb_mtd_erase(dev.c_str(), 0, 0), neg(-1));  // the simulated node is a plain file to stat
}

// An update inside a block keeps the block's other bytes, including the
// rest of the last page, and reads every unit back.
TEST_F(MtdRaw, UpdateInsideABlockKeepsTheRestOfTheBlock) {
  // Every block is filled first, so that a lost byte anywhere in the partition shows in the final
  // comparison.
  Bytes old = pattern(kBlocks * kBlock, 9);
  ASSERT_EQ(nb_mtd_write_buf(dev.c_str(), 0, old.data(), old.size()), 0u);
  Bytes d = pattern(kBlock + 3 * kPage + 10, 10);
  // Page 5 of block 2. The 17930 bytes fill the remaining 27 pages of that block and go on into
  // block 3 for 8 pages and 10 bytes, so both the start of block 2 and the tail of page 8 in block
  // 3 must be kept.
  const u32 off = 2 * kBlock + 5 * kPage;
  ASSERT_EQ(nb_mtd_update_buf(dev.c_str(), off, d.data(), static_cast<i64>(d.size())), 0u);
  Bytes want = old;
  memcpy(want.data() + off, d.data(), d.size());
  Bytes back(want.size());
  ASSERT_EQ(nb_mtd_read_buf(dev.c_str(), 0, back.data(), static_cast<i64>(back.size())), 0u);
  EXPECT_TRUE(back == want);
}

TEST_F(MtdRaw, UpdateFailuresMarkTheBlockAndMoveOn) {
  Bytes d = pattern(2 * kBlock, 11);
  // One case for each step of updating a block: erase, write and read back. The offsets give the
  // logged addresses, for example page 3 of block 1 is 0x4000 + 0x600 = 0x4600.
  struct Case {
    sim::MtdOp op;
    u32 off;
    const char *line;
  } cases[] = {
      {sim::MtdOp::Erase, 1 * kBlock, "Erase(0x00004000) failed(-1), mark bad block\n"},
      {sim::MtdOp::Program, 1 * kBlock + 3 * kPage, "write(0x4600) failed(512,-1), mark bad block\n"},
      {sim::MtdOp::Read, 1 * kBlock + 7 * kPage, "Read(0x4e00) check failed, need=512, real=-1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // Each case needs a chip without the bad block and the data left by the case before it.
    TearDown();
    SetUp();
    chip->fail(c.op, c.off);
    std::string out =
        sim::capture_stdout([&] { EXPECT_EQ(nb_mtd_update_buf(dev.c_str(), 0, d.data(), static_cast<i64>(d.size())), 0u); });
    EXPECT_THAT(out, HasSubstr(c.line));
    EXPECT_THAT(out, HasSubstr("mark(0x4000) bad block\n"));
    EXPECT_TRUE(chip->is_bad(1));
    EXPECT_EQ(memcmp(at(0), d.data(), kBlock), 0);
    // Whichever step failed, the outcome is the same: block 1 is marked and its part of the data
    // is complete in block 2.
    EXPECT_EQ(memcmp(at(2), d.data() + kBlock, kBlock), 0);
  }
}

TEST_F(MtdRaw, UpdateOnNorWorksInUnitsNotBytes) {
  auto nor = sim::MtdChip::create(sim::MtdGeometry::nor(1u << 20, 65536));
  std::string n = sim::Mtd::path(mtd.add(nor).at(0));
  Bytes d = pattern(70000, 12);
  // Offset 3 is accepted on NOR, whereas the NAND chip refuses an update at offset 1 with -4. The
  // 70000 bytes cross the 64 KiB block boundary, so two blocks are updated.
  ASSERT_EQ(nb_mtd_update_buf(n.c_str(), 3, d.data(), static_cast<i64>(d.size())), 0u);
  EXPECT_EQ(memcmp(nor->data() + 3, d.data(), d.size()), 0);
  // Writing byte by byte would take at least 70000 programs, so the limit of 300 proves that
  // larger units are used.
  EXPECT_LT(nor->programs(), 300u);
  Bytes back(d.size());
  ASSERT_EQ(nb_mtd_read_buf(n.c_str(), 3, back.data(), static_cast<i64>(back.size())), 0u);
  EXPECT_EQ(back, d);
}

TEST_F(MtdRaw, MarkAndUnmark) {
  dc_log_set_level(4);
  // The last argument chooses the action: 1 marks the block, 0 unmarks it by erasing. Block 3 is
  // at 0xc000.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(nb_mtd_mark(dev.c_str(), 3 * kBlock, 1), 0u); });
  EXPECT_THAT(out, HasSubstr("Mark /dev/mtd0, offset=0xc000 bad block success\n"));
  EXPECT_TRUE(chip->is_bad(3));
  // The flash's erase cannot clear a bad block: unmarking reports the failure.
  out = sim::capture_stdout([&] { EXPECT_NE(nb_mtd_mark(dev.c_str(), 3 * kBlock, 0), 0u); });
  EXPECT_THAT(out, HasSubstr("Erase to unmark /dev/mtd0 bad block(0xc000) failed"));
  EXPECT_TRUE(chip->is_bad(3));
  // A good block is erased.
  Bytes d = pattern(kBlock, 13);
  // The block gets data first; otherwise it would be blank whether or not unmarking erased it.
  chip->fill(5 * kBlock, d.data(), d.size());
  out = sim::capture_stdout([&] { EXPECT_EQ(nb_mtd_mark(dev.c_str(), 5 * kBlock, 0), 0u); });
  EXPECT_THAT(out, HasSubstr("Unmark /dev/mtd0, offset=0x14000 bad block success\n"));
  EXPECT_TRUE(blank(5, 0, kBlock));
}

TEST_F(MtdRaw, FileRoundTrip) {
  // With block 0 bad, the image starts in block 1 and runs without a gap into block 4, so one
  // comparison covers it all.
  chip->factory_bad(0);
  Bytes d = pattern(3 * kBlock + 77, 14);
  board.file("/tmp/img", std::string(d.begin(), d.end()));
  board.file("/tmp/empty", "");
  // An empty file has its own code, -3; a file that is missing gives -1.
  EXPECT_EQ(nb_mtd_write(dev.c_str(), "/tmp/empty", 0), neg(-3));
  ASSERT_EQ(nb_mtd_write(dev.c_str(), "/tmp/img", 0), 0u);
  EXPECT_EQ(memcmp(at(1), d.data(), d.size()), 0);
  // The target has to exist before the read, since a missing one is refused with -1. Its old
  // content must be gone afterwards, which the comparison of the whole file checks.
  board.file("/tmp/dump", "old content that is longer than nothing");
  ASSERT_EQ(nb_mtd_read(dev.c_str(), "/tmp/dump", 0, static_cast<i64>(d.size())), 0u);
  std::string got = board.read_file("/tmp/dump");
  EXPECT_EQ(Bytes(got.begin(), got.end()), d);
  board.symlink("/tmp/dump", "/tmp/link");
  board.remove("/tmp/dump");
  EXPECT_EQ(nb_mtd_read(dev.c_str(), "/tmp/link", 0, kPage), neg(-1));  // dangling: does not resolve
}

TEST_F(MtdRaw, Queries) {
  nb_mtd_info info{};
  ASSERT_EQ(nb_get_mtd_info_user(&info, dev.c_str()), 0u);
  EXPECT_EQ(info.type, 4);
  EXPECT_EQ(info.size, kBlocks * kBlock);
  EXPECT_EQ(info.erasesize, kBlock);
  EXPECT_EQ(info.writesize, kPage);
  chip->factory_bad(2);
  nb_mtd_ecc_stats st{};
  // The bad block planted just above is the one counted here.
  ASSERT_EQ(nb_get_mtd_ecc_stats(&st, dev.c_str()), 0u);
  EXPECT_EQ(st.badblocks, 1u);
  ASSERT_EQ(nb_get_chip_ecc_stats(7, &st, dev.c_str()), 0u);
  EXPECT_EQ(nb_get_mtd_info_user(nullptr, dev.c_str()), neg(-1));
  EXPECT_EQ(nb_get_mtd_ecc_stats(&st, nullptr), neg(-1));
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(nb_get_mtd_info_user(&info, "/dev/mtd7"), neg(-1)); });
  EXPECT_THAT(out, HasSubstr("[nb_get_mtd_info_user]open /dev/mtd7 failed, err="));

  u32 c = 0;
  struct {
    u32 type;
    u32 *count;
    u32 want;
  } limits[] = {{0, &c, 0}, {1, &c, 0}, {2, &c, BSP_NB_ERROR}, {0, nullptr, BSP_NB_ERROR}};
  // Types 0 and 1 succeed; type 2 and a null count are refused. The count is checked after the
  // loop, so it must still be 100000 once type 2 has been refused.
  for (auto &l : limits) EXPECT_EQ(nb_get_flash_erase_limit_count(9, l.type, l.count), l.want) << l.type;
  EXPECT_EQ(c, 100000u);

  cpu->reserve("ubi", 7);
  EXPECT_EQ(nb_get_mtd_rsved_count("ubi", &c), 0u);
  EXPECT_EQ(c, 7u);
  EXPECT_EQ(nb_get_mtd_rsved_count(nullptr, &c), neg(-1));
  EXPECT_EQ(nb_set_mtd_rsved_percent("ubi", 12), 0u);
  EXPECT_EQ(cpu->percent("ubi"), 12u);
  // A percentage of 100 is refused, while 12 above is passed on to the driver.
  EXPECT_EQ(nb_set_mtd_rsved_percent("ubi", 100), neg(-1));
  out = sim::capture_stdout([&] { EXPECT_EQ(nb_set_mtd_rsved_percent(nullptr, 5), neg(-1)); });
  EXPECT_THAT(out, HasSubstr("dev name=(null), percent=5\n"));
  cpu->fail(NB_MTD_RSVED_SET_CMD, -22);
  // The driver's own code comes back unchanged: -22 is the 0xffffffea in the log.
  out = sim::capture_stdout([&] { EXPECT_EQ(nb_set_mtd_rsved_percent("ubi", 5), neg(-22)); });
  EXPECT_THAT(out, HasSubstr("[nb_set_mtd_rsved_percent]set mtd ubi rsved percent 5 failed: 0xffffffea\r\n"));
  EXPECT_EQ(nb_set_reset_soft_cnt(41), 0u);
  EXPECT_EQ(cpu->soft_reset_count(), 41u);
  cpu->fail(NB_RESET_SOFT_CNT_CMD, -1);
  // Unlike the percentage call above, this one returns BSP_NB_ERROR for a driver failure and shows
  // the driver's result in the log.
  out = sim::capture_stdout([&] { EXPECT_EQ(nb_set_reset_soft_cnt(1), BSP_NB_ERROR); });
  EXPECT_THAT(out, HasSubstr("[nb_set_reset_soft_cnt]nb_set_reset_soft_cnt failed, ret = ffffffff\r\n"));
}

// The aging start-up routine: flash 0 over the NOR partitions of /proc/mtd
// (the NAND one left out), the aging configuration from the CPU driver or
// its defaults.
TEST_F(MtdRaw, AgingStartUpCollectsTheNorPartitions) {
  // Two partitions of 512 KiB each. The fixture's NAND chip is listed as well, so a total of
  // exactly 1 MiB shows that both NOR partitions were taken and the NAND one was not.
  auto nor = sim::MtdChip::create(sim::MtdGeometry::nor(1u << 20, 65536), {{"a", 0, 1u << 19}, {"b", 1u << 19, 0}});
  mtd.add(nor);
  cpu->result(0x442F, -1);  // the driver does not answer
  dc_log_set_level(4);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(nb_aging_test_init(), 0u); });
  EXPECT_THAT(out, HasSubstr("using default aging norflash config\n"));
  u32 size = 0;
  ASSERT_EQ(dc_flash_get_size(0, &size), 0u);
  EXPECT_EQ(size, 1u << 20);  // both NOR partitions, not the NAND one
  // Flash 0 still exists from the first call, so a second start-up is turned away with
  // DC_FLASH_ERR_CREATED.
  out = sim::capture_stdout([&] { EXPECT_EQ(nb_aging_test_init(), DC_FLASH_ERR_CREATED); });
  EXPECT_THAT(out, HasSubstr("flash exist already.\n"));
  // Flash 0 outlives the call that made it; left in place, it would make the next start-up in this
  // process fail as already created.
  dc_delete_flash(0);
}

TEST_F(MtdRaw, AgingStartUpTakesTheDriversConfiguration) {
  auto nor = sim::MtdChip::create(sim::MtdGeometry::nor(1u << 20, 65536));
  mtd.add(nor);
  // The same request that fails in the test before is answered here, so the default configuration
  // must not be announced.
  cpu->answer(0x442F, {0, 0x10000, 0, 0x30000, 0x4000, 0x50000, 0x60000, 0x2000, 0});
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(nb_aging_test_init(), 0u); });
  EXPECT_THAT(out, ::testing::Not(HasSubstr("using default")));
  dc_delete_flash(0);
}

TEST_F(MtdRaw, AgingStartUpWithoutProcMtd) {
  board.remove("/proc/mtd");
  // The failure to open the list is logged twice, by the helper and by the start-up routine, and
  // its -1 is returned as it is.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(nb_aging_test_init(), neg(-1)); });
  EXPECT_THAT(out, HasSubstr("[init_nor_mtd_list]open /proc/mtd failed\n"));
  EXPECT_THAT(out, HasSubstr("[nb_aging_test_init]init_nor_mtd_list failed: 0xffffffff\n"));
}

}  // namespace
