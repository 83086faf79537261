// Efuse provisioning against the fake one-time-programmable controller:
// placement in reversed order, bounds without wrap-around, write-once
// behaviour, the burn functions and that no efuse byte is printed.
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/bootheader.h"
#include "bsp/log.h"
#include "security/bootheader/efuse_internal.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/efuse_ctrl.h"
#include "sim/drivers/tovi_sysctl.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixture with a fake efuse controller and a fake sysctl driver on a simulated board. Tests call
// the exported functions and then look at the controller: last_image() for the image most recently
// sent, fuses() for what has been programmed so far, requests() to prove that a refusal never
// reached the node. GoogleTest builds a new fixture for each test, so programmed words do not
// carry over from one test to the next.
class Efuse : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::capture_stdout([] { __bsp_log(BSP_LOG_LEVEL_DETAIL, "start\n"); });
    efuse_ = sim::install_efuse_ctrl(board_);
    sysctl_ = sim::install_tovi_sysctl(board_);
  }
  // Sets the answer the secure-boot query gets from the sysctl node. The lambda takes `on` by
  // value because it runs long after this call has returned.
  void sec_boot(u32 on) {
    sysctl_->on(0xFF010008, [on](unsigned long arg) {
      memcpy(reinterpret_cast<void *>(arg), &on, 4);
      return 0;
    });
  }
  // Captures stdout because a write that passes the parameter checks prints a masked dump; the
  // text is handed back only when `out` is given.
  u32 write(u32 off, const std::vector<u8> &d, std::string *out = nullptr) {
    u32 r = 0;
    std::string text = sim::capture_stdout([&] { r = dc_write_private_key_to_efuse(off, d.data(), static_cast<u32>(d.size())); });
    if (out) *out = text;
    return r;
  }
  sim::Board board_;
  std::shared_ptr<sim::EfuseCtrl> efuse_;
  std::shared_ptr<sim::ToviSysctl> sysctl_;
};

TEST_F(Efuse, DataIsPlacedInReversedOrder) {
  // Third case traced: 6 bytes make 2 words, so word 0 (1, 2, 3, 4) lands swapped at 20..23 and
  // word 1 (5, 6, 0, 0) at 16..19 as 0, 0, 6, 5. at_off is therefore longer than data there.
  struct Case {
    u32 off;
    std::vector<u8> data;
    std::vector<u8> at_off;  // the image bytes from off on
  } cases[] = {
      {4, {0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}},
      {0, {0xA1, 0xA2, 0xA3, 0xA4}, {0xA4, 0xA3, 0xA2, 0xA1}},
      {16, {1, 2, 3, 4, 5, 6}, {0, 0, 6, 5, 4, 3, 2, 1}},  // the missing bytes of the last word are 0
      {296, {9, 8, 7, 6}, {6, 7, 8, 9}},
  };
  for (const Case &c : cases) {
    // All cases write to the same board, so their word ranges must not overlap: a word that is
    // already programmed would be refused.
    ASSERT_EQ(write(c.off, c.data), 0u) << c.off;
    std::vector<u8> img = efuse_->last_image();
    ASSERT_EQ(img.size(), 300u);
    EXPECT_EQ(std::vector<u8>(img.begin() + c.off, img.begin() + c.off + c.at_off.size()), c.at_off) << c.off;
    // The whole 300-byte image is sent for each write, so everything outside the written range has
    // to be 0.
    for (u32 i = 0; i < 300; i++) {
      if (i < c.off || i >= c.off + c.at_off.size()) {
        EXPECT_EQ(img[i], 0) << c.off << " " << i;
      }
    }
  }
}

TEST_F(Efuse, WriteRefusals) {
  std::vector<u8> d(8, 1);
  EXPECT_EQ(dc_write_private_key_to_efuse(0, nullptr, 8), 0xFFFFFFFFu);
  EXPECT_EQ(write(2, d), 0xFFFFFFFEu);
  // 296 + 8 is 304, past the 300-byte image, although the offset alone is valid.
  EXPECT_EQ(write(296, d), 0xFFFFFFFDu);
  // In 32 bits 4 + 0xFFFFFFFE is 2, which would look in range; the code compares len with 300 - 4
  // instead. The vector holds only 8 bytes, so the refusal must also come before any data is read.
  EXPECT_EQ(dc_write_private_key_to_efuse(4, d.data(), 0xFFFFFFFE), 0xFFFFFFFDu);  // offset + len wraps
  EXPECT_EQ(dc_write_private_key_to_efuse(0xFFFFFFFC, d.data(), 8), 0xFFFFFFFDu);
  EXPECT_EQ(efuse_->requests().size(), 0u);
  // With the node gone, valid arguments get through the parameter checks and fail at the open,
  // which has its own code.
  board_.remove_node("/dev/efuse_ctrl0");
  std::string text;
  EXPECT_EQ(write(0, d, &text), 7u);
  EXPECT_THAT(text, HasSubstr("open /dev/efuse_ctrl0 fail errno<"));
}

TEST_F(Efuse, ProgrammedWordsCannotBeWrittenAgain) {
  std::vector<u8> d = {1, 2, 3, 4};
  ASSERT_EQ(write(8, d), 0u);
  // The ioctl's -1 becomes 0xFFFFFFFF, the same value a null data pointer gives, so the code alone
  // does not tell the two apart.
  EXPECT_EQ(write(8, {5, 6, 7, 8}), 0xFFFFFFFFu);  // the controller refuses
  EXPECT_EQ(write(12, {5, 6, 7, 8}), 0u);          // a fresh word
  std::vector<u8> f = efuse_->fuses();
  EXPECT_EQ(std::vector<u8>(f.begin() + 8, f.begin() + 16), (std::vector<u8>{4, 3, 2, 1, 8, 7, 6, 5}));
  EXPECT_EQ(efuse_->writes_accepted(), 2u);
}

TEST_F(Efuse, NoEfuseByteIsPrinted) {
  std::vector<u8> d(32);
  // Bytes 0xC0 to 0xDF are easy to recognise in a dump; the searches below try neighbouring bytes
  // in both data order and reversed order.
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<u8>(0xC0 + i);
  std::string text;
  // 268 + 32 is exactly 300, so this write also covers the last allowed range.
  ASSERT_EQ(write(268, d, &text), 0u);
  EXPECT_THAT(text, HasSubstr("efuse to write is\n"));
  EXPECT_THAT(text, HasSubstr("\r\n0x10: ******** ******** ******** ********\r\n"));
  for (const char *hex : {"c0c1", "c1c0", "c3c2", "dedf", "dfde"}) EXPECT_THAT(text, Not(HasSubstr(hex)));
  std::string shown = sim::capture_stdout([] { EXPECT_EQ(dc_show_private_key_form_efuse(), 0u); });
  // The read is 304 bytes, so the line at 0x120 (288) is a full 16 bytes and the last one; a dump
  // of the 300-byte image would end it after 12.
  EXPECT_THAT(shown, HasSubstr("\r\n0x120: ******** ******** ******** ********\n"));
  for (const char *hex : {"c0c1", "c1c0", "c3c2", "dedf", "dfde"}) EXPECT_THAT(shown, Not(HasSubstr(hex)));
}

TEST_F(Efuse, ReadChecks) {
  u8 buf[304];
  EXPECT_EQ(dc_read_private_key_from_efuse(nullptr, 304), 0xFFFFFFFFu);
  EXPECT_EQ(dc_read_private_key_from_efuse(buf, 300), 0xFFFFFFFEu);
  ASSERT_EQ(write(0, {1, 2, 3, 4}), 0u);
  EXPECT_EQ(dc_read_private_key_from_efuse(buf, 304), 0u);
  // Reads return the stored order: byte 0 is the last byte of the word written, not the first.
  EXPECT_EQ(buf[0], 4);
  board_.remove_node("/dev/efuse_ctrl0");
  // The show function returns 0 even when the read fails, so the failure is visible only in its
  // text.
  std::string shown = sim::capture_stdout([] { EXPECT_EQ(dc_show_private_key_form_efuse(), 0u); });
  EXPECT_THAT(shown, HasSubstr("get private key from efuse failed\n"));
}

TEST_F(Efuse, SafeBoardNeedsAConfiguredDigest) {
  bool zero = true;
  for (u8 b : g_ca_hash) zero = zero && b == 0;
  // With a real digest in the build the burn would go ahead, so the refusal can only be tested
  // when the digest is all zero.
  if (!zero) GTEST_SKIP() << "this build carries a root-certificate digest";
  std::string text = sim::capture_stdout([] {
    EXPECT_EQ(dc_burn_safe_board(), DC_EFUSE_ERR_NO_DIGEST);
    EXPECT_EQ(dc_xtn_burn_safe_board(), DC_EFUSE_ERR_NO_DIGEST);
  });
  EXPECT_THAT(text, HasSubstr("root certificate digest not configured"));
  EXPECT_EQ(efuse_->requests().size(), 0u);
}

TEST_F(Efuse, SafeBoardRecord) {
  u8 digest[DC_CA_HASH_LEN];
  for (u32 i = 0; i < DC_CA_HASH_LEN; i++) digest[i] = static_cast<u8>(i + 1);
  std::string text = sim::capture_stdout([&] { EXPECT_EQ(bsp::bootheader::burn_safe_board(digest), 0u); });
  std::vector<u8> img = efuse_->last_image();
  // Record byte i lands at 299 - i of the image.
  EXPECT_EQ(img[299 - 3], 0xFF);
  EXPECT_EQ(img[299 - 43], 1);
  // The digest starts at record byte 268, so its byte i lands at image byte 31 - i: it fills the
  // start of the image, reversed.
  for (u32 i = 0; i < DC_CA_HASH_LEN; i++) EXPECT_EQ(img[299 - 268 - i], digest[i]) << i;
  EXPECT_THAT(text, Not(HasSubstr("0102")));
  // Burning the identical record again is refused too: the controller does not accept a programmed
  // word even with the same value.
  text = sim::capture_stdout([&] { EXPECT_EQ(bsp::bootheader::burn_safe_board(digest), 0xFFFFFFFFu); });
  EXPECT_THAT(text, HasSubstr("write private key and ns forbid fail, ret 0xffffffff\n"));
}

TEST_F(Efuse, ChipVersionIsBurntOnce) {
  EXPECT_EQ(dc_burn_chip_version(), 0u);
  std::vector<u8> img = efuse_->last_image();
  // Byte 26 of the 300-byte record lands at 299 - 26 in the image.
  EXPECT_EQ(img[299 - 26], 16);
  std::string text = sim::capture_stdout([] { EXPECT_EQ(dc_burn_chip_version(), 0xFFFFFFFFu); });
  EXPECT_THAT(text, HasSubstr("burn chip version fail, ret 0xffffffff\n"));
}

TEST_F(Efuse, BootFlag) {
  sec_boot(0);
  std::string text = sim::capture_stdout([] {
    EXPECT_EQ(dc_burn_bt_flag(), DC_EFUSE_ERR_NOT_SEC_BOOT);
    EXPECT_EQ(dc_acquire_bt_flag(), 0xFFFFFFFFu);
  });
  EXPECT_THAT(text, HasSubstr("not sec boot burn bt flag fail\n"));
  EXPECT_THAT(text, HasSubstr("cpu not sec boot, get bt flag fail\n"));
}

TEST_F(Efuse, BootFlagOnASecureChip) {
  sec_boot(1);
  // The flag is byte 298 of the record: it lands at 299 - 298 of the image,
  // and no other byte is burnt.
  EXPECT_EQ(dc_burn_bt_flag(), 0u);
  std::vector<u8> img = efuse_->last_image();
  ASSERT_EQ(img.size(), 300u);
  for (u32 i = 0; i < 300; i++) EXPECT_EQ(img[i], i == 299 - 298 ? 1 : 0) << i;
  std::string text = sim::capture_stdout([] { EXPECT_EQ(dc_burn_bt_flag(), 0xFFFFFFFFu); });
  EXPECT_THAT(text, HasSubstr("write private key and ns forbid fail, ret 0xffffffff\n"));
  sysctl_->on(0xFF01000F, [](unsigned long arg) {
    u32 flag = 0x5A;
    memcpy(reinterpret_cast<void *>(arg), &flag, 4);
    return 0;
  });
  EXPECT_EQ(dc_acquire_bt_flag(), 0x5Au);
  sysctl_->on(0xFF01000F, [](unsigned long) {
    errno = EIO;
    return -1;
  });
  EXPECT_EQ(dc_acquire_bt_flag(), 0xFFFFFFFFu);
}

}  // namespace
