// The activation record's checksum, version text and repair choice.
#include <string.h>

#include <gtest/gtest.h>

#include "security/secboot/proc_info.h"

namespace {

using namespace bsp::secboot;

TEST(ProcInfo, ChecksumMakesAllWordsSumToZero) {
  sb_proc_info p;
  // The fill leaves a non-zero checksum field, which proc_checksum must skip for the total to come
  // to 0.
  memset(&p, 0x5C, sizeof p);
  p.checksum = proc_checksum(p);
  u32 sum = 0;
  const u8 *b = reinterpret_cast<const u8 *>(&p);
  for (size_t i = 0; i < sizeof p; i += 4) {
    u32 w;
    memcpy(&w, b + i, 4);
    sum += w;
  }
  EXPECT_EQ(sum, 0u);
  EXPECT_TRUE(proc_checksum_ok(p));
  p.key_block_1[7] ^= 1;
  EXPECT_FALSE(proc_checksum_ok(p));
  // Each of the 519 summed words is -1 here, so the matching checksum would be 519, not the stored
  // 0xFFFFFFFF.
  sb_proc_info erased;
  memset(&erased, 0xFF, sizeof erased);
  EXPECT_FALSE(proc_checksum_ok(erased));
}

// A leading 0 means octal, so 010.1 starts with 8. Empty parts and parts without digits count as
// 0. Sixteen characters are still accepted but cut to 32 bits, while seventeen are refused.
TEST(ProcInfo, VersionValues) {
  struct Case {
    const char *text;
    bool counted;
    u64 value;
    bool too_long;
  } cases[] = {
      {"1.7.0", true, 0x10700, false},   {"1.7.1", true, 0x10701, false},  {"0x1.0x7.0x1", true, 0x10701, false},
      {"010.1", true, 0x80100, false},   {"2", true, 0x20000, false},      {"", true, 0, false},
      {"1.2.3.4", false, 0, false},      {"1..", true, 0x10000, false},    {"abc.7", true, 0x700, false},
      {"12345678901234567.1", false, 0, true}, {"1234567890123456.1", true, (1234567890123456ull & 0xFFFFFFFFull) * 65536 + 256, false},
  };
  for (const Case &c : cases) {
    // Starting at 99 shows that the empty text really stores 0.
    u64 v = 99;
    bool tl = false;
    EXPECT_EQ(crtm_version_value(c.text, strlen(c.text) + 1, &v, &tl), c.counted) << c.text;
    EXPECT_EQ(tl, c.too_long) << c.text;
    if (c.counted) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // With no terminator, only the size limit ends the scan; the eight digits fit in 32 bits, so the
  // mask leaves them whole.
  char unterminated[8];
  memset(unterminated, '1', sizeof unterminated);
  u64 v = 0;
  bool tl = false;
  EXPECT_TRUE(crtm_version_value(unterminated, sizeof unterminated, &v, &tl));
  EXPECT_EQ(v, 11111111ull << 16);
}

// All eight flag combinations. Equal copies can differ in validity because the comparison leaves
// out the checksum word, and only equal copies that are both valid skip the write.
TEST(ProcInfo, RepairTable) {
  struct Case {
    bool equal, valid0, valid1;
    int source;
    u32 code;
    bool write;
  } cases[] = {{true, true, true, 0, 9, false},  {true, true, false, 0, 9, true}, {true, false, false, 0, 10, true},
               {true, false, true, 0, 10, true}, {false, true, false, 0, 11, true}, {false, true, true, 1, 12, true},
               {false, false, true, 1, 12, true}, {false, false, false, 0, 13, true}};
  for (const Case &c : cases) {
    RepairChoice r = repair_choice(c.equal, c.valid0, c.valid1);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.write, c.write);
  }
}

}  // namespace
