// Power-cut campaign of the NAND test process: a clean run is counted, then
// for every N from 1 to its number of mutating operations a child process
// runs the test until the power fails after the Nth operation (completed or
// torn), and a new process attaches to what the cut left ("reboot") and
// runs the test again until it ends. After every cut each user data PEB
// still holds its data, or a backup PEB with a valid parked record naming
// it does, or it is bad and another PEB holds it; at the end the partition
// is byte-identical to its starting content.
//
// CI runs a small geometry (NANDT_CAMPAIGN_PEBS, default 32 PEBs of 64 KiB in
// 8 KiB pages) with every N (every 4th under the sanitizers, every 8th in
// the AArch64 build, which runs under an emulator). A larger one, for example
//   NANDT_CAMPAIGN_PEBS=128 NANDT_CAMPAIGN_PAGES=32 NANDT_CAMPAIGN_PAGE=2048
//     ./test_hwtest --gtest_filter='*NandtCampaign*'
// runs by hand; NANDT_CAMPAIGN_STRIDE=k tries every k-th cut point only.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "hwtest/nandt/nandt_fixture.h"

namespace nandt_test {
namespace {

uint32_t env_u32(const char *name, uint32_t dflt) {
  const char *v = getenv(name);
  return v && *v ? static_cast<uint32_t>(strtoul(v, nullptr, 0)) : dflt;
}

// Cut points are shared out over several test cases (the k-th tried goes to
// shard k mod kShards), so
// that CTest runs them side by side.
constexpr uint32_t kShards = 6;

#if defined(__aarch64__)
constexpr uint32_t kDefaultStride = 8;  // AArch64 builds are tested under an emulator
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kDefaultStride = 4;
#else
constexpr uint32_t kDefaultStride = 1;
#endif

class NandtCampaign : public NandtBoard, public ::testing::WithParamInterface<uint32_t> {
 protected:
  Snapshot start;
  std::vector<uint32_t> user;  // PEBs holding user data at the start
  std::vector<uint32_t> bad;

  void populate() {
    uint32_t pebs = env_u32("NANDT_CAMPAIGN_PEBS", 32);
    uint32_t pages = env_u32("NANDT_CAMPAIGN_PAGES", 8);
    uint32_t page = env_u32("NANDT_CAMPAIGN_PAGE", 8192);
    make({pebs, pages * page, page, page >= 8192 ? 256u : 128u});
    bad = {3, pebs / 2 + 1};
    for (uint32_t b : bad) factory_bad(b);
    for (uint32_t p = 0; p < pebs; p += 5) {
      if (p == bad[0] || p == bad[1]) continue;
      fill_user(p, p + 11, p % 10 == 5 ? 1 : 0);
      user.push_back(p);
    }
    start = Snapshot::of(*chip);
  }

  // The process in a fresh process attached to the image; exit 0 when the
  // test ended with the expected result.
  int reboot_and_finish(uint64_t cut_after = 0) {
    const std::string path = chip->image_path();
    return in_child([&] {
      auto again = sim::MtdChip::attach(path);
      if (!again) return 10;
      sim::Board b;
      sim::Mtd m{b};
      m.add(again);
      if (cut_after) again->power_cut_after(cut_after, false, 0, sim::CutAction::Exit, 43);
      if (getenv("NANDT_CAMPAIGN_LOG")) nandt_log_func_register(nullptr, nullptr, nullptr);
      nandt_result res;
      int r = -1;
      for (int i = 0; i < 3 && r != 0; i++) r = nandt_mtd_dev_process(part, &cfg, &res);
      if (r != 0) return 11;
      if (res.beb_count != 2 || res.beb_id[0] != bad[0] || res.beb_id[1] != bad[1]) return 12;
      return 0;
    });
  }

  int cut_run(uint64_t n, bool torn) {
    return in_child([&] {
      sim::Board b;
      sim::Mtd m{b};
      m.add(chip);
      chip->power_cut_after(n, torn, 0, sim::CutAction::Exit, 42);
      nandt_log_func_register(quiet_hook, quiet_hook, nullptr);
      nandt_result res;
      return nandt_mtd_dev_process(part, &cfg, &res) == 0 ? 0 : 1;
    });
  }

  const uint8_t *orig(uint32_t p) const { return start.data.data() + base(p); }

  // Where the data of every user PEB is right now; empty when all is kept.
  std::string data_lost() {
    for (uint32_t x : user) {
      if (memcmp(peb_data(x), orig(x), geo.peb_size) == 0) continue;
      bool found = false;
      for (uint32_t b = 0; b < geo.pebs && !found; b++) {
        nandt_oob_info r = record_of(b);
        if (record_valid(r) && r.peb_type == NANDT_PEB_BACKUP && (r.peb_status & 0xFF) == NANDT_BACKUP_HOLD &&
            r.backup_pnum == static_cast<int>(x) && memcmp(peb_data(b), orig(x), geo.peb_size) == 0)
          found = true;
        if (!found && chip->is_bad(x + 2) && b != x && memcmp(peb_data(b), orig(x), geo.peb_size) == 0) found = true;
      }
      if (!found) return "data of PEB " + std::to_string(x) + " lost";
    }
    return "";
  }

  std::string differs_from_start() {
    for (uint32_t p = 0; p < geo.pebs; p++) {
      bool was_bad = p == bad[0] || p == bad[1];
      if (chip->is_bad(p + 2) != was_bad) return "bad state of PEB " + std::to_string(p);
      if (memcmp(peb_data(p), orig(p), geo.peb_size) != 0) return "data of PEB " + std::to_string(p);
      uint64_t o = base(p) / geo.page * geo.oob;
      if (memcmp(page_oob(p, 0), start.oob.data() + o, geo.peb_size / geo.page * geo.oob) != 0)
        return "OOB of PEB " + std::to_string(p);
    }
    return "";
  }
};

TEST_P(NandtCampaign, EveryCutPointKeepsTheUserData) {
  const uint32_t shard = GetParam();
  populate();
  cfg.flags = NANDT_FLAG_TEST | NANDT_FLAG_MARCH_DIAGONAL;
  cfg.check_block = 0;
  // The clean run gives the number of mutating operations.
  uint64_t before = chip->mutating_ops();
  ASSERT_EQ(cut_run(0, false), 0);
  const uint64_t total = chip->mutating_ops() - before;
  ASSERT_EQ(differs_from_start(), "");
  ASSERT_GT(total, 100u);
  const uint32_t stride = std::max<uint32_t>(1, env_u32("NANDT_CAMPAIGN_STRIDE", kDefaultStride));
  uint64_t tried = 0;
  std::string failure;
  const uint64_t from = env_u32("NANDT_CAMPAIGN_FROM", 1);
  for (uint64_t k = 0, n = from; n <= total && failure.empty(); k++, n = from + k * stride) {
    if (k % kShards != shard) continue;
    for (bool torn : {false, true}) {
      start.put(*chip);
      chip->power_on();
      int st = cut_run(n, torn);
      std::string where = "cut after " + std::to_string(n) + (torn ? " (torn)" : "") + ": ";
      if (st != 42) {
        failure = where + "child ended with " + std::to_string(st);
        break;
      }
      tried++;
      std::string lost = data_lost();
      if (!lost.empty()) {
        failure = where + lost;
        break;
      }
      // Every seventh cut point also cuts the resume itself, then resumes again.
      if (n % 7 == 3) {
        int st2 = reboot_and_finish(1 + (n * 13) % 97);
        if (st2 != 43 && st2 != 0) {
          failure = where + "cut resume ended with " + std::to_string(st2);
          break;
        }
        if (!(lost = data_lost()).empty()) {
          failure = where + "after the cut resume, " + lost;
          break;
        }
      }
      int fin = reboot_and_finish();
      if (fin != 0) {
        failure = where + "resume ended with " + std::to_string(fin);
        break;
      }
      std::string diff = differs_from_start();
      if (!diff.empty()) {
        failure = where + "at the end " + diff;
        break;
      }
    }
  }
  EXPECT_EQ(failure, "");
  RecordProperty("cut_points", std::to_string(tried));
  printf("power-cut campaign: %llu mutating operations per clean run, %llu cut points tried\n",
         static_cast<unsigned long long>(total), static_cast<unsigned long long>(tried));
}

INSTANTIATE_TEST_SUITE_P(Shards, NandtCampaign, ::testing::Range(0u, kShards));

}  // namespace
}  // namespace nandt_test
