// NAND test engine: PEB lists, result tables, the scan's classification,
// configuration defaults and checks.
#include <gtest/gtest.h>

#include "hwtest/nandt/nandt_fixture.h"

namespace nandt_test {
namespace {

// Bare device for tests that need no flash: zeroed state, an fd of -1 and six list heads linked to
// themselves, which is how an empty circular list looks. Those links point into the object, so a
// Dev must stay where it was built.
struct Dev {
  nandt_dev d{};
  Dev(int pebs = 64) {
    nandt_list_head *h[] = {&d.free_list, &d.data_list, &d.backup_list, &d.step_list, &d.bad_list, &d.unknown_list};
    for (auto *x : h) x->next = x->prev = x;
    d.peb_count = pebs;
    d.fd = -1;
  }
  ~Dev() { nandt_dev_destroy(&d); }
  // Walks until the link comes round to the head again. The cast from link to entry holds only
  // while the link is the first member of nandt_peb.
  std::vector<uint32_t> order(nandt_list_head *l) {
    std::vector<uint32_t> v;
    for (nandt_list_head *p = l->next; p != l; p = p->next) v.push_back(reinterpret_cast<nandt_peb *>(p)->pnum);
    return v;
  }
};

class NandtLists : public NandtBoard {};

TEST_F(NandtLists, OrderedMovesAndCounts) {
  Dev x;
  for (int p : {7, 3, 5}) ASSERT_EQ(nandt_add_to_list(&x.d, p, nullptr, 0, &x.d.unknown_list), 0);
  EXPECT_EQ(x.order(&x.d.unknown_list), (std::vector<uint32_t>{7, 3, 5}));
  // Takes the front entry three times. Flag 0 inserts in ascending order, so 7, 3, 5 ends as 3, 5,
  // 7.
  for (int i = 0; i < 3; i++) nandt_move_list_ordered(reinterpret_cast<nandt_peb *>(x.d.unknown_list.next), &x.d.free_list, 0);
  EXPECT_EQ(x.order(&x.d.free_list), (std::vector<uint32_t>{3, 5, 7}));
  // The unknown list is empty again, so its first entry is this second 5, whichever end the flag 1
  // adds to. The ec of 99 set below tells it from the 5 already in the free list.
  ASSERT_EQ(nandt_add_to_list(&x.d, 5, nullptr, 1, &x.d.unknown_list), 0);
  nandt_peb *second5 = reinterpret_cast<nandt_peb *>(x.d.unknown_list.next);
  second5->rec.ec = 99;
  nandt_move_list_ordered(second5, &x.d.free_list, 0);
  EXPECT_EQ(x.order(&x.d.free_list), (std::vector<uint32_t>{3, 5, 5, 7}));
  nandt_peb *third = reinterpret_cast<nandt_peb *>(x.d.free_list.next->next->next);
  EXPECT_EQ(third->rec.ec, 99) << "the moved 5 goes after the first 5";
  // Flag 1 inserts in descending order: 3, 5, 5, 7 taken from the front ends as 7, 5, 5, 3.
  for (int i = 0; i < 4; i++) nandt_move_list_ordered(reinterpret_cast<nandt_peb *>(x.d.free_list.next), &x.d.bad_list, 1);
  EXPECT_EQ(x.order(&x.d.bad_list), (std::vector<uint32_t>{7, 5, 5, 3}));
  EXPECT_EQ(nandt_search_peb_list(&x.d, &x.d.bad_list, 5)->pnum, 5u);
  EXPECT_EQ(nandt_search_peb_list(&x.d, &x.d.bad_list, 6), nullptr);
  // Counts are the caller's; clamping keeps them from going negative.
  nandt_dec_list_peb_count(&x.d, &x.d.bad_list);
  EXPECT_EQ(x.d.bad_peb_count, 0);
  // A negative count is taken as 0 before the increment, so the result is 1 and not -2.
  x.d.bad_peb_count = -3;
  nandt_inc_list_peb_count(&x.d, &x.d.bad_list);
  EXPECT_EQ(x.d.bad_peb_count, 1);
  EXPECT_STREQ(nandt_list_name(&x.d, &x.d.step_list), "step");
  nandt_list_head other{&other, &other};
  EXPECT_STREQ(nandt_list_name(&x.d, &other), "invalid");
  // A head that is not one of the device's own lists is refused with -5.
  EXPECT_EQ(nandt_add_to_list(&x.d, 1, nullptr, 0, &other), -5);
  // The check goes by the counters, not by the entries: the bad list holds four PEBs, but its
  // counter is 1. That fails against 64 PEBs and passes once peb_count is 1.
  EXPECT_EQ(nandt_check_total_peb_count(&x.d), -1);
  x.d.peb_count = 1;
  EXPECT_EQ(nandt_check_total_peb_count(&x.d), 0);
}

TEST_F(NandtLists, BadAndBitflipTables) {
  Dev x;
  x.d.bad_peb_limit = 3;
  EXPECT_EQ(nandt_update_bad_result(&x.d, 10, 0, 2), 0);
  // A second report for PEB 10 overwrites its row with the new cross PEB and reason, so the count
  // stays 1.
  EXPECT_EQ(nandt_update_bad_result(&x.d, 10, 44, 5), 0);
  EXPECT_EQ(x.d.result.beb_count, 1);
  EXPECT_EQ(x.d.result.beb_reason[0], 5u);
  EXPECT_EQ(x.d.result.cross_beb_id[0], 44u);
  EXPECT_EQ(nandt_update_bad_result(&x.d, 11, 0, 3), 0);
  EXPECT_EQ(nandt_update_bad_result(&x.d, 12, 0, 3), 0);
  EXPECT_EQ(nandt_update_bad_result(&x.d, 13, 0, 3), 0) << "n = 3 is not above the limit";
  // Four rows are stored by now and 4 is above the limit of 3, so PEB 14 gets no row and the call
  // fails.
  EXPECT_EQ(nandt_update_bad_result(&x.d, 14, 0, 3), -1);
  EXPECT_EQ(x.d.result.beb_count, 4);
  for (int p = 0; p < NANDT_BITFLIP_MAX; p++) ASSERT_EQ(nandt_update_bitfilps_result(&x.d, p, 1), 0);
  // PEB 0 already has a row, yet its sum stays 1: a full table is left alone even for a known PEB,
  // and the call still returns 0.
  EXPECT_EQ(nandt_update_bitfilps_result(&x.d, 0, 5), 0);
  EXPECT_EQ(nandt_update_bitfilps_result(&x.d, 9999, 5), 0);
  EXPECT_EQ(x.d.result.bitfilp_peb_count, NANDT_BITFLIP_MAX);
  EXPECT_EQ(x.d.result.bitfilp_id_sum[0], 1u) << "a full table takes nothing more";
  // Lowering the count makes the table accept updates again. PEB 0 is found in the remaining row
  // and its sum becomes 1 + 5 = 6.
  x.d.result.bitfilp_peb_count = 1;
  EXPECT_EQ(nandt_update_bitfilps_result(&x.d, 0, 5), 0);
  EXPECT_EQ(x.d.result.bitfilp_id_sum[0], 6u);
  nandt_log_func_register(capture_hook, capture_hook, nullptr);
  captured().clear();
  nandt_show_result_info(&x.d.result);
  EXPECT_NE(captured().find("nandt info: result.beb_count             : 4\r\n"), std::string::npos);
  EXPECT_NE(captured().find("nandt info: result.beb_reason[0000]      : 0x5\r\n\r\n"), std::string::npos);
  EXPECT_NE(captured().find("nandt info: result.bitfilp_id_sum[0000]  : 6\r\n\r\n"), std::string::npos);
}

TEST_F(NandtLists, EcSummaryDividesByTheListCount) {
  Dev x;
  // An ec of -1 is left out of min, max and sum but still counts in the divisor: (4 + 8) / 3 gives
  // 4, where two entries would give 6.
  int ecs[] = {4, -1, 8};
  for (int i = 0; i < 3; i++) {
    nandt_oob_info r;
    memset(&r, 0xFF, sizeof r);
    r.ec = ecs[i];
    ASSERT_EQ(nandt_add_to_list(&x.d, i, &r, 0, &x.d.free_list), 0);
    // Adding an entry does not raise the counter, and the summary divides by the counter.
    nandt_inc_list_peb_count(&x.d, &x.d.free_list);
  }
  nandt_log_func_register(capture_hook, capture_hook, nullptr);
  captured().clear();
  nandt_show_list_ec_info(&x.d, &x.d.free_list);
  EXPECT_NE(captured().find("-----ec min 4, ec max 8, ec sum 12, ec mean 4-----"), std::string::npos) << captured();
  captured().clear();
  // The data list has a count of 0, which is reported as an error instead of being divided by.
  nandt_show_list_ec_info(&x.d, &x.d.data_list);
  EXPECT_NE(captured().find("nandt err: peb_count error\r\n"), std::string::npos);
}

TEST(NandtConfig, DefaultsAndLimits) {
  // The backup_pnums setting is a divisor: 1000 PEBs with 4 give 250 backups, while 0, 1 and 1000
  // fall back to a tenth, 100. The limit is per1024 * pebs / 1024 + 1, with 30 in place of a
  // per1024 of 0: 2048 PEBs give 61. The last case would reach 4097 and is cut to 2048.
  struct Case {
    int pebs, backup_pnums;
    uint32_t per1024;
    int backups, limit;
  } const cases[] = {
      {1000, 0, 0, 100, 30 * 1000 / 1024 + 1},
      {1000, 1, 0, 100, 30},
      {1000, 1000, 0, 100, 30},
      {1000, 4, 10, 250, 10},
      {2048, 0, 0, 204, 61},
      {4096, 0, 1024, 409, 2048},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pebs * 10000 + c.backup_pnums);
    Dev x(c.pebs);
    nandt_config k = default_config();
    k.backup_pnums = c.backup_pnums;
    k.max_beb_per1024 = c.per1024;
    ASSERT_EQ(nandt_mtd_dev_config(&x.d, &k), 0);
    EXPECT_EQ(x.d.config.backup_pnums, c.backups);
    EXPECT_EQ(x.d.bad_peb_limit, c.limit);
  }
}

TEST(NandtConfig, ChecksAgainstTheGeometry) {
  // Each change spoils the good configuration in one respect and expects -22. In the case of 64
  // steps of 4 bytes, a page would carry 256 record bytes, one above the maximum of 255.
  struct Case {
    const char *what;
    void (*change)(nandt_config *);
    int rc;
  } const cases[] = {
      {"good", [](nandt_config *) {}, 0},
      {"flags", [](nandt_config *c) { c->flags = 0; }, -22},
      {"bad_handle", [](nandt_config *c) { c->bad_handle = 2; }, -22},
      {"check_block", [](nandt_config *c) { c->check_block = 4; }, -22},
      {"empty_define", [](nandt_config *c) { c->empty_define = 2; }, -22},
      {"start page 0", [](nandt_config *c) { c->oob_avail_start_page = 0; }, -22},
      {"steps 0", [](nandt_config *c) { c->oob_avail_steps = 0; }, -22},
      {"steps not dividing", [](nandt_config *c) { c->oob_avail_steps = 3; }, -22},
      {"per page over 255", [](nandt_config *c) { c->oob_avail_steps = 64, c->oob_avail_step_size = 4, c->oob_avail_step_offset = 0; }, -22},
      {"record past the block", [](nandt_config *c) { c->oob_avail_start_page = 30; }, -22},
      {"offset past the slot", [](nandt_config *c) { c->oob_avail_step_offset = 9; }, -22},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Dev x(16);
    x.d.oob_size = 64;
    x.d.page_num = 32;
    // Assigned directly, because nandt_mtd_dev_config would replace some values with defaults
    // before the check saw them.
    x.d.config = default_config();
    c.change(&x.d.config);
    EXPECT_EQ(nandt_mtd_check_config(&x.d), c.rc);
  }
}

// Scan tests on the simulated board. The vectors own the buffers and dev only borrows them, so
// they must not be resized while dev is in use.
class NandtScan : public NandtBoard {
 protected:
  nandt_dev dev{};
  std::vector<uint8_t> peb, pat, oobb;
  void open_dev() {
    // The geometry has to be read first: the configuration depends on the PEB count, and the
    // buffers are sized from the PEB, page and OOB sizes.
    ASSERT_EQ(nandt_mtd_get_dev_info(part, &dev), 0);
    nandt_list_head *h[] = {&dev.free_list, &dev.data_list, &dev.backup_list, &dev.step_list, &dev.bad_list, &dev.unknown_list};
    for (auto *x : h) x->next = x->prev = x;
    ASSERT_EQ(nandt_mtd_dev_config(&dev, &cfg), 0);
    peb.assign(dev.peb_size, 0);
    pat.assign(dev.peb_size, 0);
    oobb.assign(size_t(dev.page_num) * dev.oob_size, 0);
    dev.peb_buf = peb.data();
    dev.pattern_buf = pat.data();
    dev.oob_buf = oobb.data();
  }
  void TearDown() override {
    // The device is taken down before the board it was opened on.
    nandt_dev_destroy(&dev);
    nandt_mtd_release_dev_info(&dev);
    NandtBoard::TearDown();
  }
  // Writes a record of the given type to PEB p over the data in peb_buf.
  void put_record(int p, int type, uint32_t status, bool whole) {
    nandt_peb e{};
    // The record starts as all 0xFF, the state of erased flash, before the fields are filled in.
    memset(&e.rec, 0xFF, sizeof e.rec);
    e.pnum = p;
    nandt_fill_oob_info(&dev, &e, type, -1, -1, status);
    ASSERT_EQ(nandt_mtd_erase(&dev, p), 0);
    ASSERT_EQ(whole ? nandt_mtd_set_block_data_oob_info(&dev, &e.rec, p, dev.peb_buf)
                    : nandt_mtd_set_oob_info(&dev, &e.rec, p, dev.peb_buf), 0);
  }
};

TEST_F(NandtScan, ClassifiesEveryKindOfBlock) {
  make({16, 65536, 2048, 64});
  open_dev();
  factory_bad(1);
  fill_user(2, 5);
  // 3: a free record over filler; 4: a step PEB with damaged data; 5: a
  // half-written record; 6: a data record; 7: a record naming another PEB.
  memset(dev.peb_buf, 0xFF, dev.peb_size);
  // Filler goes into pages 1 and 2 only; the rest of the buffer stays 0xFF.
  memset(dev.peb_buf + 2048, 0xAD, 2 * 2048);
  put_record(3, NANDT_PEB_FREE, 3, false);
  memset(dev.peb_buf, 0x42, dev.peb_size);
  put_record(4, NANDT_PEB_STEP, 5, true);
  // One byte changes from 0x42 to 0 after the write, so the record remains intact but its data CRC
  // no longer fits.
  peb_data(4)[60000] = 0x00;
  put_record(6, NANDT_PEB_DATA, 4, true);
  memset(page_oob(5, 1), 0xFF, 64);
  memset(page_oob(5, 1) + 4, 0x00, 8);  // a few record bytes only
  put_record(7, NANDT_PEB_DATA, 4, true);
  // Move 7's record to 8: the PEB number then does not match.
  ASSERT_EQ(nandt_mtd_erase(&dev, 8), 0);
  // Data and OOB are both copied, so the record on PEB 8 is valid in itself and wrong only in
  // naming PEB 7.
  chip->fill(base(8), peb_data(7), 65536);
  for (int pg = 0; pg < 32; pg++) memcpy(page_oob(8, pg), page_oob(7, pg), 64);
  // Cleared so that the value of at least 4 expected at the end has to come from records the scan
  // reads, not from the writes above.
  dev.max_sqnum = 0;
  ASSERT_EQ(nandt_dev_scan_all(&dev, 0), 0);
  struct Case {
    int pnum;
    nandt_list_head *list;
  } const cases[] = {{0, &dev.free_list}, {1, &dev.bad_list},    {2, &dev.data_list},
                     {3, &dev.free_list}, {4, &dev.unknown_list}, {5, &dev.unknown_list},
                     {6, &dev.data_list}, {7, &dev.data_list},    {8, &dev.unknown_list}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pnum);
    EXPECT_NE(nandt_search_peb_list(&dev, c.list, c.pnum), nullptr);
  }
  nandt_peb *step = nandt_search_peb_list(&dev, &dev.unknown_list, 4);
  ASSERT_NE(step, nullptr);
  // The scan replaces the status 5 that was written with 12 and drops the sequence number to 0.
  EXPECT_EQ(step->rec.peb_status, 12u);
  EXPECT_EQ(step->rec.sqnum, 0u);
  nandt_peb *half = nandt_search_peb_list(&dev, &dev.unknown_list, 5);
  ASSERT_NE(half, nullptr);
  // A fragment of a record is treated as no record: its fields read as erased.
  EXPECT_EQ(half->rec.magic, 0xFFFFFFFFu);
  EXPECT_EQ(dev.result.beb_count, 1);
  EXPECT_EQ(dev.result.beb_reason[0], 1u);
  // The counters add up to the 16 PEBs of the chip, so none was dropped or counted twice.
  EXPECT_EQ(nandt_check_total_peb_count(&dev), 0);
  EXPECT_GE(dev.max_sqnum, 4);
}

}  // namespace
}  // namespace nandt_test
