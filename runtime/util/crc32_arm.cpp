// AArch64 CRC-32 back-ends: the CRC32 instructions (CRC32X takes eight
// bytes), alone or over three interleaved streams.
//
// One CRC32X has a latency of several cycles but a new one can start every
// cycle, so a single chain of them leaves the unit mostly idle. The
// three-stream form splits each block into three equal runs, carries one
// register per run (the first from the running value, the others from zero)
// and then joins them: the register of a run followed by n bytes is its
// value times x^(8n) mod P, computed with one carry-less multiplication
// (PMULL) by a constant and one CRC32X of the 64-bit product.
#if defined(__aarch64__)

#include <arm_acle.h>
#include <arm_neon.h>
#include <sys/auxv.h>

#include <bit>
#include <cstring>

#include "runtime/util/crc32_impl.h"

namespace bsp::crc32 {

namespace {

inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Multiplier that moves a register n bytes along: PMULL of the 32-bit
// register by it is c * K * x (reflected), and CRC32X of that from zero
// multiplies by x^32 more, so K = x^(8n - 33) mod P.
constexpr uint64_t shift_k(size_t n) { return poly::reflect32(poly::xpow_mod(8 * n - 33)); }

#pragma GCC push_options
#pragma GCC target("+crc+crypto")

inline __attribute__((always_inline)) uint32_t shift(uint32_t reg, uint64_t k) {
  const poly128_t prod = vmull_p64(static_cast<poly64_t>(reg), static_cast<poly64_t>(k));
  return __crc32d(0, vgetq_lane_u64(vreinterpretq_u64_p128(prod), 0));
}

// Blocks of three runs of kRun bytes while they fit.
template <size_t kRun>
inline __attribute__((always_inline)) uint32_t three_way(uint32_t reg, const uint8_t *&p, size_t &len) {
  static_assert(kRun % 32 == 0, "runs are taken 32 bytes at a time");
  constexpr uint64_t k1 = shift_k(kRun), k2 = shift_k(2 * kRun);
  while (len >= 3 * kRun) {
    uint32_t c0 = reg, c1 = 0, c2 = 0;
    const uint8_t *a = p, *b = p + kRun, *c = p + 2 * kRun;
    for (size_t i = 0; i < kRun; i += 16) {
      c0 = __crc32d(c0, load_le64(a + i));
      c1 = __crc32d(c1, load_le64(b + i));
      c2 = __crc32d(c2, load_le64(c + i));
      c0 = __crc32d(c0, load_le64(a + i + 8));
      c1 = __crc32d(c1, load_le64(b + i + 8));
      c2 = __crc32d(c2, load_le64(c + i + 8));
    }
    reg = shift(c0, k2) ^ shift(c1, k1) ^ c2;
    p += 3 * kRun;
    len -= 3 * kRun;
  }
  return reg;
}

#pragma GCC pop_options

}  // namespace

__attribute__((target("+crc"))) uint32_t update_armv8(uint32_t reg, const uint8_t *p, size_t len) {
  while (len > 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
    reg = __crc32b(reg, *p++);
    --len;
  }
  while (len >= 32) {
    reg = __crc32d(reg, load_le64(p));
    reg = __crc32d(reg, load_le64(p + 8));
    reg = __crc32d(reg, load_le64(p + 16));
    reg = __crc32d(reg, load_le64(p + 24));
    p += 32;
    len -= 32;
  }
  while (len >= 8) {
    reg = __crc32d(reg, load_le64(p));
    p += 8;
    len -= 8;
  }
  while (len-- > 0) reg = __crc32b(reg, *p++);
  return reg;
}

// Long runs first (the join costs the same whatever the run), then shorter
// ones for what is left, then one chain for the last bytes.
__attribute__((target("+crc+crypto"))) uint32_t update_armv8_3way(uint32_t reg, const uint8_t *p,
                                                              size_t len) {
  if (len >= 3 * 64) {
    reg = three_way<1024>(reg, p, len);
    reg = three_way<128>(reg, p, len);
    reg = three_way<32>(reg, p, len);
  }
  return update_armv8(reg, p, len);
}

bool armv8_crc_available() { return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }

bool armv8_crc_pmull_available() {
  const unsigned long hw = getauxval(AT_HWCAP);
  return (hw & HWCAP_CRC32) != 0 && (hw & HWCAP_PMULL) != 0;
}

}  // namespace bsp::crc32

#endif
