// The number parser behind the operator's memory commands: decimal or
// hexadecimal (a 0x prefix or any hexadecimal letter), leading blanks
// skipped, at most 20 digits collected.
#include "bsp/types.h"
#include "bsp/util.h"

namespace {

constexpr int kMaxDigits = 20;
constexpr int kMaxHexDigits = 16;

// The value of a digit character, or -1.
int digit_value(unsigned char c, bool *hex_letter) {
  *hex_letter = false;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') {
    *hex_letter = true;
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    *hex_letter = true;
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

extern "C" {

BSP_API u64 str2int(const char *text, i32 mode) {
  if (text == nullptr) return 0;
  u8 digits[kMaxDigits];
  int n = 0;
  bool hex = (mode == BSP_STR2INT_HEX);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);; ++p) {
    unsigned char c = *p;
    if (c == 'x' || c == 'X') {
      if (n == 0) return 0;
      if (n == 1 && digits[0] == 0) {  // a "0x" prefix
        n = 0;
        hex = true;
        continue;
      }
      break;
    }
    if (c >= 0x01 && c <= 0x20) {  // control characters and the space
      if (n == 0) continue;
      break;
    }
    bool letter = false;
    int v = digit_value(c, &letter);
    if (v < 0) break;  // any other byte, the terminator included
    digits[n++] = static_cast<u8>(v);
    if (letter) hex = true;
    if (n == kMaxDigits) break;
  }
  if (n == 0) return 0;
  u64 value = 0;
  if (hex) {
    if (mode == BSP_STR2INT_DEC) return 0;
    int count = n < kMaxHexDigits ? n : kMaxHexDigits;
    for (int i = 0; i < count; ++i) value = (value << 4) | digits[i];
  } else {
    for (int i = 0; i < n; ++i) value = value * 10u + digits[i];  // wraps modulo 2^64
  }
  return value;
}

}  // extern "C"
