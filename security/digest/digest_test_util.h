// Helpers shared by the digest tests.
#pragma once

#include <stddef.h>

#include <string>

#include <bsp/types.h>

namespace digest_test {

// Lower-case hexadecimal text of n bytes.
inline std::string hex(const u8 *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace digest_test
