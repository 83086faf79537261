// One flash fault (a transient read error, an uncorrectable page, a failed
// erase or program) at a chosen moment of the NAND test process, alone or
// followed by a power cut: the user data is kept, the result is honest and
// no engine block is left behind. Each case sets its fault from the log
// line that announces the moment (the engine's info hook).
#include <stdarg.h>

#include <functional>

#include <gtest/gtest.h>

#include "hwtest/nandt/nandt_fixture.h"

namespace nandt_test {
namespace {

constexpr Geo kSmall{64, 65536, 4096, 128};
constexpr Geo kTight{32, 65536, 8192, 256};

// Actions run once when a log line containing all of the given texts is
// printed by the engine; a line fires the first waiting trigger it matches.
struct Trigger {
  std::vector<std::string> texts;
  std::function<void()> act;
  bool done = false;
};
std::vector<Trigger> &triggers() {
  static std::vector<Trigger> t;
  return t;
}
int trigger_hook(const char *fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (const char *log = getenv("NANDT_FAULT_LOG")) {  // a file to trace the engine into
    if (FILE *f = fopen(log, "a")) {
      fputs(line, f);
      fclose(f);
    }
  }
  for (Trigger &t : triggers()) {
    if (t.done) continue;
    bool all = true;
    for (const std::string &s : t.texts) all = all && strstr(line, s.c_str()) != nullptr;
    if (!all) continue;
    t.done = true;
    t.act();
    break;  // one trigger per line: the next one waits for the next line
  }
  return 0;
}

class NandtFault : public NandtBoard {
 protected:
  Snapshot start;
  std::vector<uint32_t> user, bad;
  std::string name;
  int cases = 0;

  void SetUp() override {
    NandtBoard::SetUp();
    triggers().clear();
    nandt_log_func_register(trigger_hook, trigger_hook, nullptr);
  }
  void TearDown() override {
    triggers().clear();
    NandtBoard::TearDown();
  }
  void on(std::vector<std::string> texts, std::function<void()> act) {
    triggers().push_back({std::move(texts), std::move(act), false});
  }
  // A fresh chip for each case, its partition under a name of its own.
  void populate(Geo g = kSmall, std::vector<uint32_t> bads = {5, 40}, std::vector<uint32_t> users = {}) {
    char n[16];
    snprintf(n, sizeof n, "nf%03d", ++cases);
    name = n;
    part = name.c_str();
    triggers().clear();
    user.clear();
    make(g);
    bad = bads;
    for (uint32_t b : bad) factory_bad(b);
    if (users.empty()) users = {0, 1, 2, 9, 10, 17, 20, 30, 31, 50, 63};
    for (uint32_t p : users) {
      if (p >= g.pebs) continue;
      fill_user(p, p + 1, p == 20 ? 1 : 0);
      user.push_back(p);
    }
    start = Snapshot::of(*chip);
  }
  void snap() { start = Snapshot::of(*chip); }
  const uint8_t *orig(uint32_t p) const { return start.data.data() + base(p); }
  std::string pass(int s) { return "test_status=" + std::to_string(s) + ")"; }

  // Everything as it was at the start (data, OOB, bad blocks), apart from
  // the blocks listed in now_bad, which may have gone bad, their data then
  // in exactly one other block.
  std::string differs(std::vector<uint32_t> now_bad = {}) {
    for (uint32_t p = 0; p < geo.pebs; p++) {
      bool was_bad = std::find(bad.begin(), bad.end(), p) != bad.end();
      bool nb = !was_bad && chip->is_bad(p + 2) && std::find(now_bad.begin(), now_bad.end(), p) != now_bad.end();
      if (chip->is_bad(p + 2) != (was_bad || nb)) return "bad state of PEB " + std::to_string(p);
      if (was_bad) continue;
      if (nb) {
        if (std::find(user.begin(), user.end(), p) == user.end()) continue;
        int copies = 0;
        for (uint32_t q = 0; q < geo.pebs; q++)
          if (!chip->is_bad(q + 2) && memcmp(peb_data(q), orig(p), geo.peb_size) == 0) copies++;
        if (copies != 1) return std::to_string(copies) + " copies of PEB " + std::to_string(p);
        continue;
      }
      bool is_copy = false;
      for (uint32_t b : now_bad)
        if (chip->is_bad(b + 2) && memcmp(peb_data(p), orig(b), geo.peb_size) == 0 &&
            std::find(user.begin(), user.end(), b) != user.end())
          is_copy = true;
      if (is_copy) continue;
      if (memcmp(peb_data(p), orig(p), geo.peb_size) != 0) return "data of PEB " + std::to_string(p);
      uint64_t o = base(p) / geo.page * geo.oob;
      if (memcmp(page_oob(p, 0), start.oob.data() + o, geo.peb_size / geo.page * geo.oob) != 0)
        return "OOB of PEB " + std::to_string(p);
    }
    return "";
  }
  // Each user PEB holds its data, or a valid parked record in another PEB
  // names it and that PEB holds the data, or it is bad and a copy exists.
  std::string data_lost() {
    for (uint32_t x : user) {
      if (memcmp(peb_data(x), orig(x), geo.peb_size) == 0) continue;
      bool found = false;
      for (uint32_t b = 0; b < geo.pebs && !found; b++) {
        if (b == x || memcmp(peb_data(b), orig(x), geo.peb_size) != 0) continue;
        nandt_oob_info r = record_of(b);
        if (record_valid(r) && r.peb_type == NANDT_PEB_BACKUP && (r.peb_status & 0xFF) == NANDT_BACKUP_HOLD &&
            r.backup_pnum == static_cast<int>(x))
          found = true;
        if (chip->is_bad(x + 2)) found = true;
      }
      if (!found) return "data of PEB " + std::to_string(x) + " lost";
    }
    return "";
  }
  int run_once(const nandt_config &c, nandt_result *res = nullptr) {
    nandt_result r;
    return run(c, res ? res : &r);
  }
  // After a cut: power back, faults gone, the test run to its end.
  int resume(const nandt_config &c, nandt_result *res = nullptr) {
    triggers().clear();
    chip->power_on();
    return run_once(c, res);
  }
};

// 1. Data only in the record pages (page 0 blank) is user data.
TEST_F(NandtFault, DataOnlyInTheRecordPagesIsUserData) {
  populate();
  std::vector<uint8_t> page(geo.page);
  for (size_t i = 0; i < page.size(); i++) page[i] = uint8_t(i * 7 + 3);
  for (uint32_t p : {12u, 33u}) {
    chip->fill(base(p) + geo.page, page.data(), page.size());
    user.push_back(p);
  }
  // A block whose data looks like the engine's filler is user data too.
  std::vector<uint8_t> ad(geo.page, 0xAD);
  chip->fill(base(44) + geo.page, ad.data(), ad.size());
  user.push_back(44);
  snap();
  for (uint32_t cb : {0u, 2u}) {
    SCOPED_TRACE(cb);
    cfg.check_block = cb;
    nandt_result res;
    ASSERT_EQ(run_once(cfg, &res), 0);
    EXPECT_EQ(res.beb_count, 2);
    EXPECT_EQ(differs(), "");
  }
}

// 2. A failed read of X while it is parked never sends X to bad.
TEST_F(NandtFault, ParkReadFailureKeepsTheBlock) {
  struct Case {
    int pass;
    bool uncorrectable;
  } const cases[] = {{4, false}, {4, true}, {6, false}, {6, true}, {8, false}, {8, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pass) + (c.uncorrectable ? " ECC" : " EIO"));
    populate();
    cfg.check_block = c.pass == 4 ? 2 : 0;
    on({"Begin to test data list", pass(c.pass)}, [this, c] {
      if (c.uncorrectable)
        chip->bitflips(base(9) + 2 * geo.page, 4, true, 1);
      else
        chip->fail(sim::MtdOp::Read, base(9) + 2 * geo.page, 1, EIO);
    });
    nandt_result res;
    ASSERT_EQ(run_once(cfg, &res), 0);
    EXPECT_EQ(res.beb_count, 2);
    EXPECT_EQ(differs(), "");
  }
}

// 3. A failed read of the backup PEB during the data test's copy-back
// keeps X and the parked copy; a lasting failure ends the run with an
// error and a later run puts the data back.
TEST_F(NandtFault, BackupReadFailureInTheDataTestKeepsTheCopy) {
  for (int count : {1, 8}) {
    SCOPED_TRACE(count);
    populate();
    // The ring is made of the first free PEBs after the two step PEBs.
    on({"Begin to test data list", pass(6)}, [this, count] {
      for (uint32_t b = 0; b < geo.pebs; b++) {
        nandt_oob_info r = record_of(b);
        if (record_valid(r) && r.peb_type == NANDT_PEB_BACKUP) chip->fail(sim::MtdOp::Read, base(b), count, EIO);
      }
    });
    nandt_result res;
    int r = run_once(cfg, &res);
    if (count == 1) {
      EXPECT_EQ(r, 0);
    } else {
      EXPECT_NE(r, 0);
      EXPECT_EQ(data_lost(), "");
      triggers().clear();
      // The faults left are used up by the next reads.
      for (int i = 0; i < 12 && r != 0; i++) r = run_once(cfg, &res);
      EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(res.beb_count, 2);
    EXPECT_EQ(differs(), "");
  }
}

// 4. A transient read error during a cross check is no damage.
TEST_F(NandtFault, CrossCheckReadErrorIsNotDamage) {
  for (bool ecc : {false, true}) {
    SCOPED_TRACE(ecc);
    populate();
    cfg.check_block = 3;
    on({"Begin to check all peb when test pnum 9"}, [this, ecc] {
      if (ecc)
        chip->bitflips(base(17) + 3 * geo.page, 4, true, 1);
      else
        chip->fail(sim::MtdOp::Read, base(17) + 3 * geo.page, 1, EIO);
    });
    nandt_result res;
    ASSERT_EQ(run_once(cfg, &res), 0);
    EXPECT_EQ(res.beb_count, 2);
    EXPECT_EQ(differs(), "");
  }
}

// 5. The rescue copy made in the clear pass survives a cut at any point
// after it was written.
TEST_F(NandtFault, RescueCopyOfTheClearPassSurvivesACut) {
  for (uint64_t k = 1; k <= 14; k++) {
    SCOPED_TRACE(k);
    populate();
    // X = 9 fails its write-back in the clear pass.
    on({"Begin to test data list", pass(8)},
       [this] { chip->fail(sim::MtdOp::Program, base(9) + 3 * geo.page, 1, EIO); });
    on({"Rescue data pnum 9 use new pnum"}, [this, k] { chip->power_cut_after(k); });
    nandt_result res;
    int r = run_once(cfg, &res);
    if (chip->powered()) {
      EXPECT_EQ(r, 0);
    } else {
      EXPECT_NE(r, 0);
      EXPECT_EQ(data_lost(), "");
      ASSERT_EQ(resume(cfg, &res), 0);
    }
    EXPECT_EQ(res.beb_count, chip->is_bad(9 + 2) ? 3 : 2);
    EXPECT_EQ(differs({9}), "");
  }
}

// 6. A full bad-block table (32 PEBs: the limit is 1, the two factory bad
// blocks fill it) does not stop the restore of parked data. PEB 10 fails
// its march test; the run ends as it cannot record it, at once or after a
// cut while its data is rescued. Every later run restores and keeps the
// data, tells of the full table, and a recover-and-clear run leaves the
// partition clean.
TEST_F(NandtFault, FullBadBlockTableDoesNotStopTheRestore) {
  for (uint64_t k : {0u, 1u, 2u, 3u, 5u, 8u}) {
    SCOPED_TRACE(k);
    populate(kTight, {3, 17}, {0, 5, 10, 15, 20, 25, 30});
    on({"Begin to test data list", pass(6)},
       [this] { chip->fail(sim::MtdOp::Program, base(10) + 5 * geo.page, 1, EIO); });
    if (k) on({"Rescue data pnum 10 use new pnum"}, [this, k] { chip->power_cut_after(k, true); });
    nandt_result res;
    EXPECT_NE(run_once(cfg, &res), 0);
    EXPECT_EQ(data_lost(), "");
    triggers().clear();
    chip->power_on();
    EXPECT_EQ(run_once(cfg, &res), -1);
    EXPECT_EQ(data_lost(), "");
    nandt_config clear = cfg;
    clear.flags = NANDT_FLAG_RECOVER_CLEAR;
    EXPECT_EQ(run_once(clear, &res), -1);
    EXPECT_EQ(differs({10}), "");
    EXPECT_TRUE(chip->is_bad(10 + 2));
  }
}

// 7. A backup PEB whose record survived a torn erase over old data: the
// record is valid, its data CRC is not. The ring takes the block back
// rewritten, and the next cross check does not find it damaged. The state
// is made after a cut in the free test pass: the ring PEB with the lowest
// sequence number (not the one the pass resumes with) gets the first bytes
// of another content under its record.
TEST_F(NandtFault, TornBackupEraseIsRewrittenNotMarkedBad) {
  for (uint32_t cb : {2u, 3u}) {
    for (uint64_t k : {30u, 70u}) {
      SCOPED_TRACE(std::to_string(cb) + "/" + std::to_string(k));
      populate(kTight, {3, 17}, {0, 5, 10, 15, 20, 25, 30});
      cfg.check_block = cb;
      on({"Begin to test free list", pass(5)}, [this, k] { chip->power_cut_after(k); });
      nandt_result res;
      EXPECT_NE(run_once(cfg, &res), 0);
      ASSERT_FALSE(chip->powered());
      int low = -1;
      uint32_t low_sq = 0;
      for (uint32_t b = 0; b < geo.pebs; b++) {
        nandt_oob_info r = record_of(b);
        if (record_valid(r) && r.peb_type == NANDT_PEB_BACKUP && (low < 0 || r.sqnum < low_sq)) {
          low = static_cast<int>(b);
          low_sq = r.sqnum;
        }
      }
      ASSERT_GE(low, 0);
      memset(peb_data(static_cast<uint32_t>(low)), 0x00, 64);
      EXPECT_EQ(data_lost(), "");
      EXPECT_EQ(resume(cfg, &res), 0);
      EXPECT_EQ(res.beb_count, 2);
      EXPECT_EQ(differs(), "");
    }
  }
}

// 8. A record placement needing more than 8 record pages is refused
// before any write.
TEST_F(NandtFault, RecordOfMoreThanEightPagesIsRefused) {
  populate();
  cfg.oob_avail_step_size = 1;
  cfg.oob_avail_steps = 4;  // 4 bytes a page: 11 record pages
  uint64_t ops = chip->mutating_ops();
  nandt_result res;
  EXPECT_EQ(run_once(cfg, &res), -22);
  EXPECT_EQ(chip->mutating_ops(), ops);
  EXPECT_EQ(differs(), "");
}

// 9. After a backup PEB fails in a free-list pass, the same free PEB is
// handled again with the next ring entry (its free record is not left
// behind). The fault hits the fourth ring PEB, met in the middle of the
// pass.
TEST_F(NandtFault, BackupFailureInAFreePassHandlesTheBlockAgain) {
  for (sim::MtdOp op : {sim::MtdOp::Erase, sim::MtdOp::Program}) {
    SCOPED_TRACE(int(op));
    populate();
    on({"Begin to test free list", pass(7)}, [this, op] {
      int seen = 0;
      for (uint32_t b = 0; b < geo.pebs; b++) {
        nandt_oob_info r = record_of(b);
        if (record_valid(r) && r.peb_type == NANDT_PEB_BACKUP && ++seen == 4) chip->fail(op, base(b), 1, EIO);
      }
    });
    nandt_result res;
    ASSERT_EQ(run_once(cfg, &res), 0);
    ASSERT_EQ(res.beb_count, 3);
    uint32_t nb = res.beb_id[2];
    EXPECT_EQ(differs({nb}), "");
  }
}

// 10. A free PEB failing its march test leaves no parked record that a
// resume would take for user data. PEB 62 is among the last free PEBs
// tested, so the ring does not come round to its backup PEB again before
// the data test starts.
TEST_F(NandtFault, FailedFreeBlockLeavesNoStaleParkedRecord) {
  for (uint64_t k : {1u, 2u, 3u, 5u, 8u, 13u}) {
    SCOPED_TRACE(k);
    populate();
    on({"Begin to test free list", pass(5)},
       [this] { chip->fail(sim::MtdOp::Program, base(62) + 5 * geo.page, 1, EIO); });
    on({"Begin to test data list", pass(6)}, [this, k] { chip->power_cut_after(k); });
    nandt_result res;
    EXPECT_NE(run_once(cfg, &res), 0);
    ASSERT_FALSE(chip->powered());
    ASSERT_EQ(resume(cfg, &res), 0);
    ASSERT_EQ(res.beb_count, 3);
    EXPECT_EQ(res.beb_id[2], 62u);
    EXPECT_EQ(differs({62}), "");
  }
}

// 11. Too few free PEBs, or too few PEBs, stop the run before any write.
TEST_F(NandtFault, TooFewBlocksStopBeforeAnyWrite) {
  struct Case {
    uint32_t pebs;
    std::vector<uint32_t> bad;
  } const cases[] = {
      {8, {}},
      {9, {1}},
      {32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
            28, 29}},
      {32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pebs * 100 + c.bad.size());
    populate({c.pebs, 65536, 8192, 256}, c.bad, {24, 28, 31, 4});
    uint64_t ops = chip->mutating_ops();
    nandt_result res;
    EXPECT_NE(run_once(cfg, &res), 0);
    EXPECT_EQ(chip->mutating_ops(), ops);
    EXPECT_EQ(differs(), "");
  }
}

// 13. A ring rebuilt from nothing in the middle of a pass (its only PEB
// went bad) keeps the test status: a cut later in the pass still finds
// the parked copy of the current X. 10 PEBs give a ring of one.
TEST_F(NandtFault, RingRebuiltInAPassKeepsTheStatus) {
  for (uint64_t k : {20u, 30u, 40u}) {
    SCOPED_TRACE(k);
    populate({10, 65536, 8192, 256}, {}, {1, 4, 7});
    on({"Begin to test data list", pass(6)}, [this] { chip->fail(sim::MtdOp::Erase, UINT64_MAX, 1, EIO); });
    on({"Build backup list done"}, [] {});  // the first build, before the pass
    on({"Build backup list done"}, [this, k] { chip->power_cut_after(k); });
    nandt_result res;
    EXPECT_NE(run_once(cfg, &res), 0);
    ASSERT_FALSE(chip->powered());
    EXPECT_EQ(data_lost(), "");
    ASSERT_EQ(resume(cfg, &res), 0);
    EXPECT_EQ(res.beb_count, 1);
    EXPECT_EQ(differs({3}), "");
  }
}

}  // namespace
}  // namespace nandt_test
