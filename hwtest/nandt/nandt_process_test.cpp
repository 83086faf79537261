// The whole NAND test process on the simulated MTD flash: clean runs keep
// every byte of the partition, only-recover writes nothing on a clean
// partition, missing ECC statistics stop the run before any write, read
// failures while sorting never cost user data, and failing blocks are
// replaced with their data rescued.
#include <stdarg.h>

#include <gtest/gtest.h>

#include "hwtest/nandt/nandt_fixture.h"

namespace nandt_test {
namespace {

constexpr Geo kSmall{64, 65536, 4096, 128};

class NandtProcess : public NandtBoard {
 protected:
  void populate() {
    make(kSmall);
    factory_bad(5);
    factory_bad(40);
    for (uint32_t p : {0u, 1u, 2u, 9u, 10u, 17u, 30u, 31u, 50u, 63u}) fill_user(p, p + 1);
    fill_user(20, 7, 1);  // one page only
  }
  void expect_unchanged(const Snapshot &s) {
    Snapshot now = Snapshot::of(*chip);
    for (uint32_t p = 0; p < geo.pebs; p++) {
      SCOPED_TRACE(p);
      EXPECT_EQ(memcmp(now.data.data() + base(p), s.data.data() + base(p), geo.peb_size), 0);
      uint64_t o = base(p) / geo.page * geo.oob;
      EXPECT_EQ(memcmp(now.oob.data() + o, s.oob.data() + o, geo.peb_size / geo.page * geo.oob), 0);
    }
  }
};

TEST_F(NandtProcess, CleanRunKeepsEveryByteAndRecordsFactoryBadBlocks) {
  populate();
  Snapshot before = Snapshot::of(*chip);
  struct Case {
    const char *what;
    uint32_t flags, check_block;
  } const cases[] = {
      {"diagonal, no cross check", NANDT_FLAG_TEST | NANDT_FLAG_MARCH_DIAGONAL, 0},
      {"all patterns, check after", NANDT_FLAG_TEST | 0x70000u, 1},
      {"parallel, check lower", NANDT_FLAG_TEST | NANDT_FLAG_MARCH_PARALLEL, 2},
      {"no pattern, check others", NANDT_FLAG_TEST, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    nandt_config k = cfg;
    k.flags = c.flags;
    k.check_block = c.check_block;
    nandt_result res;
    memset(&res, 0xEE, sizeof res);
    ASSERT_EQ(run(k, &res), 0);
    EXPECT_EQ(res.peb_count, 64u);
    ASSERT_EQ(res.beb_count, 2);
    EXPECT_EQ(res.beb_id[0], 5u);
    EXPECT_EQ(res.beb_id[1], 40u);
    EXPECT_EQ(res.beb_reason[0], 1u);
    EXPECT_EQ(res.bitfilp_peb_count, 0);
    expect_unchanged(before);
  }
}

TEST_F(NandtProcess, WithoutEccStatisticsNothingIsWritten) {
  populate();
  Snapshot before = Snapshot::of(*chip);
  chip->fail(sim::MtdOp::EccStats, UINT64_MAX, 1 << 30, ENOTTY);
  uint64_t erases = chip->erases(), programs = chip->programs();
  nandt_result res;
  EXPECT_EQ(run(cfg, &res), -14);
  EXPECT_EQ(chip->erases(), erases);
  EXPECT_EQ(chip->programs(), programs);
  EXPECT_EQ(res.peb_count, 64u);
  expect_unchanged(before);
}

TEST_F(NandtProcess, OnlyRecoverOnACleanPartitionWritesNothing) {
  populate();
  Snapshot before = Snapshot::of(*chip);
  uint64_t ops = chip->mutating_ops();
  for (uint32_t flags : {NANDT_FLAG_RECOVER, NANDT_FLAG_RECOVER_CLEAR}) {
    nandt_config k = cfg;
    k.flags = flags;
    nandt_result res;
    EXPECT_EQ(run(k, &res), 0);
    EXPECT_EQ(res.beb_count, 2);
  }
  EXPECT_EQ(chip->mutating_ops(), ops);
  expect_unchanged(before);
}

TEST_F(NandtProcess, ClassificationReadFailuresCostNoData) {
  populate();
  Snapshot before = Snapshot::of(*chip);
  struct Case {
    const char *what;
    void (*inject)(NandtProcess *);
  } const cases[] = {
      {"I/O error", [](NandtProcess *t) { t->chip->fail(sim::MtdOp::Read, t->base(9), 2, EIO); }},
      {"uncorrectable once", [](NandtProcess *t) { t->chip->bitflips(t->base(10) + 4096, 3, true, 1); }},
      {"corrected flips", [](NandtProcess *t) { t->chip->bitflips(t->base(17), 6, false, 1); }},
      {"EBADMSG", [](NandtProcess *t) { t->chip->fail(sim::MtdOp::Read, t->base(50), 1, EBADMSG); }},
      {"EUCLEAN", [](NandtProcess *t) { t->chip->fail(sim::MtdOp::Read, t->base(63), 2, EUCLEAN); }},
      {"unreadable every time", [](NandtProcess *t) { t->chip->fail(sim::MtdOp::Read, t->base(30), 3, EIO); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.inject(this);
    nandt_result res;
    EXPECT_EQ(run(cfg, &res), 0);
    expect_unchanged(before);
  }
}

TEST_F(NandtProcess, CorrectedFlipsAreCountedOncePerPeb) {
  populate();
  chip->bitflips(base(31), 6, false, 1);  // read once, at the scan
  nandt_result res;
  ASSERT_EQ(run(cfg, &res), 0);
  ASSERT_EQ(res.bitfilp_peb_count, 1);
  EXPECT_EQ(res.bitfilp_id[0], 31u);
  EXPECT_EQ(res.bitfilp_id_sum[0], 6u);
}

TEST_F(NandtProcess, FlipsCountedBeforeACutAreNotCountedAgain) {
  populate();
  Snapshot start = Snapshot::of(*chip);
  // Every read of PEB 31 corrects 6 bits until the block is erased.
  chip->bitflips(base(31), 6, false, -1);
  uint64_t o0 = chip->mutating_ops();
  nandt_result clean;
  ASSERT_EQ(run(cfg, &clean), 0);
  const uint64_t total = chip->mutating_ops() - o0;
  ASSERT_EQ(clean.bitfilp_peb_count, 1);
  const uint32_t sum = clean.bitfilp_id_sum[0];
  EXPECT_GE(sum, 12u);
  // The same run cut in its clear phases, then resumed.
  for (uint64_t back : {30u, 200u, 400u}) {
    SCOPED_TRACE(back);
    start.put(*chip);
    chip->power_on();
    chip->bitflips(base(31), 6, false, -1);
    chip->power_cut_after(total - back);
    nandt_result res;
    EXPECT_NE(run(cfg, &res), 0);
    chip->power_on();
    ASSERT_EQ(run(cfg, &res), 0);
    ASSERT_EQ(res.bitfilp_peb_count, 1);
    EXPECT_EQ(res.bitfilp_id_sum[0], sum);
    expect_unchanged(start);
  }
}

// Damage to another block while one is tested (as a disturb would do it):
// the info hook of "Begin to check all peb when test pnum 9" flips a byte
// of PEB 17's data in the image.
sim::MtdChip *g_disturb_chip = nullptr;
uint64_t g_disturb_at = 0;
int disturb_hook(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (g_disturb_chip && strstr(line, "Begin to check all peb when test pnum 9\r\n")) {
    g_disturb_chip->data()[g_disturb_at] ^= 0x01;
    g_disturb_chip = nullptr;
  }
  return 0;
}

TEST_F(NandtProcess, CrossCheckKeepsTheDataOfADamagedBlock) {
  populate();
  Snapshot before = Snapshot::of(*chip);
  g_disturb_chip = chip.get();
  g_disturb_at = base(17) + 100;
  nandt_log_func_register(disturb_hook, disturb_hook, nullptr);
  nandt_config k = cfg;
  k.check_block = 3;
  nandt_result res;
  ASSERT_EQ(run(k, &res), 0);
  ASSERT_EQ(res.beb_count, 3);
  EXPECT_EQ(res.beb_id[2], 17u);
  EXPECT_EQ(res.beb_reason[2], 5u);
  EXPECT_EQ(res.cross_beb_id[2], 9u);
  EXPECT_TRUE(chip->is_bad(17 + 2));
  // The data as it was read (with the flipped byte) lives on in a fresh block.
  std::vector<uint8_t> damaged(before.data.begin() + base(17), before.data.begin() + base(17) + geo.peb_size);
  damaged[100] ^= 0x01;
  int copies = 0;
  for (uint32_t p = 0; p < geo.pebs; p++)
    if (memcmp(peb_data(p), damaged.data(), geo.peb_size) == 0) copies++;
  EXPECT_EQ(copies, 1);
  for (uint32_t p : {0u, 1u, 2u, 9u, 10u, 30u, 31u, 50u, 63u})
    EXPECT_EQ(memcmp(peb_data(p), before.data.data() + base(p), geo.peb_size), 0) << p;
}

// Cuts the power a few operations into the data test pass.
int cut_in_data_test_hook(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (g_disturb_chip && strstr(line, "Begin to test data list") && strstr(line, "test_status=6)")) {
    g_disturb_chip->power_cut_after(40);
    g_disturb_chip = nullptr;
  }
  return 0;
}

TEST_F(NandtProcess, ResumedCrossCheckLeavesBlocksWithoutRecordAlone) {
  populate();
  Snapshot before = Snapshot::of(*chip);
  nandt_config k = cfg;
  k.check_block = 3;
  // Cut early in the data test pass, then damage the record of a data PEB
  // not yet tested: the resume keeps it as found (no record), and the cross
  // checks of the resumed pass leave it alone.
  g_disturb_chip = chip.get();
  nandt_log_func_register(cut_in_data_test_hook, cut_in_data_test_hook, nullptr);
  nandt_result res;
  EXPECT_NE(run(k, &res), 0);
  ASSERT_FALSE(chip->powered());
  chip->power_on();
  nandt_log_func_register(quiet_hook, quiet_hook, nullptr);
  nandt_oob_info r = record_of(63);
  ASSERT_TRUE(record_valid(r)) << "PEB 63 carries its data record from the init pass";
  page_oob(63, 1)[cfg.oob_avail_step_offset + geo.oob / cfg.oob_avail_steps] ^= 0x10;  // a byte of the magic
  ASSERT_FALSE(record_valid(record_of(63)));
  ASSERT_EQ(run(k, &res), 0);
  EXPECT_EQ(res.beb_count, 2);
  EXPECT_FALSE(chip->is_bad(63 + 2));
  EXPECT_EQ(memcmp(peb_data(63), before.data.data() + base(63), geo.peb_size), 0);
  for (uint32_t p = 0; p < geo.pebs; p++)
    EXPECT_EQ(memcmp(peb_data(p), before.data.data() + base(p), geo.peb_size), 0) << p;
}

class NandtRescue : public NandtProcess, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(NandtRescue, FailingDataBlockIsReplacedWithItsDataRescued) {
  {
    const uint32_t bad_handle = GetParam();
    populate();
    Snapshot before = Snapshot::of(*chip);
    // The first program of PEB 9 is the march test's (no cross check, so
    // no record is written to it before).
    chip->fail(sim::MtdOp::Program, base(9) + 7 * 4096, 1, EIO);
    nandt_config k = cfg;
    k.bad_handle = bad_handle;
    nandt_result res;
    ASSERT_EQ(run(k, &res), 0);
    ASSERT_EQ(res.beb_count, 3);
    EXPECT_EQ(res.beb_id[2], 9u);
    EXPECT_EQ(res.beb_reason[2], 3u);
    EXPECT_TRUE(chip->is_bad(9 + 2));
    int copies = 0;
    for (uint32_t p = 0; p < geo.pebs; p++)
      if (memcmp(peb_data(p), before.data.data() + base(9), geo.peb_size) == 0) copies++;
    EXPECT_EQ(copies, bad_handle == 0 ? 1 : 0) << "one rescued copy, none with bad_handle 1";
    // Every other PEB is as it was, apart from the one that took the copy.
    int changed = 0;
    for (uint32_t p = 0; p < geo.pebs; p++)
      if (p != 9 && memcmp(peb_data(p), before.data.data() + base(p), geo.peb_size) != 0) changed++;
    EXPECT_EQ(changed, bad_handle == 0 ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(BadHandle, NandtRescue, ::testing::Values(0u, 1u));

TEST_F(NandtProcess, UserDataWithForeignOobBytesIsKept) {
  populate();
  // Tags of a file system in the OOB where the engine keeps its record.
  for (uint32_t pg = 0; pg < 16; pg++) memset(page_oob(50, pg) + 4, 0x3C, 40);
  Snapshot before = Snapshot::of(*chip);
  nandt_result res;
  ASSERT_EQ(run(cfg, &res), 0);
  EXPECT_EQ(memcmp(peb_data(50), before.data.data() + base(50), geo.peb_size), 0);
}

}  // namespace
}  // namespace nandt_test
