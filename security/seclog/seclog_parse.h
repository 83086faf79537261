// The BIOS security log's area layout and its parsers (no I/O here, so the
// fuzz harness and the tests drive them directly).
//
// An area is 1023 slots of 128 bytes. Slot 0 is the head {init_sts,
// export_sts, next_pos}; slots 1..1022 each hold one NUL-terminated event
// line in bytes 0..125 and its CRC-16/XMODEM (little-endian) in 126..127.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bsp/secboot.h"

namespace bsp::seclog {

inline constexpr u32 kInitSts = 0x646F6E65u;    // "enod"
inline constexpr u32 kExportSts = 0x444F4E45u;  // "ENOD"
inline constexpr size_t kSlot = NB_SECLOG_REC_SIZE;
inline constexpr size_t kTextMax = 126;         // text bytes of a slot
inline constexpr size_t kAreaLen = NB_SECLOG_AREA_LEN;
inline constexpr u32 kMaxLines = NB_SECLOG_MAX_LINES;
static_assert(kAreaLen == (kMaxLines + 1) * kSlot);

struct Head {
  u32 init_sts;
  u32 export_sts;
  int32_t next_pos;
};

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
u16 crc16_xmodem(const void *data, size_t len);

// The head of an area of len bytes (a short area has none: all zero).
Head read_head(const u8 *area, size_t len);
// Whether a head is usable: initialised and next_pos not negative.
inline bool head_valid(const Head &h) { return h.init_sts == kInitSts && h.next_pos >= 0; }
// The number of lines a valid head announces, at most kMaxLines.
inline u32 head_lines(const Head &h) {
  return h.next_pos < 0 ? 0u : (static_cast<u32>(h.next_pos) > kMaxLines ? kMaxLines : static_cast<u32>(h.next_pos));
}

// Line i (0-based, below kMaxLines) of an area of len bytes: its text
// (at most kTextMax characters, never reaching the CRC bytes) and whether
// the stored CRC matches. *text points into the area; *text_len excludes
// any terminator. Returns false when the slot lies outside the area.
bool line(const u8 *area, size_t len, u32 i, const char **text, size_t *text_len, u16 *stored, u16 *computed);

}  // namespace bsp::seclog
