// CRC-32 of IEEE 802.3 (CRC-32/ISO-HDLC): reflected polynomial 0xEDB88320,
// register preset to all ones, result inverted. The crc argument is inverted
// on entry and the result on exit, so pieces chain the way zlib's crc32 does.
#include <atomic>
#include <bit>
#include <cstring>

#include <bsp/util.h>

#include "runtime/util/crc32_impl.h"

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

}  // namespace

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

namespace {

bool always() { return true; }

constexpr Crc32Backend kBackends[] = {
    {"portable", update_portable, always},
#if defined(__x86_64__)
    {"pclmul", update_pclmul, pclmul_available},
    {"vpclmul256", update_vpclmul256, vpclmul256_available},
    {"vpclmul512", update_vpclmul512, vpclmul512_available},
#endif
#if defined(__aarch64__)
    {"armv8-crc", update_armv8, armv8_crc_available},
    {"armv8-crc-pmull", update_armv8_3way, armv8_crc_pmull_available},
#endif
};

// The last (fastest) entry this processor can run.
const Crc32Backend &pick() {
  const Crc32Backend *chosen = &kBackends[0];
  for (const Crc32Backend &b : kBackends) {
    if (b.available()) chosen = &b;
  }
  return *chosen;
}

// The chosen back-end; starts at a resolver that picks it, stores it and
// runs it (racing first calls store the same pointer).
uint32_t resolve_and_update(uint32_t reg, const uint8_t *data, size_t len);
std::atomic<Crc32UpdateFn> g_update{resolve_and_update};

uint32_t resolve_and_update(uint32_t reg, const uint8_t *data, size_t len) {
  const Crc32UpdateFn chosen = pick().update;
  g_update.store(chosen, std::memory_order_relaxed);
  return chosen(reg, data, len);
}

}  // namespace

std::span<const Crc32Backend> crc32_backends() { return kBackends; }

const char *crc32_chosen_backend() { return pick().name; }

uint32_t crc32_update(uint32_t reg, const uint8_t *data, size_t len) {
  return g_update.load(std::memory_order_relaxed)(reg, data, len);
}

}  // namespace bsp::crc32

extern "C" BSP_API u32 dc_crc32(u32 crc, const void *data, u32 len) {
  if (len == 0) return crc;
  return ~bsp::crc32::crc32_update(~crc, static_cast<const uint8_t *>(data), len);
}
