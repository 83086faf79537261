// The flash API on the simulated NOR flash through the MTD flash driver:
// codes, read-modify-write across blocks, append-style writes without
// erase, partial erases, verification and blank-check failures, compare,
// the bit-error test; and on a small driver of the test's own where a
// driver misbehaves in ways a flash chip cannot.
#include "bsp/flash.h"

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/os.h"
#include "devices/flash/flash_internal.h"
#include "sim/mtd_fixture.h"
#include "sim/mtd_target.h"

namespace {

using ::testing::HasSubstr;

constexpr u32 kBs = 64 * 1024;
constexpr u32 kSize = 1024 * 1024;  // 16 blocks

// Multiplying by 7 runs through all 256 byte values before repeating, and i >> 8 shifts the next
// 256 bytes by one, so neighbouring 256-byte pages differ. With seed 1, byte 0 is 1 and byte 256
// is 2, because 256 * 7 is 0 modulo 256. The same mix means that a full run of 256 bytes holds one
// 0xFF and is never blank as a whole.
std::vector<u8> pattern(size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
  return v;
}

// On the simulated NOR chip, or on the kernel node BSP_TEST_MTD_NOR names
// (the real-kernel tier); cases that need the chip's fault injection or its
// request counters skip or leave those checks out there.
class FlashTest : public bsp_test::MtdBoard {
 protected:
  void SetUp() override {
    // An empty name selects the simulated chip. With a kernel node, chip stays null, and real()
    // relies on exactly that to tell the two apart.
    dev = bsp_test::kernel_mtd("BSP_TEST_MTD_NOR");
    if (!dev.empty()) {
      board.passthrough(dev);
    } else {
      chip = add(sim::MtdGeometry::nor(kSize, kBs));
      dev = "/dev/mtd0";
    }
    // Slot 0 holds the device under test. A fatal failure here keeps the test body from running
    // against an empty slot.
    ASSERT_EQ(new_flash(0, {dev}), 0u);
  }
  // Fills the chip with a known non-blank image.
  std::vector<u8> fill_image(u8 seed) {
    // The returned copy serves as the expected image: tests apply their own change to it and then
    // compare it with the whole device.
    auto img = pattern(kSize, seed);
    if (real())
      EXPECT_TRUE(bsp_test::kernel_fill(dev, img));
    else
      chip->fill(0, img.data(), img.size());
    return img;
  }
  std::vector<u8> image() const {
    if (real()) return bsp_test::kernel_read(dev, 0, kSize);
    return std::vector<u8>(chip->data(), chip->data() + kSize);
  }
  // The size check comes first, so an image shorter than the range counts as not blank instead of
  // being read past its end.
  bool blank(u32 off, u32 len) const {
    auto img = image();
    return img.size() >= off + len && dc_mem_area_is(img.data() + off, len, 0xFF) == 1;
  }
  bool real() const { return chip == nullptr; }
  std::shared_ptr<sim::MtdChip> chip;
  std::string dev;
};

// This has to be a macro used directly in a test body: GTEST_SKIP returns from the function it
// stands in, so inside a helper it would leave the helper and the test would go on with a null
// chip.
#define NEEDS_SIMULATED_CHIP() \
  if (real()) GTEST_SKIP() << "needs the simulated chip's fault injection"

TEST_F(FlashTest, IndexAndEmptySlotCodes) {
  u32 v = 0;
  u8 b[16] = {};
  struct Call {
    const char *name;
    std::function<u32(u32)> fn;
  };
  // One entry per API call that takes a slot index, all with the same signature, so that a single
  // loop can check both codes. The other arguments are plausible, which leaves the index as the
  // cause of the failure.
  const Call calls[] = {
      {"read", [&](u32 i) { return dc_flash_read(i, 0, 16, b); }},
      {"write", [&](u32 i) { return dc_flash_write(i, 0, 16, b); }},
      {"erase", [&](u32 i) { return dc_flash_erase(i, 0, 16); }},
      {"compare", [&](u32 i) { return dc_flash_compare(i, 0, 16, b); }},
      {"compare_with_mem", [&](u32 i) { return dc_flash_compare_with_mem(i, 0, 16, b); }},
      {"get_size", [&](u32 i) { return dc_flash_get_size(i, &v); }},
      {"get_block_num", [&](u32 i) { return dc_flash_get_block_num(i, &v); }},
      {"get_block_size", [&](u32 i) { return dc_flash_get_block_size(i, &v); }},
      {"get_sector_size", [&](u32 i) { return dc_flash_get_sector_size(i, &v); }},
      {"get_flash_type", [&](u32 i) { return dc_flash_get_flash_type(i, &v); }},
      {"get_page_size", [&](u32 i) { return dc_flash_get_page_size(i, &v); }},
      {"erase_block", [&](u32 i) { return dc_flash_erase_block(i, 0); }},
      {"erase_sector", [&](u32 i) { return dc_flash_erase_sector(i, 0, 0); }},
      {"self_test", [&](u32 i) { return dc_flash_self_test(i); }},
      {"show", [&](u32 i) { return dc_flash_show(i); }},
      {"test_bit_error", [&](u32 i) { return dc_flash_test_bit_error(i, 0, 4); }},
      {"delete", [&](u32 i) { return dc_delete_flash(i); }},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.name);
    std::string out = sim::capture_stdout([&] {
      // Index 4 is just past the last slot, as slot 3 is used further down. Index 1 is in range
      // but nothing was created there, so it must give the other code. Output is captured to keep
      // the calls' messages out of the test log.
      EXPECT_EQ(c.fn(4), DC_FLASH_ERR_PARAM);
      EXPECT_EQ(c.fn(1), DC_FLASH_ERR_NOT_CREATED);
    });
    (void)out;
  }
  EXPECT_EQ(dc_new_flash(4, nullptr), DC_FLASH_ERR_PARAM);
}

TEST_F(FlashTest, NewTwiceDeleteAndRefill) {
  EXPECT_NE(g_flash_interf[0], nullptr);
  EXPECT_NE(g_flash_sem[0], nullptr);
  // The slot is still occupied, so a second create is refused. After the delete both the driver
  // pointer and the semaphore are null again, and the same call succeeds.
  EXPECT_EQ(new_flash(0, {"/dev/mtd0"}), DC_FLASH_ERR_CREATED);
  EXPECT_EQ(dc_delete_flash(0), 0u);
  EXPECT_EQ(g_flash_interf[0], nullptr);
  EXPECT_EQ(g_flash_sem[0], nullptr);
  EXPECT_EQ(new_flash(0, {"/dev/mtd0"}), 0u);
}

// An install that leaves check_addr empty.
u32 install_without_check_addr(void **out) {
  dc_flash_interf *o = nullptr;
  u32 r = dc_flash_mtd_install(&o);
  // The real install runs first and a single entry is then cleared, so the refusal comes from the
  // missing function and not from an otherwise empty table.
  if (r == 0) o->check_addr = nullptr;
  *out = o;
  return r;
}

TEST_F(FlashTest, IncompleteDriverIsRefused) {
  dc_flash_mtd_param p{};
  dc_dev_desc d = {install_without_check_addr, &p};
  EXPECT_EQ(dc_new_flash(2, &d), DC_FLASH_ERR_NOT_CREATED);
  // A refused driver must leave nothing behind in the slot; the show call below then sees it as
  // never created.
  EXPECT_EQ(g_flash_interf[2], nullptr);
  EXPECT_EQ(dc_flash_show(2), DC_FLASH_ERR_NOT_CREATED);
}

TEST_F(FlashTest, ArgumentFailuresAndTheirMessages) {
  u8 b[8] = {};
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(dc_flash_write(0, 0, 0, b), DC_FLASH_ERR_PARAM);
    // The same out-of-range request has two codes: a write gives DC_FLASH_ERR_NO_OP, a read or
    // erase DC_FLASH_ERR_PARAM. The range starts at 0x100000 - 4 = 0xffffc, the address expected
    // in the message below.
    EXPECT_EQ(dc_flash_write(0, kSize - 4, 8, b), DC_FLASH_ERR_NO_OP);
    EXPECT_EQ(dc_flash_read(0, kSize - 4, 8, b), DC_FLASH_ERR_PARAM);
    EXPECT_EQ(dc_flash_erase(0, kSize - 4, 8), DC_FLASH_ERR_PARAM);
    EXPECT_EQ(dc_flash_read(0, 0, 8, nullptr), DC_FLASH_ERR_PARAM);
    EXPECT_EQ(dc_flash_read(7, 0, 8, b), DC_FLASH_ERR_PARAM);
    // Zero length also differs between the two compare calls: this one rejects it, while
    // dc_flash_compare_with_mem treats it as equal and returns 0.
    EXPECT_EQ(dc_flash_compare(0, 0, 0, b), DC_FLASH_ERR_PARAM);
    EXPECT_EQ(dc_flash_compare_with_mem(0, 0, 8, nullptr), DC_FLASH_ERR_PARAM);
    EXPECT_EQ(dc_flash_compare_with_mem(0, 0, 0, b), 0u);
    // 32-bit wrap of addr + len is not a valid range.
    EXPECT_EQ(dc_flash_read(0, 0xFFFFFFF0u, 0x20, b), DC_FLASH_ERR_PARAM);
  });
  EXPECT_THAT(out, HasSubstr("dc_flash_write: from_buff is NULL or invalid index_v(0)/length(0)\n"));
  EXPECT_THAT(out, HasSubstr("addr error(0, 0xffffc, 0x8)\n"));
  EXPECT_THAT(out, HasSubstr("to_buff is NULL\n"));
  EXPECT_THAT(out, HasSubstr("invalid index_v: 7\n"));
  EXPECT_THAT(out, HasSubstr("mem_addr is NULL\n"));
}

TEST_F(FlashTest, QueriesOfTheMtdDriver) {
  u32 v = 0;
  EXPECT_EQ(dc_flash_get_size(0, &v), 0u);
  EXPECT_EQ(v, kSize);
  EXPECT_EQ(dc_flash_get_block_num(0, &v), 0u);
  EXPECT_EQ(v, kSize / kBs);
  EXPECT_EQ(dc_flash_get_block_size(0, &v), 0u);
  EXPECT_EQ(v, kBs);
  EXPECT_EQ(dc_flash_get_page_size(0, &v), 0u);
  EXPECT_EQ(v, 32u);
  EXPECT_EQ(dc_flash_get_flash_type(0, &v), 0u);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(dc_flash_self_test(0), 0u);
}

TEST_F(FlashTest, TenBytesIntoABlankBlockProgramWithoutErase) {
  auto data = pattern(10, 1);
  // With 32-byte pages the ten bytes lie in the page at 992..1023 of block 3. The other bytes of
  // that page must still read 0xFF afterwards, which the two blank checks below cover on either
  // side of 1000..1009.
  const u32 a = 3 * kBs + 1000;
  ASSERT_EQ(dc_flash_write(0, a, 10, data.data()), 0u);
  if (!real()) {
    EXPECT_EQ(chip->erases(), 0u) << "blank pages: no erase";
  }
  EXPECT_EQ(memcmp(image().data() + a, data.data(), 10), 0);
  // Only the pages holding the bytes are programmed; the rest stays blank.
  EXPECT_TRUE(blank(3 * kBs, 1000));
  EXPECT_TRUE(blank(a + 10, kBs - 1010));
  // The same bytes with other values: erase and write back the whole image.
  auto before = image();
  auto again = pattern(10, 99);
  // Programming NOR can clear bits but not set them. The first byte goes from 0x01 to 0x63, which
  // needs bits set, so the block must be erased and its other contents written back.
  ASSERT_EQ(dc_flash_write(0, a, 10, again.data()), 0u);
  if (!real()) {
    EXPECT_EQ(chip->erases(), 1u);
  }
  auto after = image();
  memcpy(before.data() + a, again.data(), 10);
  EXPECT_EQ(after, before);
}

// Each locked step opens the partition once: a small write into blank pages
// reads the pages it programs (not the block), programs and reads them back;
// a partial erase reads the range, then the rest of the block, erases,
// programs the non-blank pages and reads the block back once.
TEST_F(FlashTest, OneNodeOpenAndNoWholeBlockReadForASmallStep) {
  NEEDS_SIMULATED_CHIP();
  auto node = mtd.node(0);
  ASSERT_NE(node, nullptr);
  auto data = pattern(4096, 3);
  unsigned opens = node->calls(sim::Op::Open), reads = node->calls(sim::Op::Read);
  ASSERT_EQ(dc_flash_write(0, 3 * kBs + 4096, 4096, data.data()), 0u);
  EXPECT_EQ(node->calls(sim::Op::Open) - opens, 1u);
  EXPECT_EQ(node->calls(sim::Op::Read) - reads, 2u) << "blank check and read-back of the 4 KiB only";
  EXPECT_EQ(chip->erases(), 0u);
  opens = node->calls(sim::Op::Open);
  reads = node->calls(sim::Op::Read);
  ASSERT_EQ(dc_flash_erase(0, 3 * kBs + 4096, 1024), 0u);
  EXPECT_EQ(node->calls(sim::Op::Open) - opens, 1u);
  EXPECT_EQ(node->calls(sim::Op::Read) - reads, 4u) << "range, the two sides of it, one read-back";
  EXPECT_EQ(chip->erases(), 1u);
  EXPECT_TRUE(blank(3 * kBs, 4096 + 1024));
  EXPECT_EQ(memcmp(image().data() + 3 * kBs + 5120, data.data() + 1024, 3072), 0);
  EXPECT_TRUE(blank(3 * kBs + 8192, kBs - 8192));
}

TEST_F(FlashTest, ReadModifyWriteAcrossBlocksKeepsEveryOtherByte) {
  struct Case {
    const char *name;
    u32 addr, len;
  };
  // The cases vary where the range meets block edges. For example kBs - 100 with length 300 puts
  // 100 bytes in block 0 and 200 in block 1, while kBs + 5 with length 2 * kBs gives a head of kBs
  // - 5 bytes, block 2 whole and a tail of 5 bytes in block 3.
  const Case cases[] = {
      {"inside one block", 2 * kBs + 77, 500},
      {"head and tail in two blocks", kBs - 100, 300},
      {"three blocks, middle whole", kBs + 5, 2 * kBs},
      {"ends exactly on a block boundary", kBs + 100, 3 * kBs - 100},
      {"starts on a boundary, ends inside", 4 * kBs, kBs + 33},
      {"aligned whole blocks", 5 * kBs, 2 * kBs},
      {"last bytes of the device", kSize - 50, 50},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Refilling for each case gives it a non-blank device and keeps an earlier case's result from
    // leaking in. The seed is the low byte of the address, 77 for the first case.
    auto img = fill_image(static_cast<u8>(c.addr));
    auto data = pattern(c.len, static_cast<u8>(c.len));
    ASSERT_EQ(dc_flash_write(0, c.addr, c.len, data.data()), 0u);
    // The expected image gets the same change, so the full comparison also catches damage to bytes
    // outside the written range.
    memcpy(img.data() + c.addr, data.data(), c.len);
    EXPECT_TRUE(image() == img);
    std::vector<u8> back(c.len);
    ASSERT_EQ(dc_flash_read(0, c.addr, c.len, back.data()), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(dc_flash_compare(0, c.addr, c.len, data.data()), 0u);
  }
}

TEST_F(FlashTest, PartialErasesKeepTheRestAndSkipBlankRanges) {
  auto img = fill_image(5);
  // A range smaller than a block still costs one block erase, after which the bytes around it have
  // to be put back.
  ASSERT_EQ(dc_flash_erase(0, 2 * kBs + 300, 100), 0u);
  memset(img.data() + 2 * kBs + 300, 0xFF, 100);
  EXPECT_TRUE(image() == img);
  if (!real()) {
    EXPECT_EQ(chip->erases(), 1u);
  }
  // Already all 0xFF: no erase.
  ASSERT_EQ(dc_flash_erase(0, 2 * kBs + 320, 50), 0u);
  if (!real()) {
    EXPECT_EQ(chip->erases(), 1u);
  }
  // Across blocks, with a middle block.
  ASSERT_EQ(dc_flash_erase(0, 5 * kBs - 10, 2 * kBs + 20), 0u);
  memset(img.data() + 5 * kBs - 10, 0xFF, 2 * kBs + 20);
  EXPECT_TRUE(image() == img);
  // Whole blocks.
  ASSERT_EQ(dc_flash_erase(0, 9 * kBs, kBs), 0u);
  EXPECT_TRUE(blank(9 * kBs, kBs));
}

TEST_F(FlashTest, CompareCodes) {
  auto img = fill_image(9);
  std::vector<u8> mine(img.begin() + 1000, img.begin() + 3000);
  EXPECT_EQ(dc_flash_compare(0, 1000, 2000, mine.data()), 0u);
  EXPECT_EQ(dc_flash_compare_with_mem(0, 1000, 2000, mine.data()), 0u);
  // Flipping one bit at index 1500, device address 2500, is enough. dc_flash_compare turns the
  // difference into its fixed verification code, while dc_flash_compare_with_mem returns some
  // other nonzero value, so callers of the latter cannot test for DC_FLASH_ERR_VERIFY.
  mine[1500] ^= 1;
  EXPECT_EQ(dc_flash_compare(0, 1000, 2000, mine.data()), DC_FLASH_ERR_VERIFY);
  u32 r = dc_flash_compare_with_mem(0, 1000, 2000, mine.data());
  EXPECT_NE(r, 0u);
  EXPECT_NE(r, DC_FLASH_ERR_VERIFY);
}

TEST_F(FlashTest, FailedReadIsReportedNotComparedStale) {
  NEEDS_SIMULATED_CHIP();
  auto data = pattern(kBs, 3);
  // The read-back after programming fails: the read's code comes back, not
  // a verification failure of a stale buffer.
  chip->fail(sim::MtdOp::Read, 2 * kBs + 10);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_flash_write(0, 2 * kBs, kBs, data.data()), DC_FLASH_MTD_ERR_SHORT); });
  EXPECT_THAT(out, HasSubstr("read<"));
  // Compare and blank check likewise.
  chip->fail(sim::MtdOp::Read);
  sim::capture_stdout([&] { EXPECT_EQ(dc_flash_compare(0, 0, 16, data.data()), DC_FLASH_MTD_ERR_SHORT); });
  chip->fail(sim::MtdOp::Read, 7 * kBs);
  sim::capture_stdout([&] { EXPECT_EQ(dc_flash_erase(0, 7 * kBs, kBs), DC_FLASH_MTD_ERR_SHORT); });
}

TEST_F(FlashTest, EraseAndProgramFailuresStopTheWrite) {
  NEEDS_SIMULATED_CHIP();
  auto data = pattern(3 * kBs, 4);
  fill_image(1);
  // The write covers blocks 1, 2 and 3 of a non-blank chip, so each needs an erase. The fault sits
  // on block 2: block 1 is already finished by then and keeps its new data, since nothing is
  // rolled back.
  chip->fail(sim::MtdOp::Erase, 2 * kBs);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_flash_write(0, kBs, 3 * kBs, data.data()), DC_FLASH_MTD_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("errno(5)\n"));
  EXPECT_EQ(memcmp(chip->data() + kBs, data.data(), kBs), 0) << "blocks before the failure keep their new content";
  chip->fail(sim::MtdOp::Program);
  sim::capture_stdout([&] { EXPECT_EQ(dc_flash_write(0, 0, 100, data.data()), DC_FLASH_MTD_ERR_SHORT); });
}

TEST_F(FlashTest, BitErrorTest) {
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_flash_test_bit_error(0, 0, 257), DC_FLASH_ERR_PARAM); });
  EXPECT_EQ(out, "start test\ntest parameter error\n");
  // The area must not run past a block from its length-aligned start.
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_flash_test_bit_error(0, 0, 256), 0u); });
  EXPECT_EQ(out, "start test\ntest is ok\n");
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_flash_test_bit_error(0, 4 * kBs + 64, 8), 0u); });
  EXPECT_EQ(out, "start test\ntest is ok\n");
  auto img = image();
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(img.at(4 * kBs + 64 + i), 0u);
  if (real()) return;  // the rest needs the simulated chip's fault injection
  // A program that fails part way: the dumps of what was written and read.
  chip->fail(sim::MtdOp::Program, UINT64_MAX, 1, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_flash_test_bit_error(0, 6 * kBs, 4), DC_FLASH_MTD_ERR_SHORT); });
  EXPECT_THAT(out, HasSubstr("test fail.\nwrite data:\n"));
  EXPECT_THAT(out, HasSubstr("read data:\n"));
  // The dumps are the memory display's: the pattern with its first bit cleared.
  EXPECT_THAT(out, HasSubstr("write data:\nNOTE: addr and values are displayed in hex mode\n"));
  EXPECT_THAT(out, HasSubstr(" fe ff ff ff"));
}

TEST_F(FlashTest, SectorEraseAndBlockErase) {
  fill_image(2);
  u32 v = 0;
  // The query succeeds and reports size 0, unlike a driver that lacks the function, for which the
  // call returns DC_FLASH_ERR_NO_OP.
  EXPECT_EQ(dc_flash_get_sector_size(0, &v), 0u);
  EXPECT_EQ(v, 0u) << "no 4 KiB sectors on this chip";
  EXPECT_EQ(dc_flash_erase_block(0, 3), 0u);
  EXPECT_TRUE(blank(3 * kBs, kBs));
}

TEST_F(FlashTest, DeleteWhileReadersRunIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++)
    ts.emplace_back([&] {
      u8 b[256];
      while (!stop.load()) {
        u32 r = dc_flash_read(0, 0, sizeof b, b);
        if (r != 0 && r != DC_FLASH_ERR_NOT_CREATED) ADD_FAILURE() << std::hex << r;
      }
    });
  for (int i = 0; i < 20; i++) {
    // These are EXPECT and not ASSERT because an early return would destroy threads that are still
    // joinable, which terminates the process.
    EXPECT_EQ(dc_delete_flash(0), 0u);
    EXPECT_EQ(new_flash(0, {dev}), 0u);
  }
  // The readers hold a reference to stop, so it must be set and all threads joined before the
  // function returns.
  stop = true;
  for (auto &t : ts) t.join();
}

// Runs fn in a child process; returns its exit status (or -1).
template <class F>
int in_child(F &&fn) {
  // Flushing first keeps text still buffered in the parent from being copied into the child and
  // possibly printed twice.
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  // _exit skips exit handlers and static destructors, so the child does not run the parent's
  // clean-up. Only the low 8 bits of fn's result reach the parent, and gtest failures recorded in
  // the child do not, so checks there have to report through the return value.
  if (pid == 0) _exit(fn());
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  // Death by a signal gives 128 plus its number, for example 139 for signal 11, which stays apart
  // from the small codes the callers use.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(FlashPowerCut, WriteCutPartWayThenReadAfterReboot) {
  struct Case {
    const char *name;
    u64 cut_after;  // mutating operations: per block one erase and one program
    bool torn;
    u32 new_blocks;  // blocks holding the new data after the reboot
  };
  // The write covers blocks 2, 3 and 4. Four operations complete blocks 2 and 3, the fifth is the
  // erase of block 4 and the sixth its program. So two blocks are new in all three cases, and torn
  // decides whether block 4 is left untouched or damaged.
  const Case cases[] = {
      {"cut after the second block's program", 4, false, 2},
      {"third block's erase torn", 5, true, 2},
      {"third block's program torn", 6, true, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board board;
    auto chip = sim::MtdChip::create(sim::MtdGeometry::nor(kSize, kBs), {}, board.host_path("/tmp/nor.img"));
    ASSERT_NE(chip, nullptr);
    auto old = pattern(kSize, 1);
    chip->fill(0, old.data(), kSize);
    // The path is what links the two children: the second one attaches to the image file by name
    // and does not use the chip object it inherited.
    const std::string image = chip->image_path();
    auto data = pattern(3 * kBs, 77);
    int st = in_child([&] {
      sim::Board b;
      sim::Mtd m{b};
      m.add(chip);
      dc_flash_mtd_param p{};
      p.count = 1;
      p.path[0] = "/dev/mtd0";
      // The cast is needed because the installer takes a dc_flash_interf ** where the descriptor's
      // function type takes a void **.
      dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), &p};
      if (dc_new_flash(0, &d) != 0) return 1;
      // Armed after the device is created, so the count starts with the write itself. The cut ends
      // the process with status 42, which differs from 1 for a failed setup and 2 for a write that
      // ran to its end.
      chip->power_cut_after(c.cut_after, c.torn, 0, sim::CutAction::Exit, 42);
      dc_flash_write(0, 2 * kBs, 3 * kBs, data.data());
      return 2;  // the power never failed
    });
    ASSERT_EQ(st, 42);
    // The reboot: a new process on what the cut left.
    st = in_child([&] {
      auto again = sim::MtdChip::attach(image);
      if (!again) return 1;
      sim::Board b;
      sim::Mtd m{b};
      m.add(again);
      dc_flash_mtd_param p{};
      p.count = 1;
      p.path[0] = "/dev/mtd0";
      dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), &p};
      if (dc_new_flash(0, &d) != 0) return 2;
      if (dc_flash_compare(0, 2 * kBs, c.new_blocks * kBs, data.data()) != 0) return 3;
      // Blocks never reached keep their old data; the block being changed
      // at the cut holds neither image whole.
      u32 next = 2 + c.new_blocks;
      // With two new blocks next is 4, the block in progress at the cut, and next + 1 is 5, just
      // beyond the written range.
      if (dc_flash_compare(0, (next + 1) * kBs, kBs, old.data() + (next + 1) * kBs) != 0) return 4;
      u32 r = dc_flash_compare(0, next * kBs, kBs, old.data() + next * kBs);
      // An untorn cut must leave the old data whole in that block, so the comparison gives 0; a
      // torn one must have changed it.
      if (c.torn ? r == 0 : r != 0) return 5;
      // The device works again after the reboot.
      if (dc_flash_write(0, next * kBs, kBs, data.data() + c.new_blocks * kBs) != 0) return 6;
      return 0;
    });
    EXPECT_EQ(st, 0);
  }
}

// A driver of the test's own, for behaviours no flash chip shows.
struct RamFlash {
  dc_flash_interf ops;
  std::vector<u8> *mem;
};
std::vector<u8> g_mem;
u32 g_block_size = 4096;
// Erases obey this flag as well, and both still return 0, so the failure can be found only by
// reading back.
bool g_sticky_write = true;  // false: programs do not take (verification fails)
// Holds the address and length of each driver write, recorded even when the write does not take.
std::vector<std::pair<u32, u32>> g_writes;

u32 ram_read(dc_flash_interf *o, u32 a, u32 n, void *b) {
  memcpy(b, reinterpret_cast<RamFlash *>(o)->mem->data() + a, n);
  return 0;
}
u32 ram_write(dc_flash_interf *o, u32 a, u32 n, const void *b) {
  g_writes.emplace_back(a, n);
  if (!g_sticky_write) return 0;
  auto &m = *reinterpret_cast<RamFlash *>(o)->mem;
  for (u32 i = 0; i < n; i++) m[a + i] &= static_cast<const u8 *>(b)[i];
  return 0;
}
u32 ram_num(dc_flash_interf *o, u32 *n) {
  *n = static_cast<u32>(reinterpret_cast<RamFlash *>(o)->mem->size() / 4096);
  return 0;
}
u32 ram_bs(dc_flash_interf *, u32 *n) {
  *n = g_block_size;
  return 0;
}
u32 ram_ps(dc_flash_interf *, u32 *n) {
  *n = 32;
  return 0;
}
long g_stuck = -1;  // a byte whose bit 0 every erase leaves at 0 (-1: none)
u32 ram_erase(dc_flash_interf *o, u32 b) {
  auto &m = *reinterpret_cast<RamFlash *>(o)->mem;
  if (!g_sticky_write) return 0;  // an erase that does not take
  memset(m.data() + static_cast<size_t>(b) * g_block_size, 0xFF, g_block_size);
  if (g_stuck >= 0 && static_cast<u64>(g_stuck) / g_block_size == b) m[static_cast<size_t>(g_stuck)] = 0xFE;
  return 0;
}
u32 ram_check(dc_flash_interf *o, u32 a, u32 n) {
  u64 total = reinterpret_cast<RamFlash *>(o)->mem->size();
  return n != 0 && a < total && static_cast<u64>(a) + n <= total;
}
u32 ram_destroy(dc_flash_interf *o) {
  dc_free(o);
  return 0;
}
u32 ram_install(void **out) {
  auto *f = static_cast<RamFlash *>(dc_malloc_zero(sizeof(RamFlash), 0x2000000));
  f->ops = {nullptr, ram_destroy, nullptr, nullptr, nullptr, ram_read, ram_write, ram_num, ram_bs,
            nullptr, ram_erase, nullptr, ram_ps, ram_check};
  f->mem = &g_mem;
  *out = f;
  return 0;
}

class RamFlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mem.assign(16 * 4096, 0xFF);
    g_sticky_write = true;
    g_stuck = -1;
    g_writes.clear();
    dc_dev_desc d = {ram_install, nullptr};
    ASSERT_EQ(dc_new_flash(3, &d), 0u);
  }
  void TearDown() override { dc_delete_flash(3); }
  sim::Board board;
};

TEST_F(RamFlashTest, BlankWriteProgramsOnlyThePagesItTouches) {
  u8 data[20];
  memset(data, 0x5A, sizeof data);
  ASSERT_EQ(dc_flash_write(3, 4096 + 1000, 10, data), 0u);
  ASSERT_EQ(g_writes.size(), 1u);
  // 1000 / 32 rounds down to 31, and 31 * 32 = 992.
  EXPECT_EQ(g_writes[0].first, 4096u + 992u);  // page of byte 1000
  EXPECT_EQ(g_writes[0].second, 32u);          // 1000..1009 lie in one 32-byte page
  g_writes.clear();
  // Bytes 2044..2063 touch the pages at 2016 and 2048, expected as a single write of 64 bytes. The
  // range avoids the page programmed above, so it is still blank.
  ASSERT_EQ(dc_flash_write(3, 4096 + 2044, 20, data), 0u);  // crosses a page boundary
  ASSERT_EQ(g_writes.size(), 1u);
  EXPECT_EQ(g_writes[0].first, 4096u + 2016u);
  EXPECT_EQ(g_writes[0].second, 64u);
}

TEST_F(RamFlashTest, VerificationAndBlankCheckFailures) {
  u8 data[4096];
  memset(data, 0x11, sizeof data);
  g_sticky_write = false;
  EXPECT_EQ(dc_flash_write(3, 0, 4096, data), DC_FLASH_ERR_VERIFY) << "program does not read back";
  // One non-blank byte is needed, because an erase of a range that is already 0xFF is skipped and
  // would succeed.
  g_mem[2 * 4096 + 5] = 0;
  EXPECT_EQ(dc_flash_erase(3, 2 * 4096, 4096), DC_FLASH_ERR_VERIFY) << "block not blank after erase";
  dc_flash_interf *obj = g_flash_interf[3];
  ASSERT_NE(obj, nullptr);
  // Starts as true so that the false expected below must have been set by the check.
  bool blank = true;
  EXPECT_EQ(bsp::flash::flash_blank_check(obj, 2 * 4096, 4096, &blank), 0u);
  EXPECT_FALSE(blank);
  EXPECT_EQ(bsp::flash::flash_erase_verify(obj, 2), DC_FLASH_ERR_VERIFY);
  int cmp = 0;
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(bsp::flash::flash_verify(obj, 0, 4, nullptr, &cmp), DC_FLASH_ERR_PARAM); });
  EXPECT_THAT(out, HasSubstr("mem_addr is NULL\n"));
}

// A block rewritten by a partial erase or write is checked by one read-back
// of the whole block: a bit the erase left at 0 where the new image has a 1
// is a verification failure, whether the erase was asked for or made by a
// write; only the pages that are not blank are programmed.
TEST_F(RamFlashTest, RewrittenBlockIsCheckedByItsReadBack) {
  struct Case {
    const char *name;
    bool erase;       // a partial erase (else a partial write)
    long stuck;       // offset in block 2 of the stuck bit, -1 none
    u32 want;
  } cases[] = {
      {"erase, clean", true, -1, 0},
      {"erase, stuck bit inside the erased range", true, 150, DC_FLASH_ERR_VERIFY},
      {"erase, stuck bit in the kept blank tail", true, 4000, DC_FLASH_ERR_VERIFY},
      {"erase, stuck bit under a kept 0 bit", true, 40, 0},
      {"write, stuck bit beside the new bytes", false, 300, DC_FLASH_ERR_VERIFY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_mem.assign(16 * 4096, 0xFF);
    memset(g_mem.data() + 2 * 4096, 0x5A, 200);  // bit 0 of 0x5A is 0
    g_stuck = c.stuck < 0 ? -1 : 2 * 4096 + c.stuck;
    g_writes.clear();
    u8 data[8];
    memset(data, 0x00, sizeof data);
    u32 r = c.erase ? dc_flash_erase(3, 2 * 4096 + 100, 100) : dc_flash_write(3, 2 * 4096 + 10, 8, data);
    EXPECT_EQ(r, c.want);
    if (c.want != 0) continue;
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0].first, 2u * 4096u);
    EXPECT_EQ(g_writes[0].second, 128u) << "the pages holding 0x5A bytes, the blank ones not sent";
    EXPECT_EQ(dc_mem_area_is(g_mem.data() + 2 * 4096 + 100, 100, 0xFF), 1u);
    EXPECT_EQ(dc_mem_area_is(g_mem.data() + 2 * 4096, 100, 0x5A), 1u);
  }
}

TEST_F(RamFlashTest, SizeThatDoesNotFitIn32BitsIsRefused) {
  // 16 * 0x10000000 is 2^32, which would become 0 in a u32, so the call has to report an error
  // instead of a size.
  g_block_size = 0x10000000u;  // 16 blocks of 256 MiB would be 4 GiB
  u32 size = 0;
  sim::capture_stdout([&] { EXPECT_EQ(dc_flash_get_size(3, &size), DC_FLASH_ERR_PARAM); });
  // Must be put back within the test, since SetUp resets the other globals but not this one.
  g_block_size = 4096;
  EXPECT_EQ(dc_flash_get_size(3, &size), 0u);
  EXPECT_EQ(size, 16u * 4096u);
  EXPECT_EQ(dc_flash_get_sector_size(3, &size), DC_FLASH_ERR_NO_OP);
  EXPECT_EQ(dc_flash_get_flash_type(3, &size), DC_FLASH_ERR_NO_OP);
  EXPECT_EQ(dc_flash_erase_sector(3, 0, 0), DC_FLASH_ERR_NO_OP);
  EXPECT_EQ(dc_flash_self_test(3), DC_FLASH_ERR_NO_OP);
  EXPECT_EQ(dc_flash_show(3), DC_FLASH_ERR_NO_OP);
}

TEST(MemAreaIs, Table) {
  u8 b[40];
  memset(b, 0xFF, sizeof b);
  // An empty area matches any value, even though the buffer holds 0xFF and the value asked for is
  // 0.
  EXPECT_EQ(dc_mem_area_is(b, 0, 0), 1u);
  EXPECT_EQ(dc_mem_area_is(b, 40, 0xFF), 1u);
  // The positions cover the first and last byte and both sides of an 8-byte boundary, where a
  // comparison done in words could miss one. Each byte is restored so that a single mismatch
  // exists at a time.
  for (u32 at : {0u, 7u, 8u, 31u, 39u}) {
    b[at] = 0xFE;
    EXPECT_EQ(dc_mem_area_is(b, 40, 0xFF), 0u) << at;
    b[at] = 0xFF;
  }
  EXPECT_EQ(dc_mem_area_is(b, 3, 0x00), 0u);
}

}  // namespace
