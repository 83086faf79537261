// The activation record's checksum, version text and repair choice (no I/O
// here, so the fuzz harness and the tests drive them directly).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bsp/secboot.h"

namespace bsp::secboot {

// Two's complement of the 32-bit sum of the record's 520 words taken with
// the checksum word as 0: all words together then sum to 0.
u32 proc_checksum(const sb_proc_info &p);
inline bool proc_checksum_ok(const sb_proc_info &p) { return p.checksum == proc_checksum(p); }

// The firmware version of a crtm_version text (at most its 224 bytes are
// read): first part * 2^16 + second * 2^8 + third, each part read with
// automatic base. False when the text counts as old firmware whatever its
// value: four or more parts, or a part longer than 16 characters
// (*too_long set for the latter).
bool crtm_version_value(const char *text, size_t max, u64 *value, bool *too_long);
inline constexpr u64 kLastOldVersion = 0x10700;  // 1.7.0

// The load repair's choice: the copy to write over both and its repair code.
struct RepairChoice {
  int source;   // 0 or 1
  u32 code;     // 9..13
  bool write;   // false when both copies are valid and identical
};
RepairChoice repair_choice(bool equal, bool valid0, bool valid1);

}  // namespace bsp::secboot
