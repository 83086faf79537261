// Power-cut campaign over aging updates: an appended result (the result
// list) and a rewritten item record (the segment area). For every mutating
// flash operation of a clean update, completed and torn, a process runs
// the update until the power fails there; a new process starts up over
// what the cut left (every few cut points that start-up is cut too, and
// another follows). After the last start-up both copies of the area are
// good and equal, and they hold the previous content or the new one,
// never neither and never a mix.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwtest/aging/aging_fixture.h"

namespace aging_test {
namespace {

#if defined(__aarch64__)
constexpr uint64_t kStride = 7;  // under an emulator
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kStride = 3;
#else
constexpr uint64_t kStride = 1;
#endif

enum class Update { ResultAdd, SegWrite };

aging_seg_rec item(u16 id, u16 status) {
  aging_seg_rec r;
  memset(&r, 0xFF, sizeof r);
  r.Id = id;
  r.TestStatus = status;
  r.TestTimes = 3;
  return r;
}

const std::vector<uint8_t> kValue(96, 0x3C);

class AgingCampaign : public AgingBoard, public ::testing::WithParamInterface<Update> {
 protected:
  std::string path;

  // One boot in a new process over the image; cut after `cut` mutating
  // operations (exit 42); fn runs after the configuration.
  template <class F>
  int boot_run(uint64_t cut, bool torn, F &&fn) {
    return in_child([&] {
      auto c = sim::MtdChip::attach(path);
      if (!c) return 10;
      if (cut) c->power_cut_after(cut, torn, 0, sim::CutAction::Exit, 42);
      Boot b(c, nullptr, "");
      if (b.config() != 0) return 11;
      return static_cast<int>(fn());
    });
  }
  static int update(Update u) {
    if (u == Update::ResultAdd) return aging_result_add_to_flash(1038, 32, kValue.data()) == 0 ? 0 : 12;
    aging_seg_rec r = item(2, 0x0001);
    return aging_seg_write(2, &r) == 0 ? 0 : 12;
  }

  // The area's content, or "" with a reason in *why when the two copies
  // are not both good and equal.
  std::vector<uint8_t> content(Update u, std::string *why) {
    const u32 main = u == Update::ResultAdd ? kRst + AGING_RESULT_LIST_OFFSET : kSeg;
    const u32 bak = u == Update::ResultAdd ? kRstBak + AGING_RESULT_LIST_OFFSET : kSegBak;
    const u32 size = u == Update::ResultAdd ? AGING_RESULT_LIST_SIZE : AGING_SEG_SIZE;
    bool (*valid)(const uint8_t *) = u == Update::ResultAdd ? list_valid : seg_valid;
    if (!valid(at(main))) *why = "main copy bad";
    else if (!valid(at(bak))) *why = "backup copy bad";
    else if (memcmp(at(main), at(bak), size) != 0) *why = "copies differ";
    if (!why->empty()) return {};
    if (u == Update::SegWrite) return std::vector<uint8_t>(at(main) + 64, at(main) + size);
    std::vector<uint8_t> out;
    for (auto &e : list_of(at(main))) {
      out.push_back(uint8_t(e.first));
      out.push_back(uint8_t(e.first >> 8));
      out.insert(out.end(), e.second.begin(), e.second.end());
    }
    return out;
  }
};

TEST_P(AgingCampaign, EveryCutKeepsOldOrNew) {
  const Update u = GetParam();
  path = chip->image_path();
  // The state before the update: a header, 700 items, three results.
  ASSERT_EQ(boot_run(0, false,
                     [] {
                       if (aging_seg_write_header() != 0) return 1;
                       // Items over most of the area, results over a third of theirs.
                       std::vector<aging_seg_rec> items;
                       for (u16 id = 1; id <= 700; id++) items.push_back(item(id, 0xFFFF));
                       if (aging_seg_area_write(64, items.data(), static_cast<u32>(items.size() * 64)) != 0) return 2;
                       for (u32 code : {780u, 781u})
                         if (aging_result_add_to_flash(code, 96, kValue.data()) != 0) return 3;
                       std::vector<uint8_t> big(20000, 0x77);
                       if (aging_result_add_to_flash(782, static_cast<u32>(big.size()), big.data()) != 0) return 4;
                       return 0;
                     }),
            0);
  const std::vector<uint8_t> image0(chip->data(), chip->data() + kChip);
  std::string why;
  const std::vector<uint8_t> before = content(u, &why);
  ASSERT_EQ(why, "");
  const uint64_t ops0 = chip->mutating_ops();
  ASSERT_EQ(boot_run(0, false, [u] { return update(u); }), 0);
  const uint64_t total = chip->mutating_ops() - ops0;
  const std::vector<uint8_t> after = content(u, &why);
  ASSERT_EQ(why, "");
  ASSERT_NE(before, after);
  ASSERT_GE(total, 4u);

  std::string failure;
  uint64_t tried = 0, olds = 0, news = 0;
  for (uint64_t n = 1; n <= total && failure.empty(); n += kStride) {
    for (bool torn : {false, true}) {
      memcpy(chip->data(), image0.data(), image0.size());
      chip->power_on();
      const std::string where = "cut after " + std::to_string(n) + (torn ? " (torn)" : "") + ": ";
      int st = boot_run(n, torn, [u] { return update(u); });
      if (st != 42) {
        failure = where + "update ended with " + std::to_string(st);
        break;
      }
      tried++;
      if (n % 5 == 2) {  // cut the start-up's repair as well
        chip->power_on();
        st = boot_run(1 + n % 11, !torn, [] { return 0; });
        if (st != 42 && st != 0) {
          failure = where + "cut start-up ended with " + std::to_string(st);
          break;
        }
      }
      chip->power_on();
      st = boot_run(0, false, [] { return aging_result_init(); });
      if (st != 0) {
        failure = where + "start-up ended with " + std::to_string(st);
        break;
      }
      why.clear();
      std::vector<uint8_t> now = content(u, &why);
      if (!why.empty()) {
        failure = where + why;
        break;
      }
      if (now == before) {
        olds++;
      } else if (now == after) {
        news++;
      } else {
        failure = where + "neither the old content nor the new";
        break;
      }
    }
  }
  EXPECT_EQ(failure, "");
  EXPECT_GT(olds, 0u);
  EXPECT_GT(news, 0u);
  printf("aging power-cut campaign: %llu mutating operations per update, %llu cut points, %llu kept old, %llu new\n",
         static_cast<unsigned long long>(total), static_cast<unsigned long long>(tried),
         static_cast<unsigned long long>(olds), static_cast<unsigned long long>(news));
}

INSTANTIATE_TEST_SUITE_P(Updates, AgingCampaign, ::testing::Values(Update::ResultAdd, Update::SegWrite),
                         [](const auto &i) { return i.param == Update::ResultAdd ? "ResultAdd" : "SegWrite"; });

}  // namespace
}  // namespace aging_test
