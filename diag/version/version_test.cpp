// Tests of the driver version report over simulated module version files.
#include <gtest/gtest.h>

#include <string>

#include "bsp/version.h"
#include "sim/board.h"

namespace {

// Fifteen characters: the 7-character label, the first 7 of the library version (10.60T01 is cut
// to 10.60T0) and ";".
constexpr char kHead[] = "CbbDrv:10.60T0;";

std::string report(u32 size, u32 *rc) {
  // The non-zero fill makes every NUL expected later proof that the call itself cleared the
  // buffer, unused tail included.
  std::string buf(size, '\x55');
  *rc = dc_version_get(buf.data(), size);
  return buf;
}

TEST(Version, SizeBoundsAndArguments) {
  sim::Board b;
  EXPECT_EQ(dc_version_get(nullptr, 64), DC_VERSION_ERR_PARAM);
  char one[1];
  EXPECT_EQ(dc_version_get(one, 0), DC_VERSION_ERR_PARAM);
  u32 rc;
  // The 15-byte head would fit, but 16 is the minimum because a NUL must follow it. The buffer is
  // cleared before that check, so a refused call leaves only zeroes.
  std::string small = report(15, &rc);
  EXPECT_EQ(rc, DC_VERSION_ERR_SIZE);
  EXPECT_EQ(small, std::string(15, '\0'));
  std::string just = report(16, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(just, std::string(kHead) + '\0');
}

TEST(Version, FieldsAreFixedWidthAndInTableOrder) {
  sim::Board b;
  // Added in the reverse of table order, so the expected text shows that the table sets the order.
  b.module_version("xhci_hcd", "1.2.3");
  b.module_version("ahci", "3.0");
  b.module_version("tovi_gpio", "V100R001C10 built today");  // cut to 7 characters
  u32 rc;
  std::string r = report(128, &rc);
  ASSERT_EQ(rc, 0u);
  std::string want = std::string(kHead) + "Gpio:V100R00;" + "Ahci:3.0" + std::string(4, '\0') + ";" +
                     "Xhci:1.2.3" + std::string(2, '\0') + ";";
  EXPECT_EQ(r.substr(0, want.size()), want);
  EXPECT_EQ(r.substr(want.size()), std::string(128 - want.size(), '\0'));
}

TEST(Version, OnlyXhciGivesTheDocumentedText) {
  sim::Board b;
  b.module_version("xhci_hcd", "1.2.3");
  u32 rc;
  std::string r = report(64, &rc);
  ASSERT_EQ(rc, 0u);
  // The explicit length keeps the embedded NULs: 15 for the head, 5 for the label, 8 for the field
  // and 1 closing NUL.
  EXPECT_EQ(r.substr(0, 29), std::string("CbbDrv:10.60T0;Xhci:1.2.3\0\0;\0", 29));
}

TEST(Version, BufferTooSmallForTheNextFieldKeepsWhatWasWritten) {
  sim::Board b;
  b.module_version("ahci", "3.0");
  b.module_version("xhci_hcd", "1.2.3");
  u32 rc;
  // Room for the head and the Ahci field (15 + 5 + 8 + 1), not for Xhci.
  std::string r = report(29, &rc);
  // Ahci needs 15 + 5 + 9 = 29 bytes and just fits; Xhci would need 28 + 5 + 9 = 42.
  EXPECT_EQ(rc, DC_VERSION_ERR_SIZE);
  EXPECT_EQ(r.substr(0, 28), std::string("CbbDrv:10.60T0;Ahci:3.0\0\0\0\0;", 28));
}

TEST(Version, EmptyAndNulBytesDoNotAbortTheReport) {
  sim::Board b;
  b.file("/sys/module/ahci/version", "");
  // Leading NULs and the blank are skipped, then the NUL after 2.1 ends the word, so x is dropped.
  b.file("/sys/module/mdio/version", std::string("\0\0 2.1\0x", 8));
  b.file("/sys/module/physmap/version", std::string("ab\0cd", 5));
  b.module_version("xhci_hcd", "1.2.3");
  u32 rc;
  std::string r = report(128, &rc);
  ASSERT_EQ(rc, 0u);
  std::string want = std::string(kHead) + "Ahci:" + std::string(7, '\0') + ";" + "MdioNew:2.1" +
                     std::string(4, '\0') + ";" + "Nor:ab" + std::string(5, '\0') + ";" + "Xhci:1.2.3" +
                     std::string(2, '\0') + ";";
  EXPECT_EQ(r.substr(0, want.size()), want);
}

TEST(Version, UnreadableVersionFileStopsWithTheSizeCode) {
  sim::Board b;
  b.dir("/sys/module/ahci/version");  // a directory opens but cannot be read
  u32 rc;
  std::string r = report(64, &rc);
  EXPECT_EQ(rc, DC_VERSION_ERR_SIZE);
  // The label is written before the read, so it stays in the buffer when the read fails.
  EXPECT_EQ(r.substr(0, 20), std::string(kHead) + "Ahci:");
}

}  // namespace
