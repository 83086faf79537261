// CRC-32 internals shared by dc_crc32, its back-ends and its tests.
//
// The CRC register is updated by one of several back-ends: a portable
// table-driven slicing loop; on x86-64 carry-less multiplication folding over
// 128-bit (PCLMULQDQ), 256-bit (AVX2 + VPCLMULQDQ) and 512-bit
// (AVX-512 + VPCLMULQDQ) registers; on AArch64 the CRC32 instructions, alone
// or over three interleaved streams merged with carry-less multiplication
// (PMULL). The choice is made once at run time from what the processor
// offers; every back-end gives the same result for any length and alignment.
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

// Every back-end built for this architecture, the portable one first and
// the others in order of preference (the last available one is chosen).
std::span<const Crc32Backend> crc32_backends();

// The back-end chosen for this processor (resolved on the first call).
uint32_t crc32_update(uint32_t reg, const uint8_t *data, size_t len);

// Name of the back-end crc32_update uses on this processor.
const char *crc32_chosen_backend();

// The portable back-end; the others use it for pieces too short to fold.
uint32_t update_portable(uint32_t reg, const uint8_t *data, size_t len);

// Architecture back-ends (crc32_x86.cpp, crc32_arm.cpp).
#if defined(__x86_64__)
uint32_t update_pclmul(uint32_t reg, const uint8_t *data, size_t len);
uint32_t update_vpclmul256(uint32_t reg, const uint8_t *data, size_t len);
uint32_t update_vpclmul512(uint32_t reg, const uint8_t *data, size_t len);
bool pclmul_available();
bool vpclmul256_available();
bool vpclmul512_available();
#endif
#if defined(__aarch64__)
uint32_t update_armv8(uint32_t reg, const uint8_t *data, size_t len);
uint32_t update_armv8_3way(uint32_t reg, const uint8_t *data, size_t len);
bool armv8_crc_available();
bool armv8_crc_pmull_available();
#endif

// Polynomial arithmetic over GF(2) for the folding constants, evaluated at
// compile time. The generator is P(x) = x^32 + 0x04C11DB7 (normal form);
// the register and the data are bit-reflected: bit i of a 32-bit value is
// the coefficient of x^(31-i).
namespace poly {

constexpr uint64_t kP = 0x104C11DB7ull;

// x^n mod P in normal form (bit d = coefficient of x^d), for n >= 0.
constexpr uint32_t xpow_mod(uint64_t n) {
  uint64_t r = 1;
  for (uint64_t i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= kP;
  }
  return static_cast<uint32_t>(r);
}

// floor(x^64 / P) in normal form (33 bits), by long division: the x^32
// term of the quotient first, then degrees 31..0.
constexpr uint64_t x64_div_p() {
  uint64_t rem = (kP ^ (1ull << 32)) << 32;
  uint64_t q = 1ull << 32;
  for (int d = 31; d >= 0; --d) {
    if ((rem >> (d + 32)) & 1u) {
      rem ^= kP << d;
      q |= 1ull << d;
    }
  }
  return q;
}

// floor(x^n / P) mod x^64 in normal form (n >= 32): the quotient bits from
// degree n-32 down, each decided by the top of a 33-bit window of the
// remainder.
constexpr uint64_t xpow_div_p_low64(unsigned n) {
  uint64_t w = 1ull << 32, q = 0;
  for (int i = static_cast<int>(n); i >= 32; --i) {
    q <<= 1;
    if ((w >> 32) & 1u) {
      q |= 1u;
      w ^= kP;
    }
    w <<= 1;
  }
  return q;
}

// Normal form (degree < 64) to the reflected 64-bit form: x^d to bit 63-d.
constexpr uint64_t reflect64(uint64_t v) {
  uint64_t r = 0;
  for (int d = 0; d < 64; ++d) {
    if (v & (1ull << d)) r |= 1ull << (63 - d);
  }
  return r;
}

// Normal form (degree < 32) to the reflected 32-bit form.
constexpr uint32_t reflect32(uint32_t v) {
  uint32_t r = 0;
  for (int d = 0; d < 32; ++d) {
    if (v & (1u << d)) r |= 1u << (31 - d);
  }
  return r;
}

// Normal form (degree <= 32) to the reflected 33-bit form used as a
// multiplier by the carry-less multiplication: x^d goes to bit 32-d.
constexpr uint64_t reflect33(uint64_t v) {
  uint64_t r = 0;
  for (int d = 0; d <= 32; ++d) {
    if (v & (1ull << d)) r |= 1ull << (32 - d);
  }
  return r;
}

// Multipliers that move a 128-bit block d bytes further along the message:
// the low 64 bits of the block take x^(8d+32) mod P, the high 64 bits take
// x^(8d-32) mod P (d >= 4).
constexpr uint64_t fold_lo(size_t d) { return reflect33(xpow_mod(8 * d + 32)); }
constexpr uint64_t fold_hi(size_t d) { return reflect33(xpow_mod(8 * d - 32)); }

static_assert(fold_lo(64) == 0x154442bd4ull && fold_hi(64) == 0x1c6e41596ull, "64-byte fold");
static_assert(fold_lo(16) == 0x1751997d0ull && fold_hi(16) == 0x0ccaa009eull, "16-byte fold");
static_assert(reflect33(x64_div_p()) == 0x1f7011641ull, "Barrett quotient");
static_assert(reflect33(kP) == 0x1db710641ull, "reflected generator");
static_assert(xpow_div_p_low64(64) == x64_div_p(), "two ways to the same quotient");

}  // namespace poly

}  // namespace bsp::crc32
