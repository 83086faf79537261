/*
 * Runs str2int over a table of texts, modes and expected values, then once with a null pointer.
 * Several texts return under different modes, which separates the effect of the mode from that of
 * the digits. The last rows go past the 16-digit and 20-digit limits and past 2^64.
 */
#include <gtest/gtest.h>

#include <string>

#include "bsp/util.h"

namespace {

struct Case {
  std::string text;
  i32 mode;
  u64 value;
};

TEST(Str2Int, Table) {
  // In "0x 1F" the prefix sets the digit count back to zero, so the blank still counts as leading
  // and the value is 31. The last row has 21 digits: 20 are collected, and the first 16 make the
  // hexadecimal value.
  const Case cases[] = {
      {"0x1A", BSP_STR2INT_AUTO, 26},
      {"0x1A", BSP_STR2INT_HEX, 26},
      {"0x1A", BSP_STR2INT_DEC, 0},
      {"0X1a", BSP_STR2INT_AUTO, 26},
      {"1A", BSP_STR2INT_AUTO, 26},
      {"10", BSP_STR2INT_AUTO, 10},
      {"10", BSP_STR2INT_DEC, 10},
      {"10", BSP_STR2INT_HEX, 16},
      {"10", 7, 10},  // any other mode is automatic
      {"12ab", BSP_STR2INT_DEC, 0},
      {"12ab", BSP_STR2INT_AUTO, 0x12AB},
      {"12ab", BSP_STR2INT_HEX, 0x12AB},
      {"  42 ", BSP_STR2INT_AUTO, 42},
      {" \t7\n8", BSP_STR2INT_AUTO, 7},
      {"-5", BSP_STR2INT_AUTO, 0},
      {"+5", BSP_STR2INT_AUTO, 0},
      {"", BSP_STR2INT_AUTO, 0},
      {"x12", BSP_STR2INT_AUTO, 0},
      {"0x", BSP_STR2INT_AUTO, 0},
      {"5x3", BSP_STR2INT_AUTO, 5},
      {"12x", BSP_STR2INT_AUTO, 12},
      {"0x 1F", BSP_STR2INT_AUTO, 31},
      {"0x1Fg", BSP_STR2INT_AUTO, 31},
      {"007", BSP_STR2INT_AUTO, 7},
      {"00x5", BSP_STR2INT_AUTO, 0},  // 'x' behind two digits stops: the value is 00
      {"0x" + std::string("0123456789abcdef01"), BSP_STR2INT_AUTO, 0x0123456789ABCDEFull},
      {"0x" + std::string("fedcba9876543210ff"), BSP_STR2INT_DEC, 0},
      {"99999999999999999999", BSP_STR2INT_AUTO, 7766279631452241919ull},  // 10^20-1 mod 2^64
      {"18446744073709551615", BSP_STR2INT_DEC, 18446744073709551615ull},
      {"18446744073709551616", BSP_STR2INT_DEC, 0},
      {"123456789012345678901234", BSP_STR2INT_DEC, 12345678901234567890ull},  // first 20 digits
      {"1234567890abcdef12345", BSP_STR2INT_AUTO, 0x1234567890ABCDEFull},
  };
  for (const auto &c : cases) {
    // The rows share this one check, so the message has to name the text and mode that failed.
    EXPECT_EQ(str2int(c.text.c_str(), c.mode), c.value) << '"' << c.text << "\" mode " << c.mode;
  }
  EXPECT_EQ(str2int(nullptr, BSP_STR2INT_AUTO), 0u);
}

}  // namespace
