// The whole NAND test process on the simulated MTD flash: clean runs keep
// every byte of the partition, only-recover writes nothing on a clean
// partition, missing ECC statistics stop the run before any write, read
// failures while sorting never cost user data, and failing blocks are
// replaced with their data rescued.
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
