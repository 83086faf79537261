// CRC-32 of IEEE 802.3 (CRC-32/ISO-HDLC): reflected polynomial 0xEDB88320,
// register preset to all ones, result inverted. The crc argument is inverted
// on entry and the result on exit, so pieces chain the way zlib's crc32 does.
#include <atomic>
#include <bit>
#include <cstring>

#include <bsp/util.h>

#include "runtime/util/crc32_impl.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_acle.h>
#include <sys/auxv.h>
#endif

namespace bsp::crc32 {

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

// tables[0] is the classic byte table; tables[k][b] advances the register
// over byte b followed by k zero bytes, which lets the loop fold eight input
// bytes with eight independent lookups.
struct Tables {
  uint32_t t[8][256];
};

constexpr Tables make_tables() {
  Tables tb{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (kPoly ^ (c >> 1)) : (c >> 1);
    tb.t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (int k = 1; k < 8; ++k) tb.t[k][n] = (tb.t[k - 1][n] >> 8) ^ tb.t[0][tb.t[k - 1][n] & 0xFFu];
  }
  return tb;
}

constexpr Tables kTables = make_tables();
static_assert(kTables.t[0][1] == 0x77073096u, "standard CRC-32 table");

inline uint32_t byte_step(uint32_t reg, uint8_t b) {
  return (reg >> 8) ^ kTables.t[0][(reg ^ b) & 0xFFu];
}

inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Eight bytes per pass, then the remaining zero to seven one at a time.
uint32_t update_portable(uint32_t reg, const uint8_t *p, size_t len) {
  while (len >= 8) {
    const uint64_t v = load_le64(p) ^ reg;
    reg = kTables.t[7][v & 0xFF] ^ kTables.t[6][(v >> 8) & 0xFF] ^
          kTables.t[5][(v >> 16) & 0xFF] ^ kTables.t[4][(v >> 24) & 0xFF] ^
          kTables.t[3][(v >> 32) & 0xFF] ^ kTables.t[2][(v >> 40) & 0xFF] ^
          kTables.t[1][(v >> 48) & 0xFF] ^ kTables.t[0][v >> 56];
    p += 8;
    len -= 8;
  }
  while (len-- > 0) reg = byte_step(reg, *p++);
  return reg;
}

bool always() { return true; }

#if defined(__x86_64__) || defined(__i386__)

// Folding with carry-less multiplication: four 128-bit lanes are folded
// across 64 bytes at a time, then into one lane, then reduced to 32 bits
// (Barrett). The constants are x^k mod P for the reflected polynomial.
constexpr size_t kClmulMin = 64;

bool clmul_available() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_PCLMUL) != 0 && (c & bit_SSE4_1) != 0;
}

__attribute__((target("pclmul,sse4.1"))) uint32_t clmul_fold(uint32_t reg, const uint8_t *p,
                                                              size_t len) {
  // len >= 64 and a multiple of 16.
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  auto load = [](const uint8_t *q) __attribute__((target("pclmul,sse4.1"))) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  };
  auto fold = [](__m128i x, __m128i k, __m128i next) __attribute__((target("pclmul,sse4.1"))) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
  };

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  len -= 64;
  while (len >= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
    p += 64;
    len -= 64;
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (len >= 16) {
    x1 = fold(x1, k3k4, load(p));
    p += 16;
    len -= 16;
  }
  // 128 bits to 64.
  __m128i x2r = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_clmulepi64_si128(x1, k5, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  // Barrett reduction to 32 bits.
  x2r = _mm_and_si128(x1, mask32);
  x2r = _mm_clmulepi64_si128(x2r, poly, 0x10);
  x2r = _mm_and_si128(x2r, mask32);
  x2r = _mm_clmulepi64_si128(x2r, poly, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

uint32_t update_clmul(uint32_t reg, const uint8_t *p, size_t len) {
  if (len >= kClmulMin) {
    const size_t bulk = len & ~size_t{15};
    reg = clmul_fold(reg, p, bulk);
    p += bulk;
    len -= bulk;
  }
  return update_portable(reg, p, len);
}

#endif

#if defined(__aarch64__)

bool armv8_crc_available() { return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }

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

#endif

constexpr Crc32Backend kBackends[] = {
    {"portable", update_portable, always},
#if defined(__x86_64__) || defined(__i386__)
    {"pclmul", update_clmul, clmul_available},
#endif
#if defined(__aarch64__)
    {"armv8-crc", update_armv8, armv8_crc_available},
#endif
};

// The chosen back-end; starts at a resolver that picks the last (fastest)
// available entry, stores it and runs it.
uint32_t resolve_and_update(uint32_t reg, const uint8_t *data, size_t len);
std::atomic<Crc32UpdateFn> g_update{resolve_and_update};

uint32_t resolve_and_update(uint32_t reg, const uint8_t *data, size_t len) {
  Crc32UpdateFn chosen = update_portable;
  for (const Crc32Backend &b : kBackends) {
    if (b.available()) chosen = b.update;
  }
  g_update.store(chosen, std::memory_order_relaxed);
  return chosen(reg, data, len);
}

}  // namespace

std::span<const Crc32Backend> crc32_backends() { return kBackends; }

uint32_t crc32_update(uint32_t reg, const uint8_t *data, size_t len) {
  return g_update.load(std::memory_order_relaxed)(reg, data, len);
}

}  // namespace bsp::crc32

extern "C" BSP_API u32 dc_crc32(u32 crc, const void *data, u32 len) {
  if (len == 0) return crc;
  return ~bsp::crc32::crc32_update(~crc, static_cast<const uint8_t *>(data), len);
}
