// CRC-32 internals shared by dc_crc32 and its tests.
//
// The CRC register is updated by one of several back-ends: a portable
// table-driven slicing loop, the AArch64 CRC32 instructions and x86
// carry-less multiplication folding (PCLMULQDQ). The choice is made once at
// run time from what the processor offers; every back-end gives the same
// result for any length and alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bsp::crc32 {

// Advances the raw CRC register (already inverted on entry, not yet
// inverted on exit) over len bytes at data (any alignment; data may be
// NULL when len is 0).
using Crc32UpdateFn = uint32_t (*)(uint32_t reg, const uint8_t *data, size_t len);

struct Crc32Backend {
  const char *name;
  Crc32UpdateFn update;
  bool (*available)();  // whether this processor can run it
};

// Every back-end built for this architecture, the portable one first.
std::span<const Crc32Backend> crc32_backends();

// The back-end chosen for this processor (resolved on the first call).
uint32_t crc32_update(uint32_t reg, const uint8_t *data, size_t len);

}  // namespace bsp::crc32
