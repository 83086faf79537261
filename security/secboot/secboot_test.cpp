// Secure-boot activation against the station's simulated flash, the
// simulated SRAM window and the fake system-control driver: every command,
// both copies good, one bad, both bad and disagreeing, failures at each
// flash step (with the SRAM window checked empty afterwards), and that no
// key byte reaches any output.
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/log.h"
#include "bsp/secboot.h"
#include "security/secboot/proc_info.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/tovi_sysctl.h"
#include "sim/secboot_station.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sim::StationFlash;

// Area 0 starts at offset 0 and area 1 here. The gap has to hold a whole record plus the active
// state stored right behind it.
constexpr u32 kArea1 = 0x2000;
constexpr u32 kSecBootMode = 0xFF010009;

// The i >> 3 term adds 32 for every 256 bytes, so the three key blocks differ from each other and
// a swapped block is noticed; i * 29 alone would repeat in each block.
std::vector<u8> key_blocks() {
  std::vector<u8> k(SB_KEY_BLOCKS_LEN);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<u8>(0xA7 ^ (i * 29 + (i >> 3)));
  return k;
}

// Builds a complete record whose repair code is 0. The checksum has to be computed after the other
// fields are set, and valid = false then flips bits in it, which can never give the right value
// again.
sb_proc_info record(const char *version, u32 active_result = 0, bool valid = true) {
  sb_proc_info p;
  memset(&p, 0, sizeof p);
  p.magic = SB_PROC_MAGIC;
  p.active_result = active_result;
  strncpy(p.crtm_version, version, sizeof p.crtm_version - 1);
  // Each field gets its own ramp, so a dump taken from the wrong field does not match the expected
  // text.
  for (size_t i = 0; i < 32; i++) p.feature_head[i] = static_cast<u8>(i);
  for (size_t i = 0; i < 256; i++) {
    p.info_1[i] = static_cast<u8>(0x10 + i);
    p.info_2[i] = static_cast<u8>(0x80 + i);
    p.feature_tail[i] = static_cast<u8>(255 - i);
  }
  p.checksum = bsp::secboot::proc_checksum(p);
  if (!valid) p.checksum ^= 0x5A5A;
  return p;
}

// Drives the module through its C entry point and inspects flash and window directly. The module's
// configuration and its cached secure-mode answer live in a static object that SetUp() cannot
// reset, and a first configuration is kept for good, so each test counts on running in a process
// where no other test has configured the module.
class SecBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    sram_ = sim::add_sec_boot_sram(board_);
    sysctl_ = sim::install_tovi_sysctl(board_);
    // The handler reads real_ at the time of the request, so a test may set it after SetUp(), but
    // it must do so before the first query that succeeds, because that answer is cached.
    sysctl_->on(kSecBootMode, [this](unsigned long arg) {
      memcpy(reinterpret_cast<void *>(arg), &real_, 4);
      return 0;
    });
    // Bit 0x1 lets failed steps print; the success bit 0x100 is off.
    g_sb_dbg_switch = 0x11;
  }

  // Clearing the buffer first means result() shows only what this call wrote, and is empty when
  // the command left no message.
  u32 entry(i32 cmd, void *in, void *out = nullptr) {
    memset(result_, 0, sizeof result_);
    return dc_sec_boot_ate_entry(cmd, in, result_, out);
  }
  // The module copies the structure, so the local may go out of scope. Commands other than 0 are
  // refused until this has run.
  void configure() {
    sb_active_block_info cfg = {0x77, {StationFlash::area(0), StationFlash::area(kArea1)}};
    ASSERT_EQ(entry(0, &cfg), 0u);
  }
  // Places the bytes without going through the module's write function: they do not count as a
  // Write call, and they land even while drop_writes() is on. Several tests below depend on both.
  void put_copy(int k, const sb_proc_info &p) { flash_.put(k ? kArea1 : 0, &p, sizeof p); }
  sb_proc_info copy(int k) const {
    sb_proc_info p;
    std::vector<u8> b = flash_.bytes(k ? kArea1 : 0, sizeof p);
    memcpy(&p, b.data(), sizeof p);
    return p;
  }
  // The active state sits directly behind the record in each area, the same offset that
  // state_off() computes.
  sb_proc_active_state state(int k) const {
    sb_proc_active_state s;
    std::vector<u8> b = flash_.bytes((k ? kArea1 : 0) + SB_PROC_INFO_LEN, sizeof s);
    memcpy(&s, b.data(), sizeof s);
    return s;
  }
  void put_state(int k, u32 magic, u32 st) {
    sb_proc_active_state s = {magic, st};
    flash_.put((k ? kArea1 : 0) + SB_PROC_INFO_LEN, &s, sizeof s);
  }
  // Checks the length of one record, which is also the extent that Sram::clear() zeroes.
  bool sram_empty() const {
    const u8 *w = sram_->window(0);
    for (size_t i = 0; i < SB_PROC_INFO_LEN; i++)
      if (w[i] != 0) return false;
    return true;
  }
  std::string result() const { return result_; }

  sim::Board board_;
  StationFlash flash_{0x4000};
  std::shared_ptr<sim::UioDevice> sram_;
  std::shared_ptr<sim::ToviSysctl> sysctl_;
  u32 real_ = 0;
  // Messages are bounded by SB_RESULT_LEN and entry() zeroes the whole array, so the spare bytes
  // keep the text terminated.
  char result_[SB_RESULT_LEN + 16];
};

// The null check comes before all others, so it answers even without a configuration. With no
// buffer to write to, the trace line is the only report, and the C function is called directly
// because entry() would pass result_.
TEST_F(SecBoot, NullResultIsRefused) {
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_sec_boot_ate_entry(2, nullptr, nullptr, nullptr), SB_ERR_PTR_NULL); });
  EXPECT_THAT(out, HasSubstr("rst chk err, return (int)err_ptr_null.\r\n"));
}

// The configuration check precedes the command switch, so no flash function is reached. Command 1
// asks for the secure mode first, but real_ is 0 here and it goes on to the same refusal.
TEST_F(SecBoot, CommandsBeforeConfigurationAreRefused) {
  for (i32 cmd : {1, 2, 3, 4, 5}) {
    u32 word = 0;
    std::vector<u8> keys = key_blocks();
    EXPECT_EQ(entry(cmd, cmd == 1 ? keys.data() : nullptr, &word), SB_ERR_NOT_CONFIGURED) << cmd;
    EXPECT_EQ(result(), "block cfg info is invalide.") << cmd;
  }
  EXPECT_EQ(flash_.calls(StationFlash::Op::Read) + flash_.calls(StationFlash::Op::Write), 0u);
}

TEST_F(SecBoot, ConfigurationNeedsInputAndAllFourFunctions) {
  EXPECT_EQ(entry(0, nullptr), SB_ERR_CFG);
  EXPECT_EQ(result(), "cfg sb active block info err.");
  // Command 0 accepts a configuration with a missing function; cfg_complete() looks for all four
  // on each later command. As the first configuration stays, this one keeps being refused.
  sb_active_block_info partial = {0, {StationFlash::area(0), StationFlash::area(kArea1)}};
  partial.area[1].write = nullptr;
  EXPECT_EQ(entry(0, &partial), 0u);
  u32 st = 0;
  EXPECT_EQ(entry(4, nullptr, &st), SB_ERR_NOT_CONFIGURED);
}

TEST_F(SecBoot, SecondConfigurationKeepsTheFirst) {
  configure();
  sb_active_block_info other = {0, {StationFlash::area(0x100), StationFlash::area(0x3000)}};
  EXPECT_EQ(entry(0, &other), 0u);
  // Command 5 takes the state from the pointer value itself, nothing is dereferenced. Finding 3 at
  // offsets 0 and 0x2000 proves that the second configuration was ignored although it answered 0.
  EXPECT_EQ(entry(5, reinterpret_cast<void *>(uintptr_t{3})), 0u);
  EXPECT_EQ(result(), "set active state success.");
  EXPECT_EQ(state(0).magic, SB_ACTIVE_STATE_MAGIC);
  EXPECT_EQ(state(0).state, 3u);
  EXPECT_EQ(state(1).state, 3u);
}

TEST_F(SecBoot, EnablePlacesKeysOnlyInTheSramWindow) {
  configure();
  std::vector<u8> keys = key_blocks();
  EXPECT_EQ(entry(1, keys.data()), 0u);
  EXPECT_EQ(result(), "enable security boot active success.");

  // After a successful activation the keyed record stays in the window, because that is where the
  // boot firmware picks it up at the next reset.
  sb_proc_info in_sram;
  memcpy(&in_sram, sram_->window(0), sizeof in_sram);
  EXPECT_EQ(in_sram.magic, SB_PROC_MAGIC);
  EXPECT_EQ(memcmp(in_sram.key_block_0, keys.data(), 256), 0);
  EXPECT_EQ(memcmp(in_sram.key_block_1, keys.data() + 256, 256), 0);
  EXPECT_EQ(memcmp(in_sram.key_block_2, keys.data() + 512, 256), 0);
  EXPECT_TRUE(bsp::secboot::proc_checksum_ok(in_sram));

  for (int k = 0; k < 2; k++) {
    sb_proc_info p = copy(k);
    EXPECT_EQ(p.magic, SB_PROC_MAGIC);
    // The range runs from the first block to the end of the third and so relies on the three
    // blocks lying next to each other in the record.
    EXPECT_TRUE(std::all_of(p.key_block_0, p.key_block_2 + 256, [](u8 b) { return b == 0; }));
    // The stored record carries the checksum of the keyed record.
    EXPECT_EQ(p.checksum, in_sram.checksum);
    // With the key words now 0, the sum no longer matches the checksum taken over the keyed
    // record. The first load after an activation therefore finds a repair to do.
    EXPECT_FALSE(bsp::secboot::proc_checksum_ok(p));
    EXPECT_EQ(state(k).magic, SB_ACTIVE_STATE_MAGIC);
    EXPECT_EQ(state(k).state, 1u);
  }
}

// The secure-mode check in ate_entry() answers before the window is mapped or a record is built,
// and it counts as success.
TEST_F(SecBoot, EnableOnASecureChipWritesNothing) {
  real_ = 1;
  configure();
  std::vector<u8> keys = key_blocks();
  EXPECT_EQ(entry(1, keys.data()), 0u);
  EXPECT_EQ(result(), "already in security boot mode.");
  EXPECT_EQ(flash_.calls(StationFlash::Op::Write), 0u);
  EXPECT_TRUE(sram_empty());
}

// Flash steps of command 1: writes W1 (record, area 0), W2 (record, area
// 1), then per area a state read and a state write.
TEST_F(SecBoot, EnableFailureAtEveryFlashStepLeavesTheWindowEmpty) {
  // Command 1 never reads the records back, so Read 1 and Read 2 are the state reads, while Write
  // 3 and Write 4 are the state writes that follow the two record writes.
  struct Case {
    StationFlash::Op op;
    unsigned nth;
  } cases[] = {{StationFlash::Op::Write, 1}, {StationFlash::Op::Write, 2}, {StationFlash::Op::Read, 1},
               {StationFlash::Op::Write, 3}, {StationFlash::Op::Read, 2},  {StationFlash::Op::Write, 4}};
  configure();
  std::vector<u8> keys = key_blocks();
  for (const Case &c : cases) {
    // Without this reset a state of 1 left by an earlier case would match, sb_set_active_state()
    // would skip its write, and Write 4 would never happen.
    put_state(0, 0xFFFFFFFF, 0xFFFFFFFF);
    put_state(1, 0xFFFFFFFF, 0xFFFFFFFF);
    // nth counts from this call on, not from the start of the test; otherwise Write 3 would
    // already have passed by the fourth case.
    flash_.fail(c.op, c.nth);
    // Whichever step fails, cmd_enable() replaces the flash error with SB_ERR_FAIL, so the code
    // does not tell the steps apart.
    EXPECT_EQ(entry(1, keys.data()), SB_ERR_FAIL) << static_cast<int>(c.op) << c.nth;
    EXPECT_EQ(result(), "enable security boot active fail.");
    EXPECT_TRUE(sram_empty()) << static_cast<int>(c.op) << c.nth;
    flash_.fail(c.op, 0);
  }
}

// The secure-mode query is the driver step of command 1: when it fails the
// chip is not known to be secure and the activation goes ahead; the next
// call asks again.
TEST_F(SecBoot, EnableWhenTheSecureModeQueryFails) {
  int calls = 0;
  sysctl_->on(kSecBootMode, [&](unsigned long) {
    calls++;
    errno = EIO;
    return -1;
  });
  configure();
  std::vector<u8> keys = key_blocks();
  EXPECT_EQ(entry(1, keys.data()), 0u);
  EXPECT_EQ(result(), "enable security boot active success.");
  EXPECT_EQ(entry(1, keys.data()), 0u);
  // One query per activation: a failed request is not cached, so the second call asked the driver
  // again.
  EXPECT_EQ(calls, 2);
  // A node that cannot be opened also answers 0, and the activation goes ahead in the same way.
  board_.remove_node("/dev/tovi_sysctl0");
  EXPECT_EQ(entry(1, keys.data()), 0u);
}

TEST_F(SecBoot, EnableWithoutTheSramWindowFails) {
  board_.remove("/sys/class/uio");
  configure();
  std::vector<u8> keys = key_blocks();
  // The window is mapped before the record is built or stored, so this failure leaves the flash
  // untouched, as the write count below confirms.
  EXPECT_EQ(entry(1, keys.data()), SB_ERR_PTR_NULL);
  EXPECT_EQ(result(), "enable security boot active fail.");
  // Missing keys give the same code, but from the check that comes before the mapping.
  EXPECT_EQ(entry(1, nullptr), SB_ERR_PTR_NULL);
  EXPECT_EQ(flash_.calls(StationFlash::Op::Write), 0u);
}

TEST_F(SecBoot, FirstLoadAfterEnableRepairsWithCode10) {
  configure();
  std::vector<u8> keys = key_blocks();
  ASSERT_EQ(entry(1, keys.data()), 0u);
  // The stored copies are equal but carry the checksum of the keyed record, so the repair takes
  // copy 0 with code 10 and a fresh checksum. The answer is "none" and the message says "fail"
  // because active_result is still 0 and the chip is not in secure mode.
  EXPECT_EQ(entry(3, nullptr), SB_ACTIVE_NONE);
  EXPECT_EQ(result(), "get security boot active result fail.");
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(copy(k).repair_code, 10u);
    EXPECT_TRUE(bsp::secboot::proc_checksum_ok(copy(k)));
  }
}

// The load repair: which copy ends up in both areas, with which code, and
// whether anything is written at all.
TEST_F(SecBoot, RepairChoosesTheSourceByTheTable) {
  struct Case {
    const char *name;
    bool differ, valid0, valid1;
    int source;  // -1: nothing written
    u32 code;
    u32 flip1 = 0;  // bits flipped in copy 1's checksum word
  } cases[] = {
      {"equal, both valid", false, true, true, -1, 0},
      {"equal but copy 1's checksum word", false, true, false, 0, 9, 0x100},
      {"equal, invalid", false, false, false, 0, 10},
      {"differ, copy 0 valid", true, true, false, 0, 11},
      {"differ, both valid", true, true, true, 1, 12},
      {"differ, copy 1 valid", true, false, true, 1, 12},
      {"differ, none valid", true, false, false, 0, 13},
  };
  configure();
  for (const Case &c : cases) {
    sb_proc_info a = record("1.7.0", 0, c.valid0);
    sb_proc_info b = record(c.differ ? "2.0.0" : "1.7.0", 0, c.valid1);
    if (!c.differ) b.checksum = a.checksum;  // equal copies share their checksum
    b.checksum ^= c.flip1;
    put_copy(0, a);
    put_copy(1, b);
    unsigned writes = flash_.calls(StationFlash::Op::Write);
    EXPECT_EQ(entry(3, nullptr), SB_ACTIVE_NONE) << c.name;
    if (c.source < 0) {
      EXPECT_EQ(flash_.calls(StationFlash::Op::Write), writes) << c.name;
      EXPECT_EQ(copy(0).repair_code, 0u) << c.name;
      continue;
    }
    const sb_proc_info &src = c.source == 0 ? a : b;
    for (int k = 0; k < 2; k++) {
      sb_proc_info p = copy(k);
      EXPECT_EQ(p.repair_code, c.code) << c.name;
      EXPECT_STREQ(p.crtm_version, src.crtm_version) << c.name;
      EXPECT_TRUE(bsp::secboot::proc_checksum_ok(p)) << c.name;
    }
  }
}

TEST_F(SecBoot, CopiesWithoutTheMagicAreNeverGivenAChecksum) {
  configure();  // both copies erased (0xFF)
  // Erased copies are equal with a bad checksum, so the table asks for a write with code 10;
  // sb_store_proc_info() then stops it because the magic is missing.
  EXPECT_EQ(entry(3, nullptr), SB_ERR_MAGIC);
  EXPECT_EQ(result(), "state load ctrl info err.");
  sb_proc_info zero;
  memset(&zero, 0, sizeof zero);  // all zero: a valid checksum, no magic
  put_copy(0, zero);
  // The zero copy is the only valid one and is chosen with code 11, yet it is refused for its
  // magic too. The load runs before the buffer check, so the null output does not change the
  // answer.
  EXPECT_EQ(entry(2, nullptr, nullptr), SB_ERR_MAGIC);
  EXPECT_EQ(result(), "info load ctrl info err.");
  EXPECT_EQ(flash_.calls(StationFlash::Op::Write), 0u);
  EXPECT_EQ(copy(1).magic, 0xFFFFFFFFu);
}

TEST_F(SecBoot, LoadFailuresEndWithoutTheClosingMessage) {
  configure();
  put_copy(0, record("1.7.0"));
  put_copy(1, record("2.0.0"));
  // Reads: repair (2), load (2); writes: repair over both areas.
  struct Case {
    StationFlash::Op op;
    unsigned nth;
    u32 code;
  } cases[] = {{StationFlash::Op::Read, 1, SB_ERR_READ_FLASH},  {StationFlash::Op::Read, 2, SB_ERR_READ_FLASH},
               {StationFlash::Op::Read, 3, SB_ERR_READ_FLASH},  {StationFlash::Op::Read, 4, SB_ERR_READ_FLASH},
               {StationFlash::Op::Write, 1, SB_ERR_WRITE_FLASH}, {StationFlash::Op::Write, 2, SB_ERR_WRITE_FLASH}};
  for (const Case &c : cases) {
    // A repair that completed leaves the copies equal, and one cut short may have changed copy 0.
    // Without fresh, differing copies the next case might have no writes to fail.
    put_copy(0, record("1.7.0"));
    put_copy(1, record("2.0.0"));
    flash_.fail(c.op, c.nth);
    EXPECT_EQ(entry(3, nullptr), c.code) << static_cast<int>(c.op) << c.nth;
    // cmd_result() writes this message itself and clears closing, so the usual "success" or "fail"
    // line does not replace it.
    EXPECT_EQ(result(), "state load ctrl info err.");
    flash_.fail(c.op, 0);
  }
}

TEST_F(SecBoot, CopiesThatStillDifferAfterTheRepairAreReported) {
  configure();
  put_copy(0, record("1.7.0"));
  put_copy(1, record("2.0.0"));
  // Dropped writes still report success, so the repair seems to work and only the comparison after
  // reading both copies again finds the difference.
  flash_.drop_writes(true);
  EXPECT_EQ(entry(3, nullptr), SB_ERR_NOT_SAME);
}

TEST_F(SecBoot, ActivationResultDecoding) {
  // The low two bits are shifted out before the comparison: 0x0200B40C >> 2 is 0x802D03 and
  // 0x0200B423 >> 2 is 0x802D08, the two ends of the range. One step outside, 0x0200B40B gives
  // 0x802D02 and 0x0200B424 gives 0x802D09, which fall to "other". Likewise 3 becomes 0 and 4
  // becomes 1.
  struct Case {
    u32 active_result;
    u32 answer;
  } cases[] = {{0x02000000, 1}, {0x02000003, 1}, {0x0200B40C, 2}, {0x0200B423, 2}, {0x0200B40B, 4},
               {0x0200B424, 4}, {0, 3},          {3, 3},          {4, 4},          {0xFFFFFFFF, 4}};
  configure();
  for (const Case &c : cases) {
    sb_proc_info p = record("1.7.0", c.active_result);
    put_copy(0, p);
    put_copy(1, p);
    EXPECT_EQ(entry(3, nullptr), c.answer) << std::hex << c.active_result;
    EXPECT_EQ(result(), "get security boot active result fail.");
  }
}

TEST_F(SecBoot, ActivationResultOnASecureChipIsSuccess) {
  real_ = 1;
  configure();
  // An active_result of 4 would decode to "other", but the chip's own secure mode is asked first
  // and decides. The load still has to succeed before that.
  sb_proc_info p = record("1.7.0", 4);
  put_copy(0, p);
  put_copy(1, p);
  EXPECT_EQ(entry(3, nullptr), 0u);
  EXPECT_EQ(result(), "get security boot active result success.");
}

// Builds the expected dump separately from sb_hex_dump(): a space before every fourth byte, a line
// end after every 32 bytes and one at the end. 32 bytes take 64 digits, 8 spaces and 2 characters
// of line end, 74 in all; 256 bytes take 512 + 64 + 7 * 2 + 2 = 592.
std::string hex_text(const u8 *d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    if (i > 0 && i % 32 == 0) s += "\r\n";
    if (i % 4 == 0) s += " ";
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s + "\r\n";
}

TEST_F(SecBoot, InfoTextsOfTheThreeSubCommands) {
  configure();
  sb_proc_info p = record("1.7.0");
  put_copy(0, p);
  put_copy(1, p);
  char out[SB_INFO_OUT_LEN + 1];
  // The fill makes a missing terminator visible, as the text would run on into the X characters.
  memset(out, 'X', sizeof out);
  // For command 2 the input pointer carries the sub-command number, so a null pointer means
  // sub-command 0.
  EXPECT_EQ(entry(2, reinterpret_cast<void *>(uintptr_t{0}), out), 0u);
  EXPECT_EQ(result(), "get security boot info success.");
  char head[128];
  snprintf(head, sizeof head, "CRTM Version: 1.7.0, Check_code: 0x%08x\r\nCRTM Feature Code:\r\n", p.checksum);
  std::string want0 = std::string(head) + hex_text(p.feature_head, 32) + hex_text(p.feature_tail, 256);
  EXPECT_EQ(std::string(out), want0);
  EXPECT_EQ(hex_text(p.feature_head, 32).size(), 74u);
  EXPECT_EQ(hex_text(p.feature_tail, 256).size(), 592u);

  EXPECT_EQ(entry(2, reinterpret_cast<void *>(uintptr_t{1}), out), 0u);
  EXPECT_EQ(std::string(out), hex_text(p.info_1, 256));
  EXPECT_EQ(entry(2, reinterpret_cast<void *>(uintptr_t{2}), out), 0u);
  EXPECT_EQ(std::string(out), hex_text(p.info_2, 256) + "Print feature code end.\r\n");

  // An unknown sub-command is only refused after the records have loaded and the output text has
  // been emptied.
  EXPECT_EQ(entry(2, reinterpret_cast<void *>(uintptr_t{3}), out), SB_ERR_SUB_CMD);
  EXPECT_EQ(result(), "get security boot info fail.");
  EXPECT_EQ(entry(2, nullptr, nullptr), SB_ERR_PTR_NULL);
  EXPECT_EQ(result(), "get security boot info fail.");
}

TEST_F(SecBoot, UnterminatedVersionStaysInsideTheBuffers) {
  configure();
  sb_proc_info p = record("");
  memset(p.crtm_version, '7', sizeof p.crtm_version);
  // The checksum has to be taken again after the version bytes change, or the load would start a
  // repair.
  p.checksum = bsp::secboot::proc_checksum(p);
  put_copy(0, p);
  put_copy(1, p);
  std::vector<char> out(SB_INFO_OUT_LEN + 64, 'X');
  EXPECT_EQ(entry(2, nullptr, out.data()), 0u);
  EXPECT_EQ(out[SB_INFO_OUT_LEN], 'X');
  // Of the 224 characters, 223 are shown; version_text() gives up the last one for the terminator.
  EXPECT_THAT(std::string(out.data()), HasSubstr(std::string(223, '7') + ", Check_code"));
}

// A checksum error survives the load only when the flash does not keep the
// repair; old firmware then has its checksum recovered, new firmware fails.
TEST_F(SecBoot, ChecksumErrorDependsOnTheFirmwareVersion) {
  // "1.7.0" equals the limit 0x10700 and is still old, while "1.7.1" is 0x10701 and too new. Four
  // parts or a 17-character part are not counted as a version at all, which also puts the firmware
  // on the old side.
  struct Case {
    const char *version;
    u32 code;
  } cases[] = {{"1.7.0", 0}, {"1.6.9", 0}, {"1.7.0.1", 0}, {"12345678901234567.1.0", 0},
               {"1.7.1", SB_ERR_CHECKSUM}, {"0x1.0x7.0x1", SB_ERR_CHECKSUM}, {"2", SB_ERR_CHECKSUM}};
  configure();
  flash_.drop_writes(true);
  char out[SB_INFO_OUT_LEN];
  for (const Case &c : cases) {
    sb_proc_info p = record(c.version, 0, false);
    put_copy(0, p);
    put_copy(1, p);
    std::string log = sim::capture_stdout([&] { EXPECT_EQ(entry(2, nullptr, out), c.code) << c.version; });
    // The error is logged before the version is looked at, so both outcomes show it.
    EXPECT_THAT(log, HasSubstr("sb manufacture result crc check err[0x80000017]\n"));
    if (c.code == 0) {
      EXPECT_THAT(log, HasSubstr("sb recover check sum successfully\n")) << c.version;
      EXPECT_EQ(result(), "get security boot info success.");
    } else {
      EXPECT_EQ(result(), "get security boot info fail.");
    }
  }
}

TEST_F(SecBoot, ActiveStateReadsTheFirstCopyThatCarriesTheMagic) {
  configure();
  u32 st = 99;
  EXPECT_EQ(entry(4, nullptr, &st), 0u);  // erased: neither carries the magic
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(result(), "get active state success.");
  // Copy 0 is still erased, so the read moves on to copy 1; once copy 0 carries the magic as well,
  // it wins.
  put_state(1, SB_ACTIVE_STATE_MAGIC, 7);
  EXPECT_EQ(entry(4, nullptr, &st), 0u);
  EXPECT_EQ(st, 7u);
  put_state(0, SB_ACTIVE_STATE_MAGIC, 5);
  EXPECT_EQ(entry(4, nullptr, &st), 0u);
  EXPECT_EQ(st, 5u);
  // A failed read ends the command at once, even though copy 1 holds a usable state.
  flash_.fail(StationFlash::Op::Read, 1);
  EXPECT_EQ(entry(4, nullptr, &st), SB_ERR_READ_FLASH);
  EXPECT_EQ(result(), "get active state fail.");
  EXPECT_EQ(entry(4, nullptr, nullptr), SB_ERR_PTR_NULL);
  EXPECT_EQ(result(), "get active state fail.");
}

TEST_F(SecBoot, SetActiveStateWritesOnlyWhatDiffers) {
  configure();
  // Both areas are erased and need a write. Repeating the same state writes nothing, and after
  // area 1 alone has been changed one more write brings the total to 3.
  EXPECT_EQ(entry(5, reinterpret_cast<void *>(uintptr_t{2})), 0u);
  EXPECT_EQ(flash_.calls(StationFlash::Op::Write), 2u);
  EXPECT_EQ(entry(5, reinterpret_cast<void *>(uintptr_t{2})), 0u);
  EXPECT_EQ(flash_.calls(StationFlash::Op::Write), 2u);
  put_state(1, SB_ACTIVE_STATE_MAGIC, 9);
  EXPECT_EQ(entry(5, reinterpret_cast<void *>(uintptr_t{2})), 0u);
  EXPECT_EQ(flash_.calls(StationFlash::Op::Write), 3u);
  EXPECT_EQ(state(1).state, 2u);
  flash_.fail(StationFlash::Op::Write, 1);
  EXPECT_EQ(entry(5, reinterpret_cast<void *>(uintptr_t{4})), SB_ERR_WRITE_FLASH);
  EXPECT_EQ(result(), "set active state fail.");
  // The failed write to area 0 ends the command with the old state still in place, before area 1
  // is touched.
  EXPECT_EQ(state(0).state, 2u);
}

TEST_F(SecBoot, UnknownCommandCodes) {
  configure();
  // These codes must not reach the closing message, which indexes kCmdNames with the command, and
  // that table ends at 5.
  for (i32 cmd : {6, 7, -1}) {
    EXPECT_EQ(entry(cmd, nullptr), SB_ERR_FAIL) << cmd;
    EXPECT_EQ(result(), "invalide cmd_code fail.") << cmd;
  }
}

TEST_F(SecBoot, TracesFollowTheSwitch) {
  configure();
  u32 st = 0;
  g_sb_dbg_switch = 0x101;
  std::string both = sim::capture_stdout([&] { entry(4, nullptr, &st); });
  EXPECT_THAT(both, HasSubstr("rst chk...success.\r\n"));
  // The step text ends in a dot of its own, which gives four dots in a row.
  EXPECT_THAT(both, HasSubstr("proc_active_state_0 load....success.\r\n"));
  g_sb_dbg_switch = 0;
  flash_.fail(StationFlash::Op::Read, 1);
  std::string none = sim::capture_stdout([&] { entry(4, nullptr, &st); });
  EXPECT_THAT(none, Not(HasSubstr("load.")));
  g_sb_dbg_switch = 0x1;
  // The failure armed above was used up by the previous call, so it has to be armed again.
  flash_.fail(StationFlash::Op::Read, 1);
  std::string fail = sim::capture_stdout([&] { entry(4, nullptr, &st); });
  EXPECT_THAT(fail, HasSubstr("proc_active_state_0 load. err, return err_act_read_flash.\r\n"));
  EXPECT_THAT(fail, Not(HasSubstr("success.\r\n")));
}

// Every key block byte sequence is searched for in everything the
// activation printed or logged, raw and as hexadecimal text.
TEST_F(SecBoot, NoKeyByteReachesAnyOutput) {
  dc_log_set_level(4);
  g_sb_dbg_switch = 0x101;
  std::vector<u8> keys = key_blocks();
  char out[SB_INFO_OUT_LEN];
  std::string text = sim::capture_stdout([&] {
    configure();
    entry(1, keys.data());
    for (uintptr_t sub = 0; sub < 3; sub++) entry(2, reinterpret_cast<void *>(sub), out);
    entry(3, nullptr);
    // Ends with an activation that fails at its first record write, so the error path's output is
    // searched as well.
    flash_.fail(StationFlash::Op::Write, 1);
    entry(1, keys.data());
  });
  // Each sub-command overwrites out, so this adds the text of the last one; the earlier ones are
  // covered as far as they were logged.
  text += out;
  // Dumps print four bytes without a space between them, so a key word that starts such a group
  // would show up as these eight digits.
  for (size_t i = 0; i + 4 <= keys.size(); i += 4) {
    std::string raw(reinterpret_cast<const char *>(keys.data() + i), 4);
    char hex[9];
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", keys[i], keys[i + 1], keys[i + 2], keys[i + 3]);
    ASSERT_EQ(text.find(raw), std::string::npos) << i;
    ASSERT_EQ(text.find(hex), std::string::npos) << i;
  }
  // Takes the whole simulated flash, so a key stored outside the two records would be found too.
  std::vector<u8> stored = flash_.bytes(0, 0x4000);
  for (size_t i = 0; i + 8 <= keys.size(); i += 8)
    ASSERT_EQ(std::search(stored.begin(), stored.end(), keys.begin() + static_cast<long>(i),
                          keys.begin() + static_cast<long>(i + 8)),
              stored.end());
  EXPECT_TRUE(sram_empty());  // the last, failed activation cleared the window
}

TEST_F(SecBoot, RealSecureBootAnswerIsCachedOnlyWhenTheRequestSucceeded) {
  int calls = 0;
  int fail = 1;
  sysctl_->on(kSecBootMode, [&](unsigned long arg) {
    calls++;
    if (fail) {
      errno = EIO;
      return -1;
    }
    u32 one = 1;
    memcpy(reinterpret_cast<void *>(arg), &one, 4);
    return 0;
  });
  EXPECT_EQ(dc_cpu_is_real_sec_boot(), 0u);
  fail = 0;
  EXPECT_EQ(dc_cpu_is_real_sec_boot(), 1u);
  EXPECT_EQ(dc_cpu_is_real_sec_boot(), 1u);
  // Three questions but two requests: the failed one was repeated, and the third answer came from
  // the cache.
  EXPECT_EQ(calls, 2);
}

TEST_F(SecBoot, RealSecureBootWithoutTheNodeIsNotCached) {
  board_.remove_node("/dev/tovi_sysctl0");
  std::string log = sim::capture_stdout([] { EXPECT_EQ(dc_cpu_is_real_sec_boot(), 0u); });
  EXPECT_THAT(log, HasSubstr("open /dev/tovi_sysctl0 fail errno<"));
  // Once a driver is installed again, its answer counts, which shows that the 0 given for the
  // missing node was not kept.
  sim::install_tovi_sysctl(board_)->on(kSecBootMode, [](unsigned long arg) {
    u32 one = 1;
    memcpy(reinterpret_cast<void *>(arg), &one, 4);
    return 0;
  });
  EXPECT_EQ(dc_cpu_is_real_sec_boot(), 1u);
}

}  // namespace
