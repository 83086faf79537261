// NAND bad-block test on the simulated MTD flash through the NAND device
// API: data kept on good blocks, failing blocks marked bad with their data
// moved, read failures counted and left alone, the 2 % chip limit, the
// event table and its dump, host slots left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "bsp/nand.h"
#include "bsp/nand_test.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/mtd.h"

namespace {

using ::testing::HasSubstr;

// These tests drive the public C entry points against a simulated flash chip with injected faults
// and compare the result counters, the event table, the printed output and the raw flash contents.
// The fixture puts a one-block partition in front of the tested one, so block b under test is chip
// block b + 1 throughout. A test builds the chip, sets up data and faults, copies what it will
// compare, and only then starts the run. Test state and device slots are process-wide, so the
// fixture resets the file system type at setup and empties the slots at teardown.
constexpr uint32_t kPage = 512, kPages = 4, kBlock = kPage * kPages;

class NandBadBlock : public ::testing::Test {
 protected:
  sim::Board board;
  sim::Mtd mtd{board};
  std::shared_ptr<sim::MtdChip> chip;

  // The chip gets one block more than asked for, which the leading partition takes. The tested
  // partition is given size 0 and covers the rest, as the block totals checked below show.
  void make(uint32_t blocks) {
    chip = sim::MtdChip::create(sim::MtdGeometry::nand(uint64_t(blocks + 1) * kBlock, kBlock, kPage, 16),
                                {{"spl", 0, kBlock, false}, {"nt", kBlock, 0, false}});
    mtd.add(chip);
    dc_nand_test_config_fs_type(0);
  }
  // The pointer goes straight into the chip's memory, so it sees data even where reads are set to
  // fail, and its contents change during a run. Expected data must be copied beforehand.
  uint8_t *blk(uint32_t b) { return chip->data() + uint64_t(b + 1) * kBlock; }
  void fill(uint32_t b, uint8_t seed) {
    std::vector<uint8_t> v(kBlock);
    // The byte value wraps at 256 and varies with i, so a filled block is not all 0xFF and counts
    // as holding data.
    for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(seed + i * 7);
    chip->fill(uint64_t(b + 1) * kBlock, v.data(), v.size());
  }
  u32 run(dc_nand_test_result *r, std::string *out = nullptr) {
    const char *names[] = {"nt"};
    u32 rc = 0;
    std::string o = sim::capture_stdout([&] { rc = dc_nand_test_by_mtd_name(1, names, r); });
    if (out) *out = o;
    return rc;
  }
  std::vector<dc_nand_test_event> events() {
    // The vector must start at full table size because the call copies without knowing the
    // buffer's length; it is then cut to the returned count.
    std::vector<dc_nand_test_event> v(DC_NAND_TEST_EVENT_MAX);
    v.resize(dc_nand_test_get_dfx_info(v.data()));
    return v;
  }
  void TearDown() override {
    for (u32 i = 0; i < DC_NAND_NUM; i++) dc_delete_nand(i);
  }
};

TEST_F(NandBadBlock, GoodBlocksKeepTheirData) {
  make(32);
  chip->factory_bad(1 + 4);
  for (uint32_t b : {0u, 7u, 31u}) fill(b, uint8_t(b));
  std::vector<uint8_t> before(chip->data(), chip->data() + chip->geometry().size);
  dc_nand_test_result r;
  std::string out;
  ASSERT_EQ(run(&r, &out), 0u);
  EXPECT_EQ(r.total_blocks, 32u);
  // The factory-bad block is in the total but not tested: 32 - 1 = 31.
  EXPECT_EQ(r.tested_blocks, 31u);
  EXPECT_EQ(r.bad_blocks, 1u);
  EXPECT_EQ(r.new_bad_blocks, 0u);
  EXPECT_EQ(r.ecc_fail_blocks, 0u);
  EXPECT_EQ(r.chip_bitmap, 1u) << "32 blocks tolerate none (32 / 50 = 0)";
  EXPECT_EQ(memcmp(chip->data() + kBlock, before.data() + kBlock, 32 * kBlock - kBlock), 0);
  // There is one dot per erase or pattern step, five for a block that passes.
  EXPECT_THAT(out, HasSubstr("[0000.....OK]\n"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, 1u);
  EXPECT_EQ(ev[0].code, 325);
  EXPECT_EQ(ev[0].block, 4);
}

// A failing block that holds data and has no empty block after it is not
// marked bad (which would erase it): its data is written back, the event
// is recorded and the test reports the failure.
TEST_F(NandBadBlock, FailingBlockWithNowhereToMoveItsDataKeepsIt) {
  make(8);
  // With every block filled, block 7, the only candidate after block 6, fails the emptiness check.
  for (uint32_t b = 0; b < 8; b++) fill(b, uint8_t(0x10 + b));
  std::vector<uint8_t> before(chip->data(), chip->data() + chip->geometry().size);
  // Block 6: the 0x55 write fails; block 7 holds data.
  chip->fail(sim::MtdOp::Program, uint64_t(1 + 6) * kBlock, 1, EIO);
  dc_nand_test_result r;
  EXPECT_EQ(run(&r), DC_NAND_TEST_ERR_DATA_KEPT);
  EXPECT_FALSE(chip->is_bad(1 + 6));
  // This holds only if the write-back of block 6 succeeds after its failed pattern write.
  EXPECT_EQ(memcmp(chip->data(), before.data(), before.size()), 0);
  EXPECT_EQ(r.new_bad_blocks, 0u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, 1u);
  // 213 is the 0x55 write, the second step of the cycle.
  EXPECT_EQ(ev[0].code, 213);
  EXPECT_EQ(ev[0].block, 6);
}

TEST_F(NandBadBlock, FailingBlocksAreMarkedBadAndTheirDataMoved) {
  make(16);
  fill(3, 0x31);
  fill(4, 0x41);  // not empty: the move skips it
  // Block 3: the 0x55 write fails.
  chip->fail(sim::MtdOp::Program, uint64_t(1 + 3) * kBlock, 1, EIO);
  std::vector<uint8_t> data3(blk(3), blk(3) + kBlock);
  dc_nand_test_result r;
  std::string out;
  ASSERT_EQ(run(&r, &out), 0u);
  EXPECT_TRUE(chip->is_bad(1 + 3));
  // Block 5 is itself tested after receiving the data, so this also shows that the moved data
  // survives that cycle.
  EXPECT_EQ(memcmp(blk(5), data3.data(), kBlock), 0) << "moved to the first empty good block after it";
  EXPECT_THAT(out, HasSubstr("[0003.."));  // the driver's own log line follows
  // The target is printed during the move, ahead of the closing FAIL, and the run then goes on
  // with block 4.
  EXPECT_THAT(out, HasSubstr("->5 FAIL]\n[0004"));
  EXPECT_EQ(r.bad_blocks, 1u);
  EXPECT_EQ(r.new_bad_blocks, 1u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].code, 213);
  EXPECT_EQ(ev[1].kind, 2u);
  EXPECT_EQ(ev[1].code, 162);
  EXPECT_EQ(ev[1].block, 3);
  EXPECT_EQ(ev[1].block2, 5);
  std::string dump = sim::capture_stdout([] { dc_nand_test_show_dfx(); });
  // The device sits on slot 31 because free slots are taken from the top.
  EXPECT_EQ(dump, "000: nand[31], line[213], bb[3]\n001: nand[31], line[162], b[3]->b[5]\n");
}

TEST_F(NandBadBlock, EmptyFailingBlockIsMarkedWithoutMoveAndReadFailuresAreLeftAlone) {
  make(8);
  fill(2, 0x22);
  // Block 6 was not filled, so it has nothing to move, and its failure leaves one event instead of
  // two.
  chip->fail(sim::MtdOp::Erase, uint64_t(1 + 6) * kBlock, 1, EIO);
  chip->fail(sim::MtdOp::Read, uint64_t(1 + 2) * kBlock, 100, EIO);
  std::vector<uint8_t> data2(blk(2), blk(2) + kBlock);
  dc_nand_test_result r;
  std::string out;
  ASSERT_EQ(run(&r, &out), 0u);
  EXPECT_THAT(out, HasSubstr("[0002"));
  EXPECT_THAT(out, HasSubstr(" ECC FAIL]\n[0003"));
  EXPECT_THAT(out, HasSubstr("[0006."));
  EXPECT_THAT(out, HasSubstr(" FAIL]\n[0007"));
  EXPECT_EQ(memcmp(blk(2), data2.data(), kBlock), 0);
  EXPECT_TRUE(chip->is_bad(1 + 6));
  EXPECT_EQ(r.ecc_fail_blocks, 1u);
  // The unreadable block 2 counts as tested, since the counter rises before the read.
  EXPECT_EQ(r.tested_blocks, 8u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, 3u);
  EXPECT_EQ(ev[0].code, 190);
  EXPECT_EQ(ev[1].code, 203);
  std::string dump = sim::capture_stdout([] { dc_nand_test_show_dfx(); });
  EXPECT_THAT(dump, HasSubstr("001: nand[31], line[203], bb[6]\n")) << "the dump goes past an entry of another kind";
}

TEST_F(NandBadBlock, TwoPercentLimitPerChipAndEventTableLimit) {
  make(1000);
  for (uint32_t b = 0; b < 21; b++) chip->factory_bad(1 + b);         // chip 0: 21 bad
  for (uint32_t b = 250; b < 255; b++) chip->factory_bad(1 + b);     // chip 1: 5 bad, at the limit
  for (uint32_t b = 500; b < 620; b++) chip->factory_bad(1 + b);     // chip 2: more events than the table holds
  for (uint32_t b = 750; b < 756; b++) chip->factory_bad(1 + b);     // chip 3: 6 bad
  // Four chips of 250 blocks add up to the 1000 blocks of the partition, so the configured layout
  // is accepted.
  ASSERT_EQ(dc_nand_test_config_chip_info(4, 250ull * kBlock), 0u);
  dc_nand_test_result r;
  ASSERT_EQ(run(&r), 0u);
  // Chips of 250 blocks tolerate 5.
  EXPECT_EQ(r.chip_bitmap, 0x1u | 0x4u | 0x8u);
  // 21 + 5 + 120 + 6 = 152, so the counter goes on after the event table has filled up.
  EXPECT_EQ(r.bad_blocks, 152u);
  EXPECT_EQ(events().size(), size_t(DC_NAND_TEST_EVENT_MAX));
  ASSERT_EQ(dc_nand_test_config_chip_info(1, 1000ull * kBlock), 0u);
  ASSERT_EQ(run(&r), 0u);
  EXPECT_EQ(r.chip_bitmap, 1u) << "1000 blocks tolerate 20";
  // The verdict bitmap has 32 bits, so 33 chips are refused.
  EXPECT_EQ(dc_nand_test_config_chip_info(33, kBlock), DC_NAND_TEST_ERR_PARAM);
  EXPECT_EQ(dc_nand_test_config_chip_info(0, kBlock), DC_NAND_TEST_ERR_PARAM);
  // A size that does not add up: one chip for everything.
  ASSERT_EQ(dc_nand_test_config_chip_info(3, kBlock), 0u);
  ASSERT_EQ(run(&r), 0u);
  EXPECT_EQ(r.chip_bitmap, 1u);
}

TEST_F(NandBadBlock, NameEntryPointsLeaveHostSlotsAlone) {
  make(8);
  chip->factory_bad(1 + 3);
  const char *path0 = "/dev/mtd0";
  dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_nand_mtd_install), &path0};
  // The host takes the highest and the lowest slot, so the run has to pass over slot 31, where its
  // search starts.
  ASSERT_EQ(dc_new_nand(31, &d), 0u);
  ASSERT_EQ(dc_new_nand(0, &d), 0u);
  dc_nand_interf *host31 = g_nand_interf[31], *host0 = g_nand_interf[0];
  dc_nand_test_result r;
  ASSERT_EQ(run(&r), 0u);
  EXPECT_EQ(r.total_blocks, 8u);
  EXPECT_EQ(g_nand_interf[31], host31);
  EXPECT_EQ(g_nand_interf[0], host0);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_nand_test_show_bad_block("nt"), 0u); });
  EXPECT_EQ(out, "block[3] is bad\nTotal block : 8\nBad block   : 1\n");
  EXPECT_EQ(g_nand_interf[31], host31);
  // "n" is only a prefix of "nt" and must not match it.
  out = sim::capture_stdout([] { EXPECT_NE(dc_nand_test_show_bad_block("n"), 0u); });
  EXPECT_THAT(out, HasSubstr("new nand {n} fail, rc=0x"));
  // The filler value 7 shows that entries without a bad block are really cleared.
  std::vector<u32> marks(16, 7);
  const char *names[] = {"spl", "nt"};
  ASSERT_EQ(dc_nand_get_badblock_mtd(names, 2, marks.data(), 16), 0u);
  EXPECT_EQ(marks, (std::vector<u32>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The two partitions have 1 + 8 = 9 blocks. Entries 0 to 4 fit, and index 5 is refused.
  EXPECT_EQ(dc_nand_get_badblock_mtd(names, 2, marks.data(), 5), DC_NAND_TEST_ERR_PARAM);
  // The array has only two names, so the count must be rejected before the names are read.
  EXPECT_EQ(dc_nand_get_badblock_mtd(names, 21, marks.data(), 16), DC_NAND_TEST_ERR_PARAM);
  const char *bad_names[] = {"nt", nullptr};
  EXPECT_EQ(dc_nand_test_by_mtd_name(2, bad_names, &r), DC_NAND_TEST_ERR_PARAM);
  // The entries are valid names because the null check comes before the check on the count.
  std::vector<const char *> many(33, "nt");
  EXPECT_EQ(dc_nand_test_by_mtd_name(33, many.data(), &r), DC_NAND_TEST_ERR_TOO_MANY);
  EXPECT_EQ(dc_nand_test(0, nullptr, &r), DC_NAND_TEST_ERR_PARAM);
  EXPECT_EQ(dc_nand_test_get_dfx_info(nullptr), 1u);
}

}  // namespace
