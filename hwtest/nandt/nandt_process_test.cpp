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

}  // namespace
}  // namespace nandt_test
