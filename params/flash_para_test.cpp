/*
 * Runs the parameter store against a simulated flash chip and compares the raw chip bytes with
 * records built by hand. The usual path lays two copies on flash, creates a store, loads it,
 * changes an item between a get and a put, and reads both areas back from the chip. The shared
 * segment outlives a process that ends without deleting its store, so it has to be dropped before
 * a load is meant to read flash again. Power cuts and possible hangs are played in forked
 * children, whose exit codes tell the parent what happened. The last part drives dc_save_flash_log
 * on the same chip.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bsp/flash.h"
#include "bsp/logsave.h"
#include "bsp/params.h"
#include "sim/mtd_fixture.h"
#include "sim/capture.h"
#include "sim/mtd.h"

namespace {

using sim::capture_stdout;

constexpr u32 kLen = 0x101;  // not a multiple of 4: the last byte is a zero-padded word
// The records fill 0x10000 to 0x10100 and 0x20000 to 0x20100. With erase blocks of 0x10000 bytes
// these are blocks 1 and 2, so areas_apart accepts the pair.
constexpr u32 kMain = 0x10000;
constexpr u32 kBak = 0x20000;
constexpr u32 kMagic = 0x50415253u;
// A load that finds no valid copy saves the defaults once and so ends at sequence 6. The power cut
// tests use kDefSeq + 1 as the sign of a fall back to the defaults.
constexpr u32 kDefSeq = 5;

// Word 0 is the checksum, which save fills in, word 1 the save counter at offset 4, and word 3 the
// magic at offset 12 that check_copy compares.
const u32 kHeadDef[4] = {0, kDefSeq, 0xABCD, kMagic};
const u32 kCountDef = 0x11111111u;
const u8 kBytesDef[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const u8 kTailDef[3] = {0xA, 0xB, 0xC};

// Bytes 28 to 253 belong to no item. The checksum still covers them, but restoring the defaults
// leaves them as they were: 0xFF after a load from erased flash. Item 3 takes bytes 254 to 256 and
// so ends exactly at the record's end.
const dc_flash_para_item kItems[] = {
    {0, 0, 16, kHeadDef},
    {1, 16, 4, &kCountDef},
    {2, 20, 8, kBytesDef},
    {3, kLen - 3, 3, kTailDef},
};

// A second implementation of the store's checksum, so that a mistake there is not repeated in the
// expected records. It reads words in host order and therefore matches ld32 only on a
// little-endian host. For the 241 bytes behind the head it adds 60 whole words and then one word
// made of the last byte and three zeros.
u32 sum(const uint8_t *b, size_t n) {
  u32 s = 0;
  for (size_t i = 0; i < n; i += 4) {
    u32 w = 0;
    memcpy(&w, b + i, n - i < 4 ? n - i : 4);
    s += w;
  }
  return s;
}

// A record image: the defaults with the given sequence and counter.
std::vector<uint8_t> record(u32 seq, u32 count, bool valid = true) {
  std::vector<uint8_t> r(kLen, 0);
  memcpy(r.data(), kHeadDef, 16);
  memcpy(r.data() + 16, &count, 4);
  memcpy(r.data() + 20, kBytesDef, 8);
  memcpy(r.data() + kLen - 3, kTailDef, 3);
  memcpy(r.data() + 4, &seq, 4);
  // The sum starts at byte 16, so the sequence in the head is not covered by it. An invalid record
  // is off by one in the checksum alone: its magic still fits, and the check gets as far as
  // comparing sums.
  u32 c = sum(r.data() + 16, kLen - 16) + (valid ? 0 : 1);
  memcpy(r.data(), &c, 4);
  return r;
}

// Gives a test one flash chip, a description of a store on it, and a list of the stores still
// open. Checks read the chip's memory directly, so they see what reached flash and not what the
// shared image holds.
class Params : public bsp_test::MtdBoard {
 protected:
  void SetUp() override {
    chip_ = add(sim::MtdGeometry::nor(1 << 20, 0x10000));
    ASSERT_EQ(new_flash(0, {"/dev/mtd0"}), 0u);
    // The values are positional: the three callbacks, then address and index of main, address and
    // index of the backup, and the length.
    info_ = {dc_flash_read, dc_flash_write, dc_flash_erase, kMain, 0, kBak, 0, kLen};
  }
  // Stores left open by a test, also one that an ASSERT ended early, are deleted here while the
  // board is still up. Otherwise their segment could stay behind.
  void TearDown() override {
    for (dc_flash_para *p : stores_) dc_delete_flash_para(p);
    bsp_test::MtdBoard::TearDown();
  }
  // A null info means the fixture's own description. A refused creation returns null and is not
  // recorded.
  dc_flash_para *store(const dc_flash_para_info *info = nullptr) {
    dc_flash_para *p = nullptr;
    capture_stdout([&] { p = dc_new_flash_para(info ? info : &info_); });
    if (p != nullptr) stores_.push_back(p);
    return p;
  }
  // The pointer leaves the list before the delete, otherwise TearDown would delete the same store
  // again. If this was the last store attached, its segment goes too, and the next load reads
  // flash.
  void forget(dc_flash_para *p) {
    stores_.erase(std::remove(stores_.begin(), stores_.end(), p), stores_.end());
    dc_delete_flash_para(p);
  }
  u32 load(dc_flash_para *p, std::string *out = nullptr) {
    // The 9 is replaced by the call's result, so a call that never ran cannot pass for the 0 of
    // success.
    u32 r = 9;
    std::string o = capture_stdout([&] { r = dc_flash_para_init_item(p, kItems, 4); });
    if (out) *out = o;
    return r;
  }
  std::vector<uint8_t> area(u32 addr) { return std::vector<uint8_t>(chip_->data() + addr, chip_->data() + addr + kLen); }
  void put_area(u32 addr, const std::vector<uint8_t> &r) {
    // Clears the whole 64 KiB block to the erased state first, so addr has to be the start of a
    // block and nothing of an earlier record remains behind the new one.
    memset(chip_->data() + addr, 0xFF, 0x10000);
    memcpy(chip_->data() + addr, r.data(), r.size());
  }
  static u32 seq_of(const std::vector<uint8_t> &r) {
    u32 s;
    memcpy(&s, r.data() + 4, 4);
    return s;
  }
  static u32 count_of(const std::vector<uint8_t> &r) {
    u32 s;
    memcpy(&s, r.data() + 16, 4);
    return s;
  }
  // Drops the segment as a reboot does (no process holds it any more).
  void reboot_memory() {
    // The name is built as alloc_shm builds it, from main index 0 and main address 0x10000.
    // Project id 0 leaves the key's top byte zero, which is what make_key produces.
    key_t key = ftok(board.host_path("/tmp/ftok_0_10000").c_str(), 0);
    // Size 0 without IPC_CREAT only looks the segment up. A negative id means there is none to
    // drop.
    int id = shmget(key, 0, 0);
    // A child stopped by a power cut never runs destroy, so its segment would stay with the loaded
    // mark set. The next load would then take that image as live and not read main from flash at
    // all.
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  std::shared_ptr<sim::MtdChip> chip_;
  dc_flash_para_info info_{};
  std::vector<dc_flash_para *> stores_;
};

// Each case spoils one field of a good description, so the refusal can only come from that field.
// In "one erase block" the backup starts at 0x18000: the byte ranges do not overlap, but both
// addresses divided by 0x10000 give block 1. The "overlapping" case starts at 0x10010, inside the
// main record.
TEST_F(Params, CreateRefusesBadDescriptions) {
  struct Case {
    const char *what;
    void (*edit)(dc_flash_para_info *);
  } cases[] = {
      {"no read", [](dc_flash_para_info *i) { i->flash_read = nullptr; }},
      {"no write", [](dc_flash_para_info *i) { i->flash_write = nullptr; }},
      {"no erase", [](dc_flash_para_info *i) { i->flash_erase = nullptr; }},
      {"main at 0", [](dc_flash_para_info *i) { i->main_flash_addr = 0; }},
      {"bak at 0", [](dc_flash_para_info *i) { i->bak_flash_addr = 0; }},
      {"length 0", [](dc_flash_para_info *i) { i->len = 0; }},
      {"one erase block", [](dc_flash_para_info *i) { i->bak_flash_addr = kMain + 0x8000; }},
      {"overlapping", [](dc_flash_para_info *i) { i->bak_flash_addr = kMain + 0x10; }},
  };
  EXPECT_EQ(dc_new_flash_para(nullptr), nullptr);
  for (const Case &c : cases) {
    dc_flash_para_info i = info_;
    c.edit(&i);
    EXPECT_EQ(store(&i), nullptr) << c.what;
  }
  // Different devices may use the same address.
  dc_flash_para_info other = info_;
  // areas_apart accepts as soon as the indexes differ and asks for no block size, and create reads
  // no flash, so device 1 need not exist.
  other.bak_flash_index = 1;
  other.bak_flash_addr = kMain;
  EXPECT_NE(store(&other), nullptr);
}

// The expected sequence is that of the chosen copy plus one when the load writes: 6 in the backup
// against 5 in main ends as 7. On equal sequences with different content main wins, and the log
// still says "main newer". A copy with a bad checksum loses even with the higher sequence, 8
// against 4. Identical copies are left unwritten and stay at 4.
TEST_F(Params, LoadChoosesTheCopy) {
  struct Case {
    const char *what;
    std::vector<uint8_t> main, bak;
    const char *msg;
    u32 want_seq, want_count;
    bool writes;
  } cases[] = {
      {"both erased", std::vector<uint8_t>(kLen, 0xFF), std::vector<uint8_t>(kLen, 0xFF), "main & bak invalid\n",
       kDefSeq + 1, kCountDef, true},
      {"bak newer", record(5, 0x55), record(6, 0x66), "main & bak valid, bak newer\n", 7, 0x66, true},
      {"equal sequence", record(6, 0x55), record(6, 0x66), "main & bak valid, main newer\n", 7, 0x55, true},
      {"main newer", record(9, 0x99), record(3, 0x33), "main & bak valid, main newer\n", 10, 0x99, true},
      {"same", record(4, 0x44), record(4, 0x44), "main & bak valid, same\n", 4, 0x44, false},
      {"bak bad", record(4, 0x44), record(8, 0x88, false), "main valid, bak invalid\n", 5, 0x44, true},
      {"main bad", record(8, 0x88, false), record(4, 0x44), "main invalid, bak valid\n", 5, 0x44, true},
  };
  for (const Case &c : cases) {
    put_area(kMain, c.main);
    put_area(kBak, c.bak);
    dc_flash_para *p = store();
    ASSERT_NE(p, nullptr);
    // Taken before the load, so a changed total afterwards shows that the load itself erased or
    // programmed something.
    uint64_t programs = chip_->programs(), erases = chip_->erases();
    std::string out;
    EXPECT_EQ(load(p, &out), 0u) << c.what;
    EXPECT_NE(out.find(c.msg), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(chip_->programs() + chip_->erases() != programs + erases, c.writes) << c.what;
    auto m = area(kMain), b = area(kBak);
    EXPECT_EQ(m, b) << c.what;
    EXPECT_EQ(seq_of(m), c.want_seq) << c.what;
    EXPECT_EQ(count_of(m), c.want_count) << c.what;
    u32 valid = 0;
    EXPECT_EQ(dc_flash_para_is_valid(p, 1, &valid), 0u);
    EXPECT_EQ(valid, 1u) << c.what;
    // The self test looks at the private backup buffer and not at flash. It passes after a repair
    // because save copies the written image into that buffer.
    EXPECT_EQ(dc_flash_para_self_test(p), 0u) << c.what;
    // Removes the segment with its only user. If it stayed, the next case would find a live image
    // and ignore the main record just laid on flash.
    forget(p);
  }
}

// One store goes through refused calls, a load, then saves. The sequence numbers expected further
// down depend on how many saves came before, so a save added in between shifts them.
TEST_F(Params, ItemChecksAndAccess) {
  dc_flash_para *p = store();
  ASSERT_NE(p, nullptr);
  // Nothing is handed out or written before the load.
  EXPECT_EQ(dc_flash_para_get_item(p, 0), nullptr);
  EXPECT_EQ(dc_flash_para_erase(p, 1), DC_FLASH_PARA_ERR_PARAM);
  capture_stdout([&] { EXPECT_EQ(dc_flash_para_put_item(p, 1), DC_FLASH_PARA_ERR_PARAM); });
  EXPECT_EQ(chip_->programs(), 0u);

  // A count of 65 is turned away before any item is looked at. An id of 64 passes the count check
  // and fails in the loop, with a different code.
  std::vector<dc_flash_para_item> many(65, kItems[1]);
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_flash_para_init_item(p, many.data(), 65), DC_FLASH_PARA_ERR_PARAM); });
  EXPECT_NE(out.find("dc_flash_para_init_item: param is NULL or invalid item_num(65)"), std::string::npos);
  dc_flash_para_item bad[2] = {kItems[0], {64, 16, 4, &kCountDef}};
  capture_stdout([&] { EXPECT_EQ(dc_flash_para_init_item(p, bad, 2), DC_FLASH_PARA_ERR_LOAD); });
  // Offset 255 plus size 4 is 259, past the record's 257 bytes. The store stays usable after these
  // refusals, as the load below shows.
  dc_flash_para_item outside[2] = {kItems[0], {1, kLen - 2, 4, &kCountDef}};
  capture_stdout([&] { EXPECT_EQ(dc_flash_para_init_item(p, outside, 2), DC_FLASH_PARA_ERR_PARAM); });

  ASSERT_EQ(load(p), 0u);
  EXPECT_EQ(dc_flash_para_get_item(p, 4), nullptr);  // above last: no semaphore taken
  auto *count = static_cast<u32 *>(dc_flash_para_get_item(p, 1));
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(*count, kCountDef);
  *count = 0xC0FFEE;
  // Putting without a save only gives the lock back. The change stays in the shared image, and the
  // next save writes it out, because a save writes the whole image.
  EXPECT_EQ(dc_flash_para_put_item(p, 0), 0u);
  EXPECT_EQ(count_of(area(kMain)), kCountDef);  // not saved
  // A save opens the partition once for all its flash calls.
  auto node = mtd.node(0);
  ASSERT_NE(node, nullptr);
  // Counted as a difference, since the load has already opened the node. The NodeStep in put_item
  // is what keeps the reads, erases and writes of one save to a single open.
  unsigned opens = node->calls(sim::Op::Open);
  ASSERT_NE(dc_flash_para_get_item(p, 1), nullptr);
  EXPECT_EQ(dc_flash_para_put_item(p, 1), 0u);
  EXPECT_EQ(node->calls(sim::Op::Open) - opens, 1u);
  EXPECT_EQ(count_of(area(kMain)), 0xC0FFEEu);
  EXPECT_EQ(area(kMain), area(kBak));
  // A put without a get is refused and does not free the semaphore twice.
  capture_stdout([&] { EXPECT_EQ(dc_flash_para_put_item(p, 0), DC_FLASH_PARA_ERR_PARAM); });

  std::vector<uint8_t> all(kLen);
  u32 len = 0;
  ASSERT_EQ(dc_flash_para_get_all(p, all.data(), &len), 0u);
  EXPECT_EQ(len, kLen);
  all[20] = 0x77;
  all[4] = 0;  // the save counter stays the image's own
  // Changes the image only. Flash gets the new bytes with the saving put below, which in turn
  // needs an item to be out.
  ASSERT_EQ(dc_flash_para_set_all(p, all.data()), 0u);
  ASSERT_NE(dc_flash_para_get_item(p, 2), nullptr);
  ASSERT_EQ(dc_flash_para_put_item(p, 1), 0u);
  EXPECT_EQ(area(kMain)[20], 0x77);
  // The load saved the defaults as 6, the first saving put made 7 and this one makes 8. Had the
  // buffer's 0 been taken over, the save would have written 1, older than the copies on flash.
  EXPECT_EQ(seq_of(area(kMain)), kDefSeq + 3);
  dc_flash_para_restore_default(p);
  ASSERT_NE(dc_flash_para_get_item(p, 1), nullptr);
  ASSERT_EQ(dc_flash_para_put_item(p, 1), 0u);
  EXPECT_EQ(count_of(area(kMain)), kCountDef);
  // The restore puts back the defaults but keeps counter 8, so this save writes 9. Taking the
  // default's 5 would have given 6.
  EXPECT_EQ(seq_of(area(kMain)), kDefSeq + 4);

  u32 valid = 9;
  out = capture_stdout([&] { EXPECT_EQ(dc_flash_para_is_valid(p, 3, &valid), DC_FLASH_PARA_ERR_PARAM); });
  EXPECT_NE(out.find("area error(3)"), std::string::npos);
  // Only the flash area is erased. The store's private backup buffer keeps the last saved record,
  // so it adds no error to the self test at the end.
  ASSERT_EQ(dc_flash_para_erase(p, 2), 0u);
  out = capture_stdout([&] { EXPECT_EQ(dc_flash_para_is_valid(p, 2, &valid), 0u); });
  EXPECT_EQ(valid, 0u);
  EXPECT_NE(out.find("magic:default(0x50415253)!=head(0xFFFFFFFF)"), std::string::npos);
  // A damaged working image fails the self test with the checksum code.
  u8 *b = static_cast<u8 *>(dc_flash_para_get_item(p, 2));
  // The byte lies in item 2, outside the head, so the magic still fits. The put without a save
  // leaves the old checksum in place, which no longer matches the data.
  b[0] ^= 0xFF;
  ASSERT_EQ(dc_flash_para_put_item(p, 0), 0u);
  // The self test ORs the results of both copies, so the checksum code is picked out with a mask.
  capture_stdout([&] { EXPECT_EQ(dc_flash_para_self_test(p) & DC_FLASH_PARA_ERR_LOAD, DC_FLASH_PARA_ERR_LOAD); });
}

u32 g_fail_erase = 0;
// Passes through to the real erase while g_fail_erase is 0, which lets the load succeed before the
// failure is switched on.
u32 failing_erase(u32 index, u32 addr, u32 len) { return g_fail_erase ? g_fail_erase : dc_flash_erase(index, addr, len); }

TEST_F(Params, SaveReturnsTheCallbackFailure) {
  info_.flash_erase = failing_erase;
  dc_flash_para *p = store();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(load(p), 0u);
  g_fail_erase = 0x2000099u;
  ASSERT_NE(dc_flash_para_get_item(p, 1), nullptr);
  std::string out;
  u32 r = 0;
  out = capture_stdout([&] { r = dc_flash_para_put_item(p, 1); });
  EXPECT_EQ(r, 0x2000099u);
  // Both copies are identical after the load, so the save takes its usual order and main at
  // 0x10000 is the first area to fail.
  EXPECT_NE(out.find("flash_erase(0x0, 0x10000, 0x101)error"), std::string::npos);
  // The variable is global and would otherwise make later erases through this callback fail as
  // well.
  g_fail_erase = 0;
  // The semaphore was given back: the next get does not block.
  EXPECT_NE(dc_flash_para_get_item(p, 1), nullptr);
  EXPECT_EQ(dc_flash_para_put_item(p, 0), 0u);
}

TEST_F(Params, ShowPrintsEveryItemButTheSkippedOnes) {
  dc_flash_para *p = store();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(load(p), 0u);
  // Skips item 0 only: entry 1 is zero, and ids 2 and 3 lie beyond the two entries and are
  // printed.
  const u8 skip[2] = {1, 0};
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_flash_para_show_ex(p, skip, 2), 0u); });
  EXPECT_NE(out.find("info.main_flash_addr = 0x10000\n"), std::string::npos);
  EXPECT_NE(out.find("info.len             = 0x101\n"), std::string::npos);
  EXPECT_NE(out.find("last                 = 0x3\n"), std::string::npos);
  EXPECT_EQ(out.find("item[0]"), std::string::npos);
  EXPECT_NE(out.find("item[1] = (offset)0x10, (data), (size)0x4, (default)\n11[11] 11[11] 11[11] 11[11] \n"),
            std::string::npos);
  // Each byte is printed with its default in brackets. A line break comes before every ninth byte,
  // so eight bytes fill one line without a break inside it.
  EXPECT_NE(out.find("item[2] = (offset)0x14, (data), (size)0x8, (default)\n"
                     "01[01] 02[02] 03[03] 04[04] 05[05] 06[06] 07[07] 08[08] \n"),
            std::string::npos);
  out = capture_stdout([&] { EXPECT_EQ(dc_flash_para_show(p), 0u); });
  EXPECT_NE(out.find("item[0]"), std::string::npos);
  EXPECT_NE(out.find("\nCD[CD] AB[AB] "), std::string::npos);  // the 9th byte of the head starts a line
  capture_stdout([&] { EXPECT_EQ(dc_flash_para_show(nullptr), DC_FLASH_PARA_ERR_PARAM); });
}

// Two processes changing one item through the shared image lose no update,
// and a process starting meanwhile does not read flash over the image.
TEST_F(Params, TwoProcessesShareTheImage) {
  dc_flash_para *p = store();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(load(p), 0u);
  auto *c = static_cast<u32 *>(dc_flash_para_get_item(p, 1));
  *c = 1000;  // unsaved
  // The item has to be back before the fork. A child copies the process's memory, and with it the
  // word that names the lock's holder.
  ASSERT_EQ(dc_flash_para_put_item(p, 0), 0u);
  constexpr int kRounds = 200;
  pid_t kids[2];
  for (pid_t &k : kids) {
    k = fork();
    if (k == 0) {
      // The child's own store maps the same segment by key. Its loaded mark is set, so init_item
      // keeps the unsaved 1000; a read from flash would bring back 0x11111111.
      dc_flash_para *q = dc_new_flash_para(&info_);
      if (q == nullptr || dc_flash_para_init_item(q, kItems, 4) != 0) _exit(2);
      for (int i = 0; i < kRounds; i++) {
        auto *v = static_cast<u32 *>(dc_flash_para_get_item(q, 1));
        if (v == nullptr) _exit(3);
        u32 x = *v;
        // Widens the gap between reading and writing the counter. Without the lock the other child
        // could step in here and one of the two increments would be lost.
        sched_yield();
        *v = x + 1;
        // Saves at rounds 49, 99, 149 and 199, so saves by one process are mixed with changes by
        // the other.
        if (dc_flash_para_put_item(q, i % 50 == 49 ? 1 : 0) != 0) _exit(4);
      }
      dc_delete_flash_para(q);
      // Leaves without running the parent's test teardown in the child.
      _exit(0);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  c = static_cast<u32 *>(dc_flash_para_get_item(p, 1));
  EXPECT_EQ(*c, 1000u + 2 * kRounds);
  ASSERT_EQ(dc_flash_para_put_item(p, 1), 0u);
  EXPECT_EQ(count_of(area(kMain)), 1000u + 2 * kRounds);
  // The children deleted their stores; the segment stayed for this one.
  key_t key = ftok(board.host_path("/tmp/ftok_0_10000").c_str(), 0);
  struct shmid_ds ds;
  int id = shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  // The one attachment left is the parent's. If a child's delete had removed the segment, the
  // lookup by key above would have failed.
  EXPECT_EQ(ds.shm_nattch, 1u);
}

TEST_F(Params, LastUserRemovesTheSegment) {
  dc_flash_para *p = store();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(load(p), 0u);
  // Computed while the store exists, so the same key can be looked up again after the delete.
  key_t key = ftok(board.host_path("/tmp/ftok_0_10000").c_str(), 0);
  ASSERT_GE(shmget(key, 0, 0), 0);
  forget(p);
  EXPECT_LT(shmget(key, 0, 0), 0);
}

// Power cut after every mutating step of a save: the next start-up finds the
// old record or the new one, never a mix or the defaults, and the save
// counter has risen.
TEST_F(Params, PowerCutCampaign) {
  struct Mutation {
    const char *what;
    void (*apply)(dc_flash_para *);
    u32 new_count;
  } mutations[] = {
      {"item",
       [](dc_flash_para *q) {
         *static_cast<u32 *>(dc_flash_para_get_item(q, 1)) = 0xBBBB;
         dc_flash_para_put_item(q, 1);
       },
       0xBBBB},
      {"defaults",
       [](dc_flash_para *q) {
         // The pointer is not needed, but put_item refuses to save unless an item is out.
         dc_flash_para_get_item(q, 1);
         dc_flash_para_restore_default(q);
         dc_flash_para_put_item(q, 1);
       },
       kCountDef},
      {"set_all",
       [](dc_flash_para *q) {
         dc_flash_para_get_item(q, 1);
         // The buffer carries sequence 1, far below the 40 on flash. set_all keeps the image's 40
         // and the save writes 41; with the buffer's own counter the new record would be 2 and
         // lose against an old copy that survived the cut.
         std::vector<uint8_t> r = record(1, 0xCCCC);
         dc_flash_para_set_all(q, r.data());
         dc_flash_para_put_item(q, 1);
       },
       0xCCCC},
  };
  const u32 old_count = 0xAAAA;
  const u32 old_seq = 40;
  const size_t chip_size = 1 << 20;
  for (const Mutation &m : mutations) {
    for (bool torn : {false, true}) {
      bool completed = false;
      // Moves the cut one step later each round until the child gets through the save uncut and
      // exits with 0. A cut ends it with 75.
      for (uint64_t n = 1; n < 64 && !completed; n++) {
        // Both copies hold the old record.
        memset(chip_->data(), 0xFF, chip_size);
        // Equal copies make the child's load write nothing, and the save under test starts with
        // main, leaving the backup as the old record until main is complete.
        put_area(kMain, record(old_seq, old_count));
        put_area(kBak, record(old_seq, old_count));
        chip_->power_on();
        pid_t k = fork();
        if (k == 0) {
          dc_flash_para *q = dc_new_flash_para(&info_);
          if (q == nullptr || dc_flash_para_init_item(q, kItems, 4) != 0) _exit(2);
          // Armed after the load, so step 1 is the first erase or program of the save.
          chip_->power_cut_after(n, torn, 0, sim::CutAction::Exit, 75);
          m.apply(q);
          _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        ASSERT_NE(WEXITSTATUS(st), 2);
        completed = WEXITSTATUS(st) == 0;
        // Reboot: memory is gone, power is back; a new process loads.
        reboot_memory();
        chip_->power_on();
        dc_flash_para *p = store();
        ASSERT_NE(p, nullptr);
        u32 r = load(p);
        EXPECT_EQ(r, 0u) << m.what << " cut after " << n;
        auto main = area(kMain), bak = area(kBak);
        // The load in the parent has repaired whatever the cut left, so both areas must agree
        // again.
        EXPECT_EQ(main, bak) << m.what << " cut after " << n;
        u32 count = count_of(main);
        EXPECT_TRUE(count == old_count || count == m.new_count)
            << m.what << (torn ? " torn" : "") << " cut after " << n << ": 0x" << std::hex << count;
        if (count == m.new_count && count != old_count) {
          // A completed save writes 41. A load that then has to rewrite the areas raises it
          // further, hence a lower bound and not an exact value.
          EXPECT_GT(seq_of(main), old_seq) << m.what << " " << n;
        }
        EXPECT_GE(seq_of(main), old_seq) << m.what << " " << n;
        EXPECT_NE(seq_of(main), kDefSeq + 1) << m.what << " " << n;  // never fell back to the defaults
        forget(p);
        reboot_memory();
      }
      EXPECT_TRUE(completed) << m.what << ": the save never completed within 63 steps";
    }
  }
}

// The save under test starts from each state a load or an earlier step can
// leave. The copy a load chooses must survive a power cut at every erase and
// program step of the save (clean and torn), and again at every step of the
// start-up that repairs what the first cut left: the next start-up finds
// that copy or the new record, never the defaults or an older copy.
TEST_F(Params, PowerCutFromEveryState) {
  // One starting state, with the step that produces it and the counts that may be found
  // afterwards. The states have in common that main holds the only copy worth keeping, so the save
  // has to write the backup first.
  struct Start {
    const char *what;
    std::vector<uint8_t> main, bak;
    bool cut_in_load;  // the save under test is the start-up's own repair
    void (*before)(dc_flash_para *, sim::MtdChip *);  // after the load, before the cut
    std::vector<u32> keep;  // the counts a later start-up may find
  } starts[] = {
      {"main valid, bak invalid", record(40, 0xAAAA), record(50, 0x5555, false), true, nullptr, {0xAAAA}},
      {"main newer", record(40, 0xAAAA), record(30, 0x3333), true, nullptr, {0xAAAA}},
      {"bak erased", record(40, 0xAAAA), record(40, 0xAAAA), false,
       [](dc_flash_para *q, sim::MtdChip *) {
         // Leaves main as the only valid copy while the image stays loaded. Code 5 is not among
         // those the parent accepts, so a failed setup stops the test.
         if (dc_flash_para_erase(q, 2) != 0) _exit(5);
       },
       {0xAAAA, 0xBBBB}},
      {"bak write failed", record(40, 0xAAAA), record(40, 0xAAAA), false,
       [](dc_flash_para *q, sim::MtdChip *c) {
         // The copies are equal, so this save writes main first and then fails on the backup. Main
         // then holds 0xCCCC at sequence 41 and the backup is unusable, so 0xAAAA is no longer an
         // acceptable result.
         c->fail(sim::MtdOp::Program, kBak);
         *static_cast<u32 *>(dc_flash_para_get_item(q, 1)) = 0xCCCC;
         if (dc_flash_para_put_item(q, 1) == 0) _exit(5);
       },
       {0xCCCC, 0xBBBB}},
  };
  const size_t chip_size = 1 << 20;
  std::vector<uint8_t> cut_image(chip_size);
  // Runs a load in a child that is cut after the mth mutating step (0: no
  // cut, in this process); returns true when the load finished uncut.
  auto start_up = [&](uint64_t m, bool torn) {
    if (m == 0) return true;
    pid_t k = fork();
    if (k == 0) {
      dc_flash_para *q = dc_new_flash_para(&info_);
      if (q == nullptr) _exit(2);
      chip_->power_cut_after(m, torn, 0, sim::CutAction::Exit, 75);
      // The result is not needed: reaching the exit with 0 tells the parent that no cut came, and
      // 75 that one did.
      dc_flash_para_init_item(q, kItems, 4);
      _exit(0);
    }
    int st = 0;
    EXPECT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 75)) << st;
    reboot_memory();
    chip_->power_on();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  for (const Start &s : starts) {
    for (bool torn : {false, true}) {
      bool completed = false;
      for (uint64_t n = 1; n < 32 && !completed; n++) {
        memset(chip_->data(), 0xFF, chip_size);
        put_area(kMain, s.main);
        put_area(kBak, s.bak);
        chip_->power_on();
        pid_t k = fork();
        if (k == 0) {
          dc_flash_para *q = dc_new_flash_para(&info_);
          if (q == nullptr) _exit(2);
          // Here the load's own repair is to be cut, so the cut is armed before it. In the other
          // states the load finds equal copies and writes nothing.
          if (s.cut_in_load) chip_->power_cut_after(n, torn, 0, sim::CutAction::Exit, 75);
          if (dc_flash_para_init_item(q, kItems, 4) != 0) _exit(3);
          if (!s.cut_in_load) {
            s.before(q, chip_.get());
            chip_->power_cut_after(n, torn, 0, sim::CutAction::Exit, 75);
            *static_cast<u32 *>(dc_flash_para_get_item(q, 1)) = 0xBBBB;
            if (dc_flash_para_put_item(q, 1) != 0) _exit(4);
          }
          _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        ASSERT_TRUE(WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 75))
            << s.what << " step " << n << ": " << st;
        completed = WEXITSTATUS(st) == 0;
        reboot_memory();
        chip_->power_on();
        // Keeps the flash as the first cut left it, so that every second cut below starts from the
        // same bytes.
        memcpy(cut_image.data(), chip_->data(), chip_size);
        // The start-up after the cut, itself cut at each of its steps.
        u32 chosen = 0;
        bool recovered = false;
        for (uint64_t m = 0; m < 32 && !recovered; m++) {
          memcpy(chip_->data(), cut_image.data(), chip_size);
          chip_->power_on();
          // Round 0 runs no child and start_up returns true for it, so it must not count as the
          // end of the loop.
          recovered = start_up(m, torn) && m > 0;
          std::string where = std::string(s.what) + (torn ? " torn" : "") + ", cut at step " + std::to_string(n) +
                              ", start-up cut at step " + std::to_string(m);
          dc_flash_para *p = store();
          ASSERT_NE(p, nullptr);
          EXPECT_EQ(load(p), 0u) << where;
          auto main = area(kMain), bak = area(kBak);
          EXPECT_EQ(main, bak) << where;
          u32 count = count_of(main);
          // Round 0 loads without a second cut and sets the reference. Later rounds must arrive at
          // the same record however often the repair was interrupted.
          if (m == 0) chosen = count;
          EXPECT_NE(std::find(s.keep.begin(), s.keep.end(), count), s.keep.end())
              << where << ": 0x" << std::hex << count;
          EXPECT_EQ(count, chosen) << where << ": the repair changed the copy it chose";
          forget(p);
          reboot_memory();
          // When the cut left two identical areas, the load writes nothing and there is no repair
          // step to cut.
          if (m == 0 && main == bak && memcmp(cut_image.data() + kMain, cut_image.data() + kBak, kLen) == 0) {
            recovered = true;  // nothing to repair
          }
        }
      }
      EXPECT_TRUE(completed) << s.what << ": the save never completed";
    }
  }
}

// Every store takes the one lock shared by all stores: a thread holding an
// item of one store that asks for an item of any store is refused at once.
TEST_F(Params, HolderAskingAgainIsRefused) {
  dc_flash_para *a = store();
  dc_flash_para_info other = info_;
  // Blocks of its own, and a different key file name, so this store gets its own segment. What the
  // two stores share is the lock.
  other.main_flash_addr = 0x60000;
  other.bak_flash_addr = 0x70000;
  dc_flash_para *b = store(&other);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(load(a), 0u);
  ASSERT_EQ(load(b), 0u);
  // Runs in a child so that a thread waiting for itself is ended by the alarm and does not block
  // the whole test run.
  pid_t k = fork();
  if (k == 0) {
    alarm(10);  // a hang ends the child with SIGALRM
    if (dc_flash_para_get_item(a, 1) == nullptr) _exit(2);
    std::string out = capture_stdout([&] {
      if (dc_flash_para_get_item(b, 1) != nullptr) _exit(3);
      if (dc_flash_para_get_item(a, 2) != nullptr) _exit(4);
      // A load takes the lock before it gives up the old set, so this refusal leaves store b
      // loaded; the get from b below relies on that.
      if (dc_flash_para_init_item(b, kItems, 4) == 0) _exit(5);
    });
    if (out.find("already holds a parameter item") == std::string::npos) _exit(6);
    if (dc_flash_para_put_item(a, 0) != 0) _exit(7);
    if (dc_flash_para_get_item(b, 1) == nullptr) _exit(8);
    if (dc_flash_para_put_item(b, 1) != 0) _exit(9);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(k, &st, 0), k);
  // A child ended by the alarm did not exit normally, so this is where a hang shows up.
  EXPECT_TRUE(WIFEXITED(st)) << "the child hung: " << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// ---- The log record kept in flash -------------------------------------------

#pragma pack(push, 1)
struct FlashLogHead {
  // Packed, the seven words take 28 bytes and the rest 36, so the head is 64 bytes long and the
  // text starts right behind it.
  u32 magic, r1, start, area_size, end, r2, dump_count;
  u8 rest[36];
};
#pragma pack(pop)

// Reuses the chip and device 0 of the parameter fixture. The log sits at 0x40000, clear of the two
// parameter areas.
class FlashLog : public Params {
 protected:
  void put_log(u32 start, u32 end, u32 area_size, const std::string &text, u32 magic = 0x5A5AA5A5u) {
    FlashLogHead h{};
    h.magic = magic;
    h.start = start;
    h.end = end;
    h.area_size = area_size;
    h.dump_count = 3;
    memset(chip_->data() + 0x40000, 0xFF, 0x10000);
    memcpy(chip_->data() + 0x40000, &h, sizeof h);
    // The text goes directly behind the head whatever start is, so start and end matter here
    // through their difference: 0x10 and 0x1B describe 11 bytes.
    memcpy(chip_->data() + 0x40000 + 64, text.data(), text.size());
  }
  FlashLogHead head() {
    FlashLogHead h;
    memcpy(&h, chip_->data() + 0x40000, sizeof h);
    return h;
  }
  u32 save(const std::string &path) {
    u32 r = 9;
    capture_stdout([&] { r = dc_save_flash_log(0, 0x40000, path.c_str()); });
    return r;
  }
};

TEST_F(FlashLog, CopiesTheTextAndMarksTheRecordEmpty) {
  put_log(0x10, 0x10 + 11, 0x100, "hello flash");
  std::string path = board.host_path("/tmp/flash.log");
  ASSERT_EQ(save(path), 0u);
  EXPECT_EQ(board.read_file("/tmp/flash.log"), "hello flash");
  // Setting end back to start marks the text as taken. The dump counter goes up from the 3 that
  // put_log wrote.
  EXPECT_EQ(head().end, 0x10u);
  EXPECT_EQ(head().dump_count, 4u);
}

// The area size 0xFFFC1 plus the 64 byte head is 0x100001, one byte more than the chip holds. In
// the last case the text claims 0x200 bytes of a 0x100 byte area.
TEST_F(FlashLog, EdgeCases) {
  std::string path = board.host_path("/tmp/flash.log");
  struct Case {
    const char *what;
    u32 magic, start, end, area;
    u32 want;
  } cases[] = {
      {"empty", 0x5A5AA5A5u, 0x100, 0x100, 0x200, 0},
      {"wrong magic", 0x12345678u, 0, 4, 0x100, DC_LOGSAVE_ERR_NOHEAD},
      {"head size too large", 0x5A5AA5A5u, 0, 4, 0xFFFC1, DC_LOGSAVE_ERR_NOHEAD},
      {"text past the data area", 0x5A5AA5A5u, 0, 0x200, 0x100, DC_LOGSAVE_ERR_PARAM},
  };
  for (const Case &c : cases) {
    put_log(c.start, c.end, c.area, "abcd", c.magic);
    FlashLogHead before = head();
    EXPECT_EQ(save(path), c.want) << c.what;
    EXPECT_EQ(board.read_file("/tmp/flash.log"), "") << c.what;
    // Neither a refused nor an empty record may be altered, so the head has to be the same byte
    // for byte.
    EXPECT_EQ(memcmp(&before, chip_->data() + 0x40000, 64), 0) << c.what;
  }
  capture_stdout([&] { EXPECT_EQ(dc_save_flash_log(0, 0x40000, nullptr), DC_LOGSAVE_ERR_PARAM); });
  put_log(0, 4, 0x100, "abcd");
  EXPECT_EQ(save(board.host_path("/tmp/no/such/dir/x")), DC_LOGSAVE_ERR_PARAM);
  // The log file could not be made, so end stays at 4 and the text can still be fetched by a later
  // call.
  EXPECT_EQ(head().end, 4u);
}

}  // namespace
