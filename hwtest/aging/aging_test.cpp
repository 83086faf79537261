// Aging framework: item records from TLV lists, the segment area and its
// repair, SRAM flags, the process across reboots (each boot a new process
// over the flash image and the SRAM file), the handlers, results, the
// result/detail area and the MTD lookups.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/flashtest.h"
#include "hwtest/aging/aging_fixture.h"

namespace aging_test {
namespace {

// Builds a TLV value from words, low byte first, so {0, 3} becomes the bytes 00 00 03 00.
std::vector<uint8_t> value16(std::initializer_list<u16> words) {
  std::vector<uint8_t> v;
  for (u16 w : words) {
    v.push_back(uint8_t(w));
    v.push_back(uint8_t(w >> 8));
  }
  return v;
}

// The caller owns the returned handle and must release it with aging_tlv_handle_delete.
aging_tlv_handle *tlv_of(const std::vector<std::pair<u16, std::vector<uint8_t>>> &recs) {
  aging_tlv_handle *h = aging_tlv_handle_new();
  for (auto &r : recs) EXPECT_EQ(aging_tlv_append(h, r.first, r.second.data(), static_cast<u16>(r.second.size())), 0u);
  return h;
}

aging_seg_rec find(u32 id) {
  aging_seg_rec r;
  // The 0xFF fill gives a failed lookup a fixed content to compare. EXPECT is used because ASSERT
  // can't return from a function with a result.
  memset(&r, 0xFF, sizeof r);
  u32 index = 0;
  EXPECT_EQ(aging_seg_find(&r, id, &index), 0u) << "item " << id;
  return r;
}

// No boot or config happens here, so the calls must be refused by their own configuration check.
// The last line shows that a null configuration is a parameter error instead.
TEST_F(AgingBoard, NotConfigured) {
  aging_seg_rec r{};
  EXPECT_EQ(aging_seg_read(1, &r), AGING_ERR_NOT_CONFIG);
  EXPECT_EQ(aging_seg_write_header(), AGING_ERR_NOT_CONFIG);
  EXPECT_EQ(aging_process_entry(), AGING_ERR_NOT_CONFIG);
  EXPECT_EQ(aging_config_mem_seg_area_size(64), AGING_ERR_NOT_CONFIG);
  EXPECT_EQ(aging_result_add_to_flash(780, 0, nullptr), AGING_ERR_NOT_CONFIG);
  EXPECT_EQ(aging_config(nullptr), AGING_ERR_PARAM);
}

TEST_F(AgingBoard, TlvListBecomesItemRecordsAndSramCopy) {
  auto b = boot();
  ASSERT_EQ(b->config(), 0u);
  // Several TLV types feed one item: 1 and 2 go to item 1, 11 and 13 to item 2, 12 to item 3 and
  // 16 to item 8. Type 99 belongs to no item checked here and must not make the configuration
  // fail.
  aging_tlv_handle *h = tlv_of({{1, value16({0, 3})},
                                {2, value16({0, 2, 1})},   // times 2: stays 3
                                {11, value16({0, 0, 4})},
                                {13, value16({0, 0, 1})},  // its own bit
                                {12, {0, 0, 2, 0, 0x03, 0, 0, 0}},
                                {16, {0x10, 0, 0, 0, 0x00, 0x01, 0, 0x88, 0, 0, 0, 0}},
                                {99, value16({1, 1})}});
  ASSERT_EQ(aging_seg_config(h), 0u);
  aging_tlv_handle_delete(&h);
  EXPECT_EQ(h, nullptr);
  aging_seg_rec r1 = find(1);
  // Types 1 and 2 each add a mask bit, giving 0x03, and the larger of the times 3 and 2 is kept.
  EXPECT_EQ(r1.mask, 0x03);
  EXPECT_EQ(r1.TestTimes, 3);
  // A newly defined item starts with all status bits set, which means pending and not yet passed.
  EXPECT_EQ(r1.TestStatus, 0xFFFF);
  aging_seg_rec r2 = find(2);
  EXPECT_EQ(r2.mask, 0x0C);
  EXPECT_EQ(r2.TestTimes, 4);
  aging_seg_rec r3 = find(3);
  EXPECT_EQ(r3.TestTimes, 2);
  // The NOR mask sits at byte 48 of the record. It comes from the last four value bytes of type
  // 12, 03 00 00 00.
  EXPECT_EQ(rd32(reinterpret_cast<uint8_t *>(&r3) + 48), 3u);
  aging_seg_rec r8 = find(8);
  // A frequency entry starts at byte 12 with a marker word, followed by the value at 16 and the
  // address at 20. The value bytes 10 00 00 00 therefore read back as 0x10.
  EXPECT_EQ(rd32(reinterpret_cast<uint8_t *>(&r8) + 12), 0x5BB555BBu);
  EXPECT_EQ(rd32(reinterpret_cast<uint8_t *>(&r8) + 16), 0x10u);
  // A larger times raises the stored one.
  h = tlv_of({{2, value16({0, 5})}});
  ASSERT_EQ(aging_seg_config(h), 0u);
  aging_tlv_handle_delete(&h);
  // Type 2 shares item 1 with type 1, so its 5 replaces the stored 3.
  EXPECT_EQ(find(1).TestTimes, 5);
  EXPECT_EQ(aging_flash_flag_is_valid(), 1u);
  // Both copies good and equal; the memory items in SRAM; the flag set.
  EXPECT_TRUE(seg_valid(at(kSeg)));
  EXPECT_EQ(memcmp(at(kSeg), at(kSegBak), AGING_SEG_SIZE), 0);
  uint8_t *sram = b->sram_mem();
  // The SRAM copy keeps 64-byte records from offset 2048 on, here items 1 and 2 first, and its
  // magic at 4032.
  EXPECT_EQ(rd32(sram + 4032), AGING_SEG_MAGIC);
  EXPECT_EQ(sram[2048], 1);
  EXPECT_EQ(sram[2048 + 64], 2);
  EXPECT_EQ(rd32(sram + 604 * 4), 0x11111111u);
  // The frequency entry (address 0x88000100 - 0 SRAM base... relative 0x100
  // only with a CPU resource; without one the address lies outside).
  EXPECT_EQ(aging_clear_mem_flag(), 0u);
  EXPECT_EQ(rd32(sram + 4032), 0u);
}

// Index 0 is the header, so records run from 1 to 1023. The last one starts at 1023 * 64 = 0xFFC0,
// where 64 bytes still fit and 65 don't.
TEST_F(AgingBoard, RecordIndexZeroAndPastTheEndAreRefused) {
  auto b = boot();
  ASSERT_EQ(b->config(), 0u);
  ASSERT_EQ(aging_seg_write_header(), 0u);
  aging_seg_rec r;
  memset(&r, 0x11, sizeof r);
  EXPECT_EQ(aging_seg_write(0, &r), AGING_ERR_PARAM);
  EXPECT_EQ(aging_seg_write(1024, &r), AGING_ERR_PARAM);
  EXPECT_EQ(aging_seg_read(0, &r), AGING_ERR_PARAM);
  EXPECT_EQ(aging_seg_write(1, nullptr), AGING_ERR_PARAM);
  EXPECT_EQ(aging_seg_area_write(0xFFC0, &r, 65), AGING_ERR_PARAM);
  // The refused writes above must not have touched the header or either copy.
  EXPECT_EQ(aging_flash_flag_is_valid(), 1u);
  EXPECT_TRUE(seg_valid(at(kSeg)));
  EXPECT_EQ(aging_seg_write(1023, &r), 0u);
  EXPECT_EQ(memcmp(at(kSeg + 1023 * 64), &r, 64), 0);
  EXPECT_EQ(memcmp(at(kSeg), at(kSegBak), AGING_SEG_SIZE), 0);
  u32 index = 0;
  aging_seg_rec f;
  EXPECT_EQ(aging_seg_find(&f, 7, &index), AGING_ERR_NOT_FOUND);
  // Even when the item is missing, find reports an index. It is 1 here, as record 1 is still
  // unwritten although 1023 is in use.
  EXPECT_EQ(index, 1u);
}

// Start-up repair of the segment areas: both good and equal afterwards.
struct RepairCase {
  const char *name;
  int main_state, bak_state;  // 0 good old, 1 good new, 2 bad
  int want;                   // which image both hold: 0 old, 1 new, -1 untouched
};

// The parameter supplies the state of both copies; the boards and flash helpers come from
// AgingBoard.
class AgingRepair : public AgingBoard, public ::testing::WithParamInterface<RepairCase> {};

// Takes two real images from one session, the later with record 1 written, then places them in the
// main and backup areas as the case asks and lets a new start settle them.
TEST_P(AgingRepair, SettlesBothCopies) {
  const RepairCase &c = GetParam();
  std::vector<uint8_t> oldimg, newimg;
  {
    auto b = boot();
    ASSERT_EQ(b->config(), 0u);
    ASSERT_EQ(aging_seg_write_header(), 0u);
    // The old image must be saved before record 1 is written, since both are read from the same
    // flash area.
    oldimg.assign(at(kSeg), at(kSeg) + AGING_SEG_SIZE);
    aging_seg_rec r;
    memset(&r, 0x22, sizeof r);
    ASSERT_EQ(aging_seg_write(1, &r), 0u);
    newimg.assign(at(kSeg), at(kSeg) + AGING_SEG_SIZE);
  }
  auto place = [&](u32 off, int state) {
    std::vector<uint8_t> img = state == 0 ? oldimg : newimg;
    // Byte 100 lies in record 1, which spans bytes 64 to 127. One flipped bit leaves the header
    // intact but breaks the validity of the image.
    if (state == 2) img[100] ^= 1;
    chip->fill(off, img.data(), img.size());
  };
  place(kSeg, c.main_state);
  place(kSegBak, c.bak_state);
  auto b = boot();
  ASSERT_EQ(b->config(), 0u);
  // With both copies bad there is nothing to restore from, so the test asks just that the main
  // copy hasn't been turned into a valid one.
  if (c.want < 0) {
    EXPECT_FALSE(seg_valid(at(kSeg)));
    return;
  }
  const std::vector<uint8_t> &want = c.want == 0 ? oldimg : newimg;
  EXPECT_EQ(memcmp(at(kSeg), want.data(), AGING_SEG_SIZE), 0);
  EXPECT_EQ(memcmp(at(kSegBak), want.data(), AGING_SEG_SIZE), 0);
}

// In main_bad the damaged main copy derives from the newer image, yet the older good backup must
// win. Validity is thus tested before age.
INSTANTIATE_TEST_SUITE_P(States, AgingRepair,
                         ::testing::Values(RepairCase{"main_bad", 2, 0, 0}, RepairCase{"bak_bad", 1, 2, 1},
                                           RepairCase{"main_newer", 1, 0, 1}, RepairCase{"bak_newer", 0, 1, 1},
                                           RepairCase{"equal", 1, 1, 1}, RepairCase{"both_bad", 2, 2, -1}),
                         [](const auto &i) { return std::string(i.param.name); });

// Handlers of the reboot test.
u32 nor_handler(aging_seg_rec *rec) { return aging_flash_handler(1, rec, nullptr); }
// Counts calls within one process, so it must be checked inside the child that ran the callback.
u32 g_end_calls = 0;
void end_cb() { g_end_calls++; }

// Follows three items through three starts: define them, run them, then read the results. Each
// child returns its own number per failed step, so the assertion shows where it stopped.
TEST_F(AgingBoard, ProcessAcrossRebootsRunsPendingItemsOnce) {
  // Boot 1: the items are defined.
  ASSERT_EQ(in_child([&] {
              auto b = boot();
              if (b->config() != 0) return 1;
              aging_tlv_handle *h = tlv_of({{1, value16({0, 3})}, {8, value16({0, 2})}, {12, {0, 0, 1, 0, 2, 0, 0, 0}}});
              u32 r = aging_seg_config(h);
              aging_tlv_handle_delete(&h);
              return r == 0 ? 0 : 2;
            }),
            0);
  // The early boot stages ran the DDR test: its result in the SRAM copy
  // (warm reset: the SRAM keeps what was written).
  {
    // The parent opens the SRAM file between two boots and edits item 1's record there, as an
    // early boot stage would.
    sim::Board tb;
    sim::SramWindow w(tb, sram_file);
    uint8_t *copy = w.mem() + 2048;
    ASSERT_EQ(copy[0], 1);
    copy[2] = 0;   // TestStatus 0
    copy[3] = 0;
    // Bytes 8 and 9 hold the failure count. With 3 runs asked for and 1 failure, boot 3 must find
    // a success count of 2.
    copy[8] = 1;   // one failure
    copy[9] = 0;
  }
  // The snapshot is compared after the run, because the flash test must leave the content of the
  // chip as it was.
  const std::vector<uint8_t> nor_before(chip1->data(), chip1->data() + chip1->geometry().size);
  // Boot 2: the process runs every pending item.
  ASSERT_EQ(in_child([&] {
              auto b = boot();
              // The end callback is part of the configuration, so it has to be set before config
              // is called.
              b->cfg.end_callback = reinterpret_cast<uintptr_t>(end_cb);
              if (b->config() != 0) return 1;
              // Item 3 gets its handler before the process starts. The registration for id 64 must
              // be refused.
              aging_reg_seg_handler(3, nor_handler);
              if (aging_reg_seg_handler(64, nor_handler) != AGING_ERR_PARAM) return 2;
              if (aging_process_entry() != 0) return 3;
              if (g_end_calls != 1) return 4;
              return 0;
            }),
            0);
  EXPECT_EQ(memcmp(chip1->data(), nor_before.data(), nor_before.size()), 0);
  // Boot 3: the results survive, nothing runs again.
  ASSERT_EQ(in_child([&] {
              auto b = boot();
              if (b->config() != 0) return 1;
              aging_seg_rec r1 = find(1), r7 = find(7), r3 = find(3);
              // The edited SRAM record must have reached flash: status 0, two successes and one
              // failure.
              if (r1.TestStatus != 0 || r1.success_cnt != 2 || r1.failure_cnt != 1) return 2;
              if (r7.TestStatus != 0 || r7.success_cnt != 2) return 3;
              // The mask was 2, so bits 0x0202 are cleared from 0xFFFF, which gives 0xFDFD. The
              // bits of flashes outside the mask stay set, and the item still counts as finished
              // and good.
              if (r3.TestStatus != 0xFDFD || r3.success_cnt != 1) return 4;  // flash 1: pending and fail bits cleared
              if (aging_test_is_finished() != 1 || aging_item_is_finished(3) != 1) return 5;
              if (rd32(b->sram_mem() + 4032) != 0) return 6;  // the flag was cleared
              u32 ok = 0;
              if (aging_seg_test_result_get(&ok, 3, nullptr) != 0 || ok != 1) return 7;
              if (aging_seg_test_result_get(&ok, 4, nullptr) != AGING_ERR_NOT_FOUND) return 8;
              if (aging_process_entry() != 0) return 9;  // flag clear: nothing runs
              return 0;
            }),
            0);
  EXPECT_TRUE(seg_valid(at(kSeg)));
  EXPECT_EQ(memcmp(at(kSeg), at(kSegBak), AGING_SEG_SIZE), 0);
}

// The callback type has no context argument, so the codes are gathered in a global.
std::vector<u32> g_codes;
u32 collect(u32, u32 code, const void *) {
  g_codes.push_back(code);
  return 0;
}

TEST_F(AgingBoard, FailingFlashIsReportedFailed) {
  auto b = boot();
  ASSERT_EQ(b->config(), 0u);
  aging_tlv_handle *h = tlv_of({{12, {0, 0, 1, 0, 2, 0, 0, 0}}});
  ASSERT_EQ(aging_seg_config(h), 0u);
  aging_tlv_handle_delete(&h);
  // One program operation in block 3 is made to fail, and that block number must show up in the
  // record.
  chip1->fail(sim::MtdOp::Program, 3 * kBlock, 1);  // one write of the test fails
  aging_seg_rec rec = find(3);
  // The handler prints while it runs, so its output is captured to keep it out of the test log.
  testing::internal::CaptureStdout();
  u32 r = aging_flash_handler(1, &rec, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(r, 0u);
  // In the high byte the pending bit is gone, in the low byte the fail bit stays, so masking with
  // 0x0202 leaves 0x0002.
  EXPECT_EQ(rec.TestStatus & 0x0202, 0x0002);  // done, failed
  EXPECT_EQ(rec.failure_cnt, 1);
  EXPECT_GE(rd32(reinterpret_cast<uint8_t *>(&rec) + 10) & 0xFFFF, 1u);  // error count
  // The data array starts at byte 12 of the record, so data[2] and data[3] are bytes 14 and 15,
  // low byte first.
  EXPECT_EQ(rec.data[14 - 12] | rec.data[15 - 12] << 8, 3);  // the failing block
  u32 index = 0;
  aging_seg_rec tmp;
  // The lookup is repeated for its index alone; tmp is not used further.
  aging_seg_find(&tmp, 3, &index);
  // The handler worked on a local record. It must be stored before aging_seg_test_result_get,
  // which looks the item up in the segment area.
  ASSERT_EQ(aging_seg_write(index, &rec), 0u);
  u32 ok = 1;
  ASSERT_EQ(aging_seg_test_result_get(&ok, 3, collect), 0u);
  EXPECT_EQ(ok, 0u);
  // The test adds no result itself, so this one code was put into the flash list by the handler.
  EXPECT_EQ(g_codes, std::vector<u32>{AGING_RESULT_NOR1});
  // The same flash again: already done.
  EXPECT_EQ(aging_flash_handler(1, &rec, nullptr), 0u);
  EXPECT_EQ(aging_flash_handler(0, &rec, nullptr), AGING_ERR_PARAM);  // not in the mask
}

u32 power_cut_hook(void *) {
  // _exit skips the normal flushing of stdio, so pending output is written out first.
  fflush(stdout);
  _exit(0);  // the board loses power while the flash test runs
}

TEST_F(AgingBoard, PowerLossDuringFlashItemIsSeenAtNextStartButWarmResetIsNot) {
  // Exit code 0 can come from the hook alone. A 2 would mean the handler returned without being
  // cut off.
  auto running = [&] {
    return in_child([&] {
      auto b = boot();
      if (b->config() != 0) return 1;
      aging_tlv_handle *h = tlv_of({{12, {0, 0, 1, 0, 2, 0, 0, 0}}});
      aging_seg_config(h);
      aging_tlv_handle_delete(&h);
      aging_seg_rec rec = find(3);
      aging_flash_handler(1, &rec, power_cut_hook);
      return 2;
    });
  };
  // Returns 0 when no power loss is seen and 1 when it is seen and the flag can be cleared; 10 and
  // 11 are failures of the test steps.
  auto power_down_seen = [&] {
    return in_child([&] {
      auto b = boot();
      if (b->config() != 0) return 10;
      if (aging_is_power_down() != 1) return 0;
      if (aging_power_down_flag_clear() != 0 || aging_is_power_down() != 0) return 11;
      return 1;
    });
  };
  ASSERT_EQ(running(), 0);
  // The flag in flash stays set after the cut. Whether this means a power loss depends on the
  // SRAM, which is why the two cases below differ.
  EXPECT_EQ(rd32(at(kItf + 4096)), AGING_FLAG_SET);
  EXPECT_EQ(power_down_seen(), 0);  // warm reset: the SRAM marker is still there
  // The second case needs an interrupted run of its own before the SRAM file loses its content.
  ASSERT_EQ(running(), 0);
  ASSERT_TRUE(sim::SramWindow::power_loss(sram_file));
  EXPECT_EQ(power_down_seen(), 1);
}

// A handler that fails early must not leave its running flag set, or the next start would take the
// failure for a power loss.
TEST_F(AgingBoard, NandHandlerFailureLeavesNoRunningFlag) {
  auto b = boot();
  ASSERT_EQ(b->config(), 0u);
  aging_seg_rec rec;
  memset(&rec, 0xFF, sizeof rec);
  rec.Id = 4;
  rec.TestTimes = 2;
  EXPECT_NE(aging_nand_handler(0, "nosuchnand", &rec), 0u);
  // From 0xFFFF the pending bits are gone and fail bit 0 remains.
  EXPECT_EQ(rec.TestStatus, 1);
  EXPECT_EQ(rd32(at(kItf + 4096)), 0xFFFFFFFFu);
  auto again = boot();
  ASSERT_EQ(again->config(), 0u);
  EXPECT_EQ(aging_is_power_down(), 0u);
}

TEST_F(AgingBoard, ResultsSurviveRebootsUntilTheAreaIsFull) {
  ASSERT_EQ(in_child([&] {
              auto b = boot();
              if (b->config() != 0 || aging_result_init() != 0) return 1;
              std::vector<uint8_t> v(96, 0x5A);
              for (u32 i = 0; i < 3; i++)
                if (aging_result_add_to_flash(780 + i % 2, static_cast<u32>(v.size()), v.data()) != 0) return 2;
              // This result goes to memory alone and must therefore be absent from the flash list
              // after the reboot.
              if (aging_result_add(1038, 32, v.data()) != 0) return 3;
              // 10 << 8 is group 10, one past the last group.
              if (aging_result_add(10 << 8, 1, v.data()) != AGING_ERR_PARAM) return 4;
              return 0;
            }),
            0);
  auto b = boot();
  ASSERT_EQ(b->config(), 0u);
  ASSERT_EQ(aging_result_init(), 0u);
  auto l = list_of(at(kRst + AGING_RESULT_LIST_OFFSET));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1].first, 781);
  EXPECT_TRUE(list_valid(at(kRstBak + AGING_RESULT_LIST_OFFSET)));
  std::vector<uint8_t> big(0xF000, 1);
  // Three records of 100 bytes end at 316, and this one of 61444 bytes moves the end to 61760. A
  // second would have to reach 123204, past the area.
  EXPECT_EQ(aging_result_add_to_flash(782, static_cast<u32>(big.size()), big.data()), 0u);
  EXPECT_EQ(aging_result_add_to_flash(782, static_cast<u32>(big.size()), big.data()), AGING_ERR_NO_SPACE);
  // The refused add must leave the list as it was, with four records.
  EXPECT_EQ(list_of(at(kRst + AGING_RESULT_LIST_OFFSET)).size(), 4u);
}

TEST_F(AgingBoard, DetailAndTestUnitBlocks) {
  auto b = boot();
  ASSERT_EQ(b->config(), 0u);
  // Nothing has been saved yet, so the check has no valid magic to find.
  EXPECT_NE(aging_check_detail_rst(), 0u);
  std::vector<uint8_t> d(AGING_DETAIL_LEN);
  for (size_t i = 0; i < d.size(); i++) d[i] = uint8_t(i);
  ASSERT_EQ(aging_save_detail_rst(d.data()), 0u);
  // Building the test-unit block rewrites the whole area, so the check that follows shows that the
  // detail block came through.
  ASSERT_EQ(aging_init_tu_result_module(), 0u);
  EXPECT_EQ(aging_check_detail_rst(), 0u);
  std::vector<uint8_t> got(AGING_DETAIL_LEN);
  ASSERT_EQ(aging_get_detail_rst(got.data()), 0u);
  EXPECT_EQ(got, d);
  std::vector<uint8_t> tu(64);
  EXPECT_EQ(aging_get_tu_result(tu.data(), static_cast<u32>(tu.size())), 0u);
  // The buffer is much smaller than this length, which works because the length is refused before
  // anything is read.
  EXPECT_EQ(aging_get_tu_result(tu.data(), AGING_TU_LEN + 1), AGING_ERR_PARAM);
  EXPECT_EQ(memcmp(at(kRst), at(kRstBak), AGING_RST_SIZE), 0);
  // A damaged main copy comes back from the backup at the next start.
  chip->data()[kRst + 100] ^= 0xFF;
  auto again = boot();
  ASSERT_EQ(again->config(), 0u);
  EXPECT_EQ(memcmp(at(kRst), at(kRstBak), AGING_RST_SIZE), 0);
  EXPECT_EQ(aging_check_detail_rst(), 0u);
  ASSERT_EQ(aging_erase_detail_rst(), 0u);
  EXPECT_NE(aging_check_detail_rst(), 0u);
  EXPECT_EQ(aging_erase_tu_result(), 0u);
  EXPECT_EQ(aging_erase_detail_info_area(), 0u);
  // Unlike the two block erases, erasing the whole area takes the test-unit magic with it.
  EXPECT_EQ(rd32(at(kRst + 50052)), 0xFFFFFFFFu);
}

TEST_F(AgingBoard, MtdNamesMatchWholeNames) {
  sim::Board board;
  sim::Mtd mtd{board};
  auto c = sim::MtdChip::create(sim::MtdGeometry::nor(8 * kBlock, kBlock),
                                {{"boot", 0, kBlock, false},
                                 {"ubi0", kBlock, kBlock, false},
                                 {"ubi1", 2 * kBlock, kBlock, false},
                                 {"ubifs", 3 * kBlock, 0, false}});
  mtd.add(c);
  u32 n = 99;
  // Exact lookup must not accept a prefix, whereas the count below takes "ubi" as the stem of ubi0
  // and ubi1 and leaves ubifs out.
  EXPECT_EQ(aging_get_mtdnum_from_str("ubi", &n), -3);
  EXPECT_EQ(aging_get_mtdnum_from_str("ubi1", &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(aging_get_mtdnum_from_str("ubifs", &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(aging_get_mtdcount_from_str("ubi", &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(aging_get_mtdcount_from_str("nand", &n), -3);
  EXPECT_EQ(aging_get_mtdnum_from_str(nullptr, &n), 1);
}

TEST_F(AgingBoard, FrequencyEntriesStayInsideTheWindow) {
  auto b = boot();
  ASSERT_EQ(b->config(), 0u);
  aging_seg_rec rec;
  // The 0xFF fill leaves the entries not set below without a marker.
  memset(&rec, 0xFF, sizeof rec);
  rec.Id = 8;
  uint8_t *p = reinterpret_cast<uint8_t *>(&rec);
  // Entries are 16 bytes apart from byte 12 on. Entry 1 thus has its marker at 28, its value at 32
  // and its address at 36.
  auto entry = [&](int e, u32 value, u64 addr) {
    u32 m = 0x5BB555BBu;
    memcpy(p + 12 + 16 * e, &m, 4);
    memcpy(p + 16 + 16 * e, &value, 4);
    memcpy(p + 20 + 16 * e, &addr, 8);
  };
  entry(0, 0x1234, 0x200);
  // An entry needs 8 bytes, a flag and the value behind it. From 16380 it would end at 16388, past
  // the 16384-byte window, so neither word may be written.
  entry(1, 0x5678, 16380);  // its second word would lie past the window
  uint8_t *sram = b->sram_mem();
  // The extra 8 bytes behind the window are cleared too, so that a write spilling over the end
  // would be noticed.
  memset(sram, 0, 16384 + 8);
  ASSERT_EQ(aging_set_mem_frequency(&rec, 1), 0u);
  EXPECT_EQ(rd32(sram + 0x200), AGING_FLAG_SET);
  EXPECT_EQ(rd32(sram + 0x204), 0x1234u);
  EXPECT_EQ(rd32(sram + 16380), 0u);
  EXPECT_EQ(rd32(sram + 16384), 0u);
  // With 0 as the second argument the value written before is taken back.
  ASSERT_EQ(aging_set_mem_frequency(&rec, 0), 0u);
  EXPECT_EQ(rd32(sram + 0x204), 0u);
  EXPECT_EQ(aging_set_mem_frequency(nullptr, 1), AGING_ERR_PARAM);
  u64 base = 1;
  EXPECT_EQ(aging_get_sram_base(&base), 0u);
  EXPECT_EQ(aging_get_sram_base(nullptr), AGING_ERR_PARAM);
  uint8_t priv[AGING_PRIVATE_DATA_SIZE];
  EXPECT_EQ(get_aging_private_data(priv), 0u);
  EXPECT_EQ(rd32(priv), 1u);
}

}  // namespace
}  // namespace aging_test
