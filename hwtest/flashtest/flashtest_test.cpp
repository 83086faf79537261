// Flash test engine on the simulated MTD flash: content kept, algorithm
// selection, skipped blocks, faults recorded and reported, configuration
// checks, address lines, wear statistics.
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/flashtest.h"
#include "hwtest/flashtest/flashtest_internal.h"
#include "sim/mtd_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the flash test engine against a simulated NOR chip and checks the chip's bytes, the result
// structure and the printed text. Each test that needs a chip calls make() first, which fills it
// with repeatable data, keeps a copy in start and creates the handle. The test then configures the
// handle, may plant a fault on the chip, and calls run(). unchanged() compares the chip with
// start, so a test that alters the chip directly must take the copy again. The wear tests replace
// the driver with a node that returns a fixed table.
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 8;
constexpr uint32_t kNorCaps = 0xC00;  // MTD_WRITEABLE | MTD_BIT_WRITEABLE

// The same seed gives the same bytes, so a failure can be repeated. The generator works modulo
// 2^32, where the low bits repeat after short periods, so bits 16 to 23 are used.
void fill_random(sim::MtdChip &c, uint32_t seed) {
  std::vector<uint8_t> b(c.geometry().size);
  uint32_t x = seed;
  for (auto &v : b) {
    x = x * 1103515245u + 12345u;
    v = uint8_t(x >> 16);
  }
  c.fill(0, b.data(), b.size());
}

class FlashTest : public bsp_test::MtdBoard {
 protected:
  std::shared_ptr<sim::MtdChip> chip;
  std::vector<uint8_t> start;
  dc_flash_test_handle *h = nullptr;

  // Builds the chip and the handle; the defaults give 8 blocks of 4096 bytes, 32 KiB in all. The
  // ASSERTs leave only this function, so after a failure here the calling test still goes on.
  void make(uint32_t blocks = kBlocks, uint32_t block = kBlock, bool spi = false) {
    board.time_scale(1000);
    auto g = sim::MtdGeometry::nor(uint64_t(blocks) * block, block);
    if (spi) {
      g.flags = kNorCaps | 0x4 | 0x8;
      g.sector_erase = 4096;
    }
    chip = add(g);
    fill_random(*chip, 7);
    // Copied before the flash layer opens the chip, so start holds the content from before any
    // engine access.
    start.assign(chip->data(), chip->data() + chip->geometry().size);
    ASSERT_EQ(new_flash(0, {"/dev/mtd0"}), 0u);
    ASSERT_EQ(dc_flash_test_create(0, &h), 0u);
  }
  // The handle is freed before the base class takes the board down. Tests that never call make()
  // leave h null and have nothing to free.
  void TearDown() override {
    if (h != nullptr) dc_flash_test_delete(h);
    MtdBoard::TearDown();
  }
  bool unchanged() const { return memcmp(chip->data(), start.data(), start.size()) == 0; }
  // Captures the printed text only when out is given. The capture is ended before returning, so
  // the caller's EXPECT messages can include the text.
  u32 run(dc_flash_test_result *res, std::string *out = nullptr) {
    if (out) testing::internal::CaptureStdout();
    u32 r = dc_flash_test(h, res);
    if (out) *out = testing::internal::GetCapturedStdout();
    return r;
  }
};

TEST_F(FlashTest, DefaultRunKeepsContentAndRunsTheTwoFills) {
  make();
  // 8 blocks do not divide by 3, so the last group is short: blocks 6 and 7, the range looked for
  // in the output below.
  dc_flash_test_config_block_num_per_group(h, 3);  // groups of 3, 3 and 2
  dc_flash_test_result res;
  std::string out;
  EXPECT_EQ(run(&res, &out), 0u) << out;
  EXPECT_TRUE(unchanged());
  EXPECT_EQ(res.total_blocks, kBlocks);
  EXPECT_EQ(res.tested_blocks, kBlocks);
  EXPECT_EQ(res.err_num, 0);
  EXPECT_THAT(out, HasSubstr("flash aging alg: 0x55 test begin"));
  EXPECT_THAT(out, HasSubstr("flash aging alg: 0xaa test begin"));
  EXPECT_THAT(out, Not(HasSubstr("ckboard")));
  EXPECT_THAT(out, Not(HasSubstr("special read begin")));
  EXPECT_THAT(out, HasSubstr("group[   6,    7] alg:0x0: "));
  EXPECT_THAT(out, HasSubstr("End flash0 test."));
}

// Bits 0x30 replace the default choice: the two fills of the default run must not appear, while
// the listed rows must.
TEST_F(FlashTest, CbdAndSpecialReadRowsRunForMask0x30) {
  make(4);
  dc_flash_test_config_algorithm(h, {0x30, 0});
  dc_flash_test_result res;
  std::string out;
  EXPECT_EQ(run(&res, &out), 0u) << out;
  EXPECT_TRUE(unchanged());
  for (const char *row : {"spanion cbd single", "mircon cbd single", "spanion cbd mutiplr", "mircon cbd mutiplr",
                          "stress read"})
    EXPECT_THAT(out, HasSubstr(std::string("flash aging alg: ") + row + " test begin")) << row;
  EXPECT_THAT(out, HasSubstr("special read begin"));
  EXPECT_THAT(out, HasSubstr("flash special read data test, cost"));
  EXPECT_THAT(out, Not(HasSubstr("alg: 0x55")));
}

TEST_F(FlashTest, EveryAlgorithmKeepsContent) {
  make(4);
  // Sets the six low mask bits together, so the rows run one after another on the same blocks and
  // the content must survive the whole sequence.
  dc_flash_test_config_algorithm(h, {0x3F, 0});
  dc_flash_test_result res;
  std::string out;
  EXPECT_EQ(run(&res, &out), 0u) << out;
  EXPECT_TRUE(unchanged());
  EXPECT_THAT(out, HasSubstr("spansion ckboard"));
  EXPECT_THAT(out, HasSubstr("alg: random test begin"));
}

TEST_F(FlashTest, SerialFlashErasesSectorsAndKeepsContent) {
  // Blocks of 16384 bytes with 4096-byte erase sectors, so a block spans four sectors and the
  // reported sector size differs from the block size.
  make(2, 16384, true);
  dc_flash_test_result res;
  std::string out;
  EXPECT_EQ(run(&res, &out), 0u) << out;
  EXPECT_THAT(out, HasSubstr("spi flash, no need to test addr bus...\n"));
  EXPECT_THAT(out, HasSubstr("sector_size is 0x1000\n"));
  EXPECT_TRUE(unchanged());
}

TEST_F(FlashTest, AllSkippedGroupTouchesNoFlash) {
  make(kBlocks, kBlock, true);  // serial flash: no address-bus probes either
  dc_flash_test_config_block_num_per_group(h, 4);
  ASSERT_EQ(dc_flash_test_config_skip_block(h, 0, 4), 0u);
  // The segment covers exactly the four skipped blocks, which form one group of 4. Blocks 4 to 7
  // lie outside it and are not part of the run.
  dc_flash_test_seg seg{0, 4 * kBlock};
  ASSERT_EQ(dc_flash_test_config_segment(h, &seg, 1), 0u);
  // Read after the setup, so the comparison at the end counts only what the run itself does.
  const uint64_t programs = chip->programs(), erases = chip->erases();
  dc_flash_test_result res;
  std::string out;
  EXPECT_EQ(run(&res, &out), 0u);
  EXPECT_THAT(out, HasSubstr("all block skipped\n"));
  EXPECT_EQ(res.skipped_blocks, 4);
  EXPECT_EQ(res.tested_blocks, 0);
  EXPECT_EQ(chip->programs(), programs);
  EXPECT_EQ(chip->erases(), erases);
}

TEST_F(FlashTest, SkippedBlocksInAGroupStayUntouched) {
  make();
  // Skips blocks 2, 3 and 4, so the group has tested blocks on both sides of the gap.
  ASSERT_EQ(dc_flash_test_config_skip_block(h, 2, 3), 0u);
  // Block 3 spans 0x3000 to 0x3FFF and holds no power of two, so no address-bus probe has its base
  // there either.
  chip->fail(sim::MtdOp::Erase, 3 * kBlock, 100);  // any erase there would fail the run
  dc_flash_test_result res;
  EXPECT_EQ(run(&res), 0u);
  EXPECT_EQ(res.skipped_blocks, 3);
  EXPECT_EQ(res.tested_blocks, kBlocks - 3);
  EXPECT_TRUE(unchanged());
}

// A fault any step meets is recorded with its step code and fails the run.
struct FaultCase {
  const char *name;
  sim::MtdOp op;
  int count;
  u32 mask;
  u16 step;
};

// Runs the test body once per FaultCase, each time with a new fixture and so a new chip.
class FlashTestFault : public FlashTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FlashTestFault, IsRecordedAndFailsTheRun) {
  const FaultCase &c = GetParam();
  make(4);
  dc_flash_test_config_algorithm(h, {c.mask, 0});
  // Spans all four blocks of this chip, so the faulty block is tested along with good ones.
  dc_flash_test_seg seg{0, 4 * kBlock};
  dc_flash_test_config_segment(h, &seg, 1);
  // Byte 8193 is the second byte of block 2 (8193 / 4096 = 2), which is why the first error entry
  // must name block 2.
  chip->fail(c.op, 2 * kBlock + 1, c.count);
  dc_flash_test_result res;
  std::string out;
  u32 r = run(&res, &out);
  EXPECT_NE(r, 0u) << out;
  ASSERT_GE(res.err_num, 1) << out;
  EXPECT_EQ(res.err_block[0], 2);
  EXPECT_EQ(res.err_step[0], c.step) << out;
}

// Each case selects one algorithm bit, so the expected step code belongs to that algorithm. The
// last argument names the cases after their fault instead of numbering them; test names may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, FlashTestFault,
                         ::testing::Values(FaultCase{"program_0x55", sim::MtdOp::Program, 1, 0x01, 0x200},
                                           FaultCase{"erase_0xaa", sim::MtdOp::Erase, 1, 0x02, 0x300},
                                           FaultCase{"program_cbd", sim::MtdOp::Program, 1, 0x10, 0x700}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(FlashTest, ChipCrcReadFailureStopsAtStage18) {
  make(2);
  // Byte 546 is in block 0 and is not a power of two, so the single-byte reads of the address
  // lines do not land on it. The high count keeps the fault active over repeated reads.
  chip->fail(sim::MtdOp::Read, 546, 1000);
  dc_flash_test_result res;
  std::string out;
  EXPECT_NE(run(&res, &out), 0u);
  EXPECT_EQ(res.stage, DC_FLASH_TEST_STAGE_CHIP_CRC);
  EXPECT_THAT(out, HasSubstr(">flash test init fail\n"));
  EXPECT_TRUE(unchanged());
}

// Calls record_error directly, without a chip. Of 20 blocks the first 16 stay, so the last entry
// is block 15, and the second code for block 3 does not replace 0x203.
TEST_F(FlashTest, ErrorListKeepsFirstCodeAndSixteenBlocks) {
  dc_flash_test_result res{};
  for (u32 b = 0; b < 20; b++) bsp::flashtest::record_error(&res, b, static_cast<u16>(0x200 + b));
  bsp::flashtest::record_error(&res, 3, 0xE02);
  EXPECT_EQ(res.err_num, 16);
  EXPECT_EQ(res.err_block[15], 15);
  EXPECT_EQ(res.err_step[3], 0x203);
}

// The chip has 8 blocks, so the valid block numbers are 0 to 7. First 4 with count 5 would end at
// 9 and is refused; 1 with 0xFFFFFFFF would pass if the sum wrapped to 0.
TEST_F(FlashTest, ConfigurationChecks) {
  make();
  struct {
    u32 first, count, want;
  } skips[] = {{0, 1, 0}, {7, 1, 0}, {8, 1, DC_FLASH_TEST_ERR_PARAM}, {0, 0, DC_FLASH_TEST_ERR_PARAM},
               {1, 0xFFFFFFFFu, DC_FLASH_TEST_ERR_PARAM}, {4, 5, DC_FLASH_TEST_ERR_PARAM}};
  for (auto &s : skips) EXPECT_EQ(dc_flash_test_config_skip_block(h, s.first, s.count), s.want) << s.first;
  EXPECT_EQ(dc_flash_test_config_crc_err_policy(h, 2), DC_FLASH_TEST_ERR_PARAM);
  EXPECT_EQ(dc_flash_test_config_crc_err_policy(h, 1), 0u);
  EXPECT_EQ(dc_flash_test_config_block_num_per_group(h, 0), DC_FLASH_TEST_ERR_PARAM);
  // A group larger than the chip is not an error: 1000 is cut to the 8 blocks present.
  EXPECT_EQ(dc_flash_test_config_block_num_per_group(h, 1000), 0u);
  EXPECT_EQ(h->blocks_per_group, kBlocks);
  char msg[4] = "abc";
  EXPECT_EQ(dc_flash_test_config_msg_buffer(h, msg, 0), DC_FLASH_TEST_ERR_PARAM);
  EXPECT_EQ(dc_flash_test_config_msg_buffer(h, msg, 4), 0u);
  EXPECT_EQ(msg[0], '\0');
  EXPECT_EQ(dc_flash_test_config_backup_func(h, nullptr, nullptr), DC_FLASH_TEST_ERR_PARAM);
  EXPECT_EQ(dc_flash_test_create(0, nullptr), DC_FLASH_TEST_ERR_NO_MEM);
  // h already holds a live handle. The failed call must leave it alone, as the checks below and
  // TearDown still use it.
  EXPECT_NE(dc_flash_test_create(3, &h), 0u);  // empty slot: the flash layer's code
  EXPECT_NE(h, nullptr);

  testing::internal::CaptureStdout();
  // Only the first segment fits the 0x8000-byte chip. The second would end at 0x9000 and the third
  // starts right at the chip end, yet the call returns 0 and one segment is stored.
  dc_flash_test_seg segs[] = {{0, kBlock}, {7 * kBlock, 2 * kBlock}, {kBlocks * kBlock, 1}};
  EXPECT_EQ(dc_flash_test_config_segment(h, segs, 3), 0u);
  EXPECT_EQ(dc_flash_test_config_segment(h, segs, 0), DC_FLASH_TEST_ERR_PARAM);
  dc_flash_test_seg many[kBlocks] = {};
  for (auto &m : many) m = {0, kBlock};
  // One segment is stored and the table has 8 entries, so 1 + 8 is too many and none of the eight
  // is added.
  EXPECT_EQ(dc_flash_test_config_segment(h, many, kBlocks), DC_FLASH_TEST_ERR_SEG_FULL);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(h->seg_num, 1u);
  EXPECT_THAT(out, HasSubstr("seg start:0x7000 length:0x2000 invalid\n"));
  EXPECT_THAT(out, HasSubstr("flash test config seg num 8 is too big\n"));
  EXPECT_THAT(out, HasSubstr("dc_flash_test_config_segment: param is NULL or uiseg_num(0) equals 0\n"));
  EXPECT_EQ(dc_flash_test(nullptr, nullptr), DC_FLASH_TEST_ERR_PARAM);
}

TEST_F(FlashTest, AddressLinesOfALargeChip) {
  make(64, 0x40000);
  testing::internal::CaptureStdout();
  // Starts with non-zero fields, so a bitmap of 0 afterwards shows that the call cleared it.
  dc_flash_test_addr_result ab{1, 1};
  EXPECT_EQ(dc_flash_test_addr_bus(h, &ab), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("flash test addr line: 2 ~ 23\n"));
  EXPECT_EQ(ab.bitmap, 0u);
  EXPECT_TRUE(unchanged());
}

TEST_F(FlashTest, AddressBusProbeOfBlankFlashWritesAndRestores) {
  make();
  // With all bytes 0xFF each line matches the base byte, so each probe has to write 0x00 and read
  // the lines again. They still read 0xFF, which proves them separate and leaves the bitmap 0.
  memset(chip->data(), 0xFF, chip->geometry().size);  // every line reads the base byte
  start.assign(chip->data(), chip->data() + chip->geometry().size);
  dc_flash_test_addr_result ab{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(dc_flash_test_addr_bus(h, &ab), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("flash test addr line: 0 ~ 14\n"));  // a 32 KiB chip
  EXPECT_EQ(ab.bitmap, 0u);
  EXPECT_GT(chip->programs(), 0u);
  EXPECT_TRUE(unchanged());
}

// The statistics node: answers the monitor request with a fixed table.
class MonitorNode : public sim::Node {
 public:
  std::vector<uint32_t> table;
  // Copies the whole table to the caller's buffer, which must therefore be at least as large.
  // Another request gets -1, which monitor_analyse turns into its ioctl error.
  int ioctl(uint32_t req, unsigned long arg) override {
    if (req != DC_FLASH_TEST_MONITOR_IOCTL) return -1;
    memcpy(reinterpret_cast<void *>(arg), table.data(), table.size() * 4);
    return 0;
  }
};

TEST_F(FlashTest, WearStatistics) {
  auto node = std::make_shared<MonitorNode>();
  // 3 blocks: erase {min, max, count, total}, write {min, max, count, total}.
  node->table = {3, 0, 0, 0, 0, 0, 0, 0,  //
                 1, 5, 2, 10, 2, 4, 1, 6,  //
                 3, 7, 2, 20, 4, 8, 0, 0,  //
                 5, 9, 5, 30, 6, 9, 3, 9};
  board.add_node("/dev/cfi_info0", node);
  // Sized like the table, header row included, because the node copies all of it.
  std::vector<uint32_t> info(node->table.size());
  testing::internal::CaptureStdout();
  EXPECT_EQ(dc_test_monitor_info_analyse(info.data()), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("\r\n write_count div zero:i=1,blk_num=3"));
  // The erase minima are 1, 3 and 5: mean 3, squares 4 + 0 + 4, and the root of 8/3 is about 1.63,
  // printed as 1.
  EXPECT_THAT(out, HasSubstr("\r\n[statistics.Erase] In 3 blocks of min, min=1,max=5,mean=3,std=1."));
  // Erase means 5, 10, 6.
  EXPECT_THAT(out, HasSubstr("[statistics.Erase] In 3 blocks of mean, min=5,max=10,mean=7,std=2.\n"));
  // The write means are 6 / 1 = 6, then 0 for the block with count 0, and 9 / 3 = 3. Their mean is
  // 3, and the root of 18/3 is about 2.45, printed as 2.
  EXPECT_THAT(out, HasSubstr("[statistics.Write] In 3 blocks of mean, min=0,max=6,mean=3,std=2.\n"));
  EXPECT_EQ(dc_test_monitor_info_analyse(nullptr), 1u);
}

TEST_F(FlashTest, WearStatisticsWithoutNode) {
  std::vector<uint32_t> info(16);
  // No node is registered for the path, so the open fails and the call returns before it reads or
  // writes info.
  EXPECT_EQ(dc_test_monitor_info_analyse(info.data()), DC_FLASH_STAT_ERR_OPEN);
}

TEST_F(FlashTest, PatternsAndRows) {
  using bsp::flashtest::Pattern;
  std::vector<uint8_t> b(256);
  bsp::flashtest::make_pattern(Pattern::CheckerA, b.data(), 256);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0x00);  // 0x00FF little-endian
  EXPECT_EQ(b[16], 0x00);
  EXPECT_EQ(b[128], 0x00);  // second half starts with 0xFF00
  bsp::flashtest::make_pattern(Pattern::WalkingZero, b.data(), 256);
  // The zero starts at the top bit of the first byte: 0x7F is 0xFF with bit 7 cleared.
  EXPECT_EQ(b[0], 0x7F);
  EXPECT_EQ(b[1], 0xFF);
  // With mask 0 the row's default flag decides. With mask 0x20 a row that is off by default runs
  // because its bit is set.
  EXPECT_TRUE(bsp::flashtest::alg_selected(0, 0x01, true));
  EXPECT_FALSE(bsp::flashtest::alg_selected(0, 0x04, false));
  EXPECT_FALSE(bsp::flashtest::alg_selected(0, 0x20, false));
  EXPECT_TRUE(bsp::flashtest::alg_selected(0x20, 0x20, false));
  EXPECT_EQ(dc_test_abort_init(), 0u);
  EXPECT_EQ(dc_test_is_abort(), 0u);
  EXPECT_EQ(dc_test_abort_exit(), 0u);
}

}  // namespace
