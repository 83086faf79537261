/*
 * Decodes a security-log area held in memory without copying it: read_head takes the three words
 * of slot 0, and line finds one event slot and computes the CRC of its text, leaving the
 * comparison with the stored value to the caller.
 */
#include "security/seclog/seclog_parse.h"

#include <string.h>

namespace bsp::seclog {

u16 crc16_xmodem(const void *data, size_t len) {
  const u8 *p = static_cast<const u8 *>(data);
  u16 crc = 0;
  for (size_t i = 0; i < len; i++) {
    crc = static_cast<u16>(crc ^ (static_cast<u16>(p[i]) << 8));
    for (int b = 0; b < 8; b++)
      crc = (crc & 0x8000u) ? static_cast<u16>((crc << 1) ^ 0x1021u) : static_cast<u16>(crc << 1);
  }
  return crc;
}

namespace {
// Widening to u32 before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
u32 le32(const u8 *p) { return p[0] | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24); }
}  // namespace

Head read_head(const u8 *area, size_t len) {
  Head h{0, 0, 0};
  if (area == nullptr || len < 12) return h;
  h.init_sts = le32(area);
  h.export_sts = le32(area + 4);
  h.next_pos = static_cast<int32_t>(le32(area + 8));
  return h;
}

bool line(const u8 *area, size_t len, u32 i, const char **text, size_t *text_len, u16 *stored, u16 *computed) {
  if (area == nullptr || i >= kMaxLines) return false;
  size_t off = (static_cast<size_t>(i) + 1) * kSlot;
  if (off > len || len - off < kSlot) return false;
  const u8 *slot = area + off;
  const void *nul = memchr(slot, 0, kTextMax);
  size_t n = nul == nullptr ? kTextMax : static_cast<size_t>(static_cast<const u8 *>(nul) - slot);
  *text = reinterpret_cast<const char *>(slot);
  *text_len = n;
  *stored = static_cast<u16>(slot[kTextMax] | (slot[kTextMax + 1] << 8));
  *computed = crc16_xmodem(slot, n);
  return true;
}

}  // namespace bsp::seclog
