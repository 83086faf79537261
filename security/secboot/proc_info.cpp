/*
 * Pure functions over an activation record in memory: one sums its words, one turns its version
 * text into a number, and one picks the copy to keep from flags its caller worked out.
 */
#include "security/secboot/proc_info.h"

#include <stdlib.h>
#include <string.h>

namespace bsp::secboot {

u32 proc_checksum(const sb_proc_info &p) {
  const u8 *b = reinterpret_cast<const u8 *>(&p);
  u32 sum = 0;
  for (size_t i = 0; i < sizeof p; i += 4) {
    if (i == offsetof(sb_proc_info, checksum)) continue;
    u32 w;
    memcpy(&w, b + i, sizeof w);
    sum += w;
  }
  return 0u - sum;
}

bool crtm_version_value(const char *text, size_t max, u64 *value, bool *too_long) {
  *value = 0;
  *too_long = false;
  size_t len = 0;
  while (len < max && text[len] != '\0') len++;
  u64 parts[3] = {};
  size_t count = 0, start = 0;
  for (size_t i = 0; i <= len; i++) {
    // The pass at i == len closes the last part, so an empty text still gives one part, of value
    // 0.
    if (i < len && text[i] != '.') continue;
    size_t n = i - start;
    if (count >= 3) return false;  // a fourth part
    if (n > 16) {
      *too_long = true;
      return false;
    }
    char part[17];
    memcpy(part, text + start, n);
    part[n] = '\0';
    // A part may exceed 8 bits and then carries upward in the sum below: 1.256.0 gives 0x20000,
    // the same as 2.0.0.
    parts[count++] = strtoull(part, nullptr, 0) & 0xFFFFFFFFull;
    start = i + 1;
  }
  *value = (parts[0] << 16) + (parts[1] << 8) + parts[2];
  return true;
}

RepairChoice repair_choice(bool equal, bool valid0, bool valid1) {
  // Copies that agree except for copy 1's checksum word still differ on
  // flash: copy 0 is written over both.
  if (equal) return {0, valid0 ? 9u : 10u, !(valid0 && valid1)};
  if (valid1) return {1, 12u, true};
  if (valid0) return {0, 11u, true};
  return {0, 13u, true};
}

}  // namespace bsp::secboot
