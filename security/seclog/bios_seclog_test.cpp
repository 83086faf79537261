// The BIOS security log on two simulated block devices: line delivery,
// CRC fallback from area 0 to area 1, head choice, buffer bounds, marking
// the log exported, and the failures of each step.
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/log.h"
#include "bsp/secboot.h"
#include "security/seclog/seclog_parse.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/sec_boot.h"

namespace {

using ::testing::HasSubstr;
using bsp::seclog::crc16_xmodem;

// The area length is 0x1FF80 bytes, which is 1023 slots of 128 bytes. The head takes the first
// slot, which leaves 1022 for lines.
constexpr u32 kLen = NB_SECLOG_AREA_LEN;
constexpr u32 kRec = NB_SECLOG_REC_SIZE;
constexpr u32 kOff0 = 0x1000;  // area 0: /dev/mtdblock3 at 0x1000
constexpr u32 kOff1 = 0;       // area 1: /dev/mtdblock4 at 0

// The nine-digit string is the customary check input for this CRC, and 0x31C3 its known result.
// The empty text gives 0, so an all-zero slot counts as an intact empty line.
TEST(SecLogCrc, Xmodem) {
  struct Case {
    const char *text;
    u16 crc;
  } cases[] = {{"123456789", 0x31C3}, {"", 0}, {"A", 0x58E5}};
  for (const Case &c : cases) EXPECT_EQ(crc16_xmodem(c.text, strlen(c.text)), c.crc) << c.text;
}

// Builds the flash image of one area in memory. The setters return the object so that a head and
// its lines can be chained. Nothing reaches a simulated device until put() copies the image.
struct Area {
  std::vector<u8> b = std::vector<u8>(kLen, 0);
  Area &head(u32 init, u32 exp, i32 next) {
    memcpy(&b[0], &init, 4);
    memcpy(&b[4], &exp, 4);
    memcpy(&b[8], &next, 4);
    return *this;
  }
  // Line i goes into slot i + 1, because slot 0 holds the head. Text is cut at 126 bytes, and the
  // CRC covers only those text bytes, not the zero padding. It is stored low byte first at 126 and
  // 127. With good false, the XOR by a nonzero constant guarantees a mismatch.
  Area &line(u32 i, const std::string &text, bool good = true) {
    u8 *slot = &b[(i + 1) * kRec];
    memset(slot, 0, kRec);
    memcpy(slot, text.data(), text.size() < 126 ? text.size() : 126);
    u16 crc = crc16_xmodem(text.data(), text.size() < 126 ? text.size() : 126);
    if (!good) crc ^= 0x1111;
    slot[126] = static_cast<u8>(crc);
    slot[127] = static_cast<u8>(crc >> 8);
    return *this;
  }
};

constexpr u32 kInit = 0x646F6E65, kExported = 0x444F4E45;

// The code under test keeps the location and its state in process-wide variables that nothing here
// resets. Tests that expect a first request, a failed one or none at all therefore need a process
// in which no earlier get has run.
class SecLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first log call of a process attaches the log area; take it here.
    sim::capture_stdout([] { __bsp_log(BSP_LOG_LEVEL_DETAIL, "start\n"); });
    drv_ = sim::install_sec_boot(board_);
    // The order is device, offset, device, offset, the same as the four location words the reader
    // indexes as 2 * k and 2 * k + 1.
    drv_->seclog_location(3, kOff0, 4, kOff1);
    // Each device ends exactly where its area ends, here at 0x1000 + 0x1FF80 = 0x20F80. The two
    // offsets differ, so mixing up the areas would show.
    dev0_ = board_.add_mem("/dev/mtdblock3", kOff0 + kLen);
    dev1_ = board_.add_mem("/dev/mtdblock4", kLen);
  }
  void put(const Area &a0, const Area &a1) {
    memcpy(dev0_->data() + kOff0, a0.b.data(), kLen);
    memcpy(dev1_->data() + kOff1, a1.b.data(), kLen);
  }
  // A len of 0 stands for the whole buffer, so this helper cannot pass a real length of zero. The
  // record size is dropped.
  u32 get(std::vector<u8> &buf, u32 *count, u32 len = 0) {
    u32 rec = 0;
    return nb_get_bios_seclog(buf.data(), len ? len : static_cast<u32>(buf.size()), count, &rec);
  }
  std::string rec(const std::vector<u8> &buf, u32 i) { return std::string(reinterpret_cast<const char *>(&buf[i * kRec])); }

  sim::Board board_;
  std::shared_ptr<sim::SecBoot> drv_;
  std::shared_ptr<sim::MemNode> dev0_, dev1_;
};

// The 0xEE fill shows that nothing is written behind the third record, which ends at byte 3 * 128
// = 384.
TEST_F(SecLog, LinesAreDeliveredOneRecordEach) {
  Area a;
  a.head(kInit, 0, 3).line(0, "secure boot ok").line(1, "image verified").line(2, "");
  put(a, a);
  std::vector<u8> buf(8 * kRec, 0xEE);
  u32 count = 99, rs = 0;
  std::string log = sim::capture_stdout([&] { EXPECT_EQ(nb_get_bios_seclog(buf.data(), buf.size(), &count, &rs), 0u); });
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(rs, 128u);
  EXPECT_EQ(rec(buf, 0), "secure boot ok");
  EXPECT_EQ(rec(buf, 1), "image verified");
  EXPECT_EQ(rec(buf, 2), "");
  EXPECT_EQ(buf[3 * kRec], 0xEE);
  EXPECT_THAT(log, HasSubstr("[get_sec_log_cfg]SecLog flash cfg: 0x3 0x1000 0x4 0x0\n"));
}

TEST_F(SecLog, DamagedLinesFallBackToAreaOneThenToThePlaceholder) {
  Area a0, a1;
  a0.head(kInit, 0, 4).line(0, "zero").line(1, "one", false).line(2, "two", false).line(3, "three", false);
  a1.head(kInit, 0, 4).line(0, "ZERO").line(1, "one from area 1").line(2, "two", false).line(3, "three", false);
  put(a0, a1);
  std::vector<u8> buf(4 * kRec);
  u32 count = 0;
  std::string log = sim::capture_stdout([&] { EXPECT_EQ(get(buf, &count), 0u); });
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(rec(buf, 0), "zero");
  EXPECT_EQ(rec(buf, 1), "one from area 1");
  EXPECT_EQ(rec(buf, 2), "This seclog crc check failed! 2st");
  EXPECT_EQ(rec(buf, 3), "This seclog crc check failed! 3st");
  EXPECT_THAT(log, HasSubstr("[dc_sec_log_fill]seclog(1) crc error, crc=0x"));
}

// With 126 bytes the text runs right up to the CRC, with no zero byte between them. The delivered
// record still has room for its terminator at index 126.
TEST_F(SecLog, FullLengthLineWithoutTerminatorIsDeliveredWhole) {
  std::string text(126, 'q');
  Area a;
  a.head(kInit, 0, 1).line(0, text);
  put(a, a);
  std::vector<u8> buf(kRec);
  u32 count = 0;
  EXPECT_EQ(get(buf, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(rec(buf, 0), text);
}

// A next_pos of 1500 is lowered to 1022, so the last line delivered is number 1021.
TEST_F(SecLog, NextPosAboveTheSlotsIsCut) {
  Area a;
  a.head(kInit, 0, 1500);
  for (u32 i = 0; i < NB_SECLOG_MAX_LINES; i++) a.line(i, "l" + std::to_string(i));
  put(a, a);
  std::vector<u8> buf(NB_SECLOG_MAX_LINES * kRec);
  u32 count = 0;
  EXPECT_EQ(get(buf, &count), 0u);
  EXPECT_EQ(count, 1022u);
  EXPECT_EQ(rec(buf, 1021), "l1021");
}

// Line i needs (i + 1) * 128 bytes: at length 255 the second line would need 256 and is refused.
// At 127 not even the first fits, yet the call still returns 0 with a count of 0. The byte at
// index len guards against overruns.
TEST_F(SecLog, OnlyRecordsThatFitAreWrittenAndCounted) {
  Area a;
  a.head(kInit, 0, 2).line(0, "first").line(1, "second");
  put(a, a);
  struct Case {
    u32 len;
    u32 count;
  } cases[] = {{256, 2}, {255, 1}, {128, 1}, {127, 0}};
  for (const Case &c : cases) {
    std::vector<u8> buf(c.len + 8, 0xEE);
    u32 count = 99;
    std::string log = sim::capture_stdout([&] { EXPECT_EQ(get(buf, &count, c.len), 0u); });
    EXPECT_EQ(count, c.count) << c.len;
    EXPECT_EQ(buf[c.len], 0xEE) << c.len;
    if (c.count < 2) {
      EXPECT_THAT(log, HasSubstr("[dc_sec_log_fill]buf len is not enough!\n"));
    }
  }
}

// Both areas hold the same lines, so the count alone reveals whose head was used: 1 for area 0, 2
// for area 1. A negative next_pos makes a head invalid even when its init word is right.
TEST_F(SecLog, HeadChoice) {
  struct Case {
    const char *name;
    u32 init0;
    i32 next0;
    u32 init1;
    i32 next1;
    u32 result;
    u32 count;
    const char *first;
  } cases[] = {
      {"both valid: area 1's head", kInit, 1, kInit, 2, 0, 2, "a"},
      {"area 0 invalid: area 1's head", 0, 1, kInit, 2, 0, 2, "a"},
      {"area 1 invalid: area 0's head", kInit, 1, 0xFFFFFFFF, 2, 0, 1, "a"},
      {"negative next_pos in area 1", kInit, 1, kInit, -1, 0, 1, "a"},
      {"both invalid", 0xFFFFFFFF, 1, 0, 2, 0xFFFFFFFC, 0, nullptr},
  };
  for (const Case &c : cases) {
    Area a0, a1;
    a0.head(c.init0, 0, c.next0).line(0, "a").line(1, "b");
    a1.head(c.init1, 0, c.next1).line(0, "a").line(1, "b");
    put(a0, a1);
    std::vector<u8> buf(4 * kRec);
    u32 count = 99;
    std::string log = sim::capture_stdout([&] { EXPECT_EQ(get(buf, &count), c.result) << c.name; });
    EXPECT_EQ(count, c.count) << c.name;
    if (c.first) {
      EXPECT_EQ(rec(buf, 0), c.first) << c.name;
    }
    if (c.result != 0) {
      EXPECT_THAT(log, HasSubstr("Main seclog area head destoyed or no new seclog, init_sts:0xffffffff"));
      EXPECT_THAT(log, HasSubstr("Both seclog area head destoyed or no new seclog!"));
      EXPECT_THAT(log, HasSubstr("[parse_sec_log]fails to get active seclog, ret:-3!\n"));
    }
  }
}

// Area 1's head is in use, so its image is written to both areas: area 0 loses its line "y" and
// the two become identical. Clearing an exported log again returns 0 before any write.
TEST_F(SecLog, ClearMarksBothAreasExported) {
  Area a0, a1;
  a0.head(kInit, 0, 2).line(0, "x").line(1, "y");
  a1.head(kInit, 0, 1).line(0, "x");
  put(a0, a1);
  EXPECT_EQ(nb_clear_bios_seclog(), 0xFFFFFFFFu);  // the location is read by the first get
  std::vector<u8> buf(4 * kRec);
  u32 count = 0;
  ASSERT_EQ(get(buf, &count), 0u);
  EXPECT_EQ(nb_clear_bios_seclog(), 0u);
  for (const u8 *area : {dev0_->data() + kOff0, dev1_->data() + kOff1}) {
    bsp::seclog::Head h = bsp::seclog::read_head(area, kLen);
    EXPECT_EQ(h.init_sts, kInit);
    EXPECT_EQ(h.export_sts, kExported);
    EXPECT_EQ(h.next_pos, 0);
  }
  EXPECT_EQ(memcmp(dev0_->data() + kOff0, dev1_->data() + kOff1, kLen), 0);
  count = 99;
  std::string log = sim::capture_stdout([&] { EXPECT_EQ(get(buf, &count), 0u); });
  EXPECT_EQ(count, 0u);
  EXPECT_THAT(log, HasSubstr("bios seclog has been exported!\n"));
  EXPECT_EQ(nb_clear_bios_seclog(), 0u);
}

// The get beforehand is needed because clear refuses to run until the location has been read. Area
// 0 is written first, so the second row fails after area 0 is already marked. The messages differ
// in "flash_write" against "flash write", and 0x5 is EIO.
TEST_F(SecLog, ClearWriteFailures) {
  Area a;
  a.head(kInit, 0, 1).line(0, "x");
  std::vector<u8> buf(4 * kRec);
  u32 count = 0;
  put(a, a);
  ASSERT_EQ(get(buf, &count), 0u);
  struct Case {
    std::shared_ptr<sim::MemNode> node;
    const char *msg;
  } cases[] = {{dev0_, "[clear_sec_log]flash_write(0x3, 0x1000, 0x1FF80)failed(0x5)\n"},
               {dev1_, "[clear_sec_log]flash write(0x4, 0x0, 0x1FF80)failed(0x5)\n"}};
  for (const Case &c : cases) {
    put(a, a);
    c.node->fail(sim::Op::Write, 1, EIO);
    std::string log = sim::capture_stdout([&] { EXPECT_EQ(nb_clear_bios_seclog(), 0xFFFFFFFCu); });
    EXPECT_THAT(log, HasSubstr(c.msg));
    EXPECT_THAT(log, HasSubstr("clear seclog failed. ret:0xFFFFFFFC\n"));
  }
}

// One unreadable area fails the whole call, even though area 0 was read without error. Removing
// the node then makes the path lookup fail, before any open.
TEST_F(SecLog, AreaReadFailures) {
  Area a;
  a.head(kInit, 0, 1).line(0, "x");
  put(a, a);
  std::vector<u8> buf(4 * kRec);
  u32 count = 99;
  dev1_->fail(sim::Op::Read, 1, EIO);
  std::string log = sim::capture_stdout([&] { EXPECT_EQ(get(buf, &count), 0xFFFFFFFDu); });
  EXPECT_EQ(count, 0u);
  EXPECT_THAT(log, HasSubstr("[read_sec_log]read flash(0x4, 0x0, 0x1FF80) failed(0x5)\n"));
  EXPECT_THAT(log, HasSubstr("read seclog failed. ret:0xFFFFFFFD\n"));
  board_.remove_node("/dev/mtdblock3");
  log = sim::capture_stdout([&] { EXPECT_EQ(get(buf, &count), 0xFFFFFFFDu); });
  EXPECT_THAT(log, HasSubstr("[wr_seclog_in_flash]find /dev/mtdblock3 fails"));
}

// Once the first request has failed, a driver that answers again is not asked: the result stays
// the same and the request count stays 1. Clear fails too, as it accepts only a location that was
// read.
TEST_F(SecLog, LocationIsAskedOnceAndAFailureIsKept) {
  drv_->result(0x440F, -1, EIO);
  std::vector<u8> buf(4 * kRec);
  u32 count = 99;
  std::string log = sim::capture_stdout([&] { EXPECT_EQ(get(buf, &count), 0xFFFFFFFEu); });
  EXPECT_EQ(count, 0u);
  EXPECT_THAT(log, HasSubstr("get seclog cfg from flash err and return.\n"));
  drv_->result(0x440F, 0);
  EXPECT_EQ(get(buf, &count), 0xFFFFFFFEu);
  EXPECT_EQ(drv_->count(0x440F), 1u);
  EXPECT_EQ(nb_clear_bios_seclog(), 0xFFFFFFFFu);
}

TEST_F(SecLog, LocationWithoutTheDriver) {
  board_.remove_node("/dev/sec_boot");
  std::vector<u8> buf(4 * kRec);
  u32 count = 0;
  std::string log = sim::capture_stdout([&] { EXPECT_EQ(get(buf, &count), 0xFFFFFFFEu); });
  EXPECT_THAT(log, HasSubstr("[get_sec_log_cfg]open sec_boot failed, errno:"));
}

// The count is zeroed before the other pointers are checked, so a rejected call still resets it.
// The rejection also comes before the driver is asked, hence no requests.
TEST_F(SecLog, NullArguments) {
  std::vector<u8> buf(kRec);
  u32 count = 7, rs = 0;
  EXPECT_EQ(nb_get_bios_seclog(nullptr, 128, &count, &rs), 0xFFFFFFFFu);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(nb_get_bios_seclog(buf.data(), 128, nullptr, &rs), 0xFFFFFFFFu);
  count = 7;
  EXPECT_EQ(nb_get_bios_seclog(buf.data(), 128, &count, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(drv_->count(0x440F), 0u);
}

}  // namespace
