// SHA-256 block compression with the ARMv8 SHA-2 instructions.
//
// Only this file's function carries the instruction-set attribute; it is
// called only after sha256_armv8_available() found HWCAP_SHA2.
#if defined(__aarch64__)

#include <arm_neon.h>
#include <sys/auxv.h>

#include <utility>

#include "security/digest/sha256_impl.h"

#define BSP_ARMSHA_FN __attribute__((target("+crypto")))
#define BSP_ARMSHA_INLINE __attribute__((target("+crypto"), always_inline)) inline

namespace bsp::digest {

namespace {

// Four rounds (group G of 16). m[G % 4] holds message words 4G..4G+3 and is
// replaced by words 4G+16..4G+19 for the group four places on.
template <int G>
BSP_ARMSHA_INLINE void four_rounds(uint32x4_t (&m)[4], uint32x4_t &abcd, uint32x4_t &efgh) {
  const uint32x4_t wk = vaddq_u32(m[G % 4], vld1q_u32(&kSha256K[4 * G]));
  if constexpr (G < 12) m[G % 4] = vsha256su0q_u32(m[G % 4], m[(G + 1) % 4]);
  const uint32x4_t abcd_in = abcd;
  abcd = vsha256hq_u32(abcd, efgh, wk);
  efgh = vsha256h2q_u32(efgh, abcd_in, wk);
  if constexpr (G < 12) m[G % 4] = vsha256su1q_u32(m[G % 4], m[(G + 2) % 4], m[(G + 3) % 4]);
}

template <int... G>
BSP_ARMSHA_INLINE void all_rounds(uint32x4_t (&m)[4], uint32x4_t &abcd, uint32x4_t &efgh,
                                  std::integer_sequence<int, G...>) {
  (four_rounds<G>(m, abcd, efgh), ...);
}

}  // namespace

bool sha256_armv8_available() { return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }

BSP_ARMSHA_FN void sha256_compress_armv8(uint32_t state[8], const uint8_t *data, size_t blocks) {
  uint32x4_t abcd = vld1q_u32(&state[0]);
  uint32x4_t efgh = vld1q_u32(&state[4]);
  while (blocks-- > 0) {
    const uint32x4_t abcd_save = abcd;
    const uint32x4_t efgh_save = efgh;
    uint32x4_t m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
    }
    all_rounds(m, abcd, efgh, std::make_integer_sequence<int, 16>{});
    abcd = vaddq_u32(abcd, abcd_save);
    efgh = vaddq_u32(efgh, efgh_save);
    data += 64;
  }
  vst1q_u32(&state[0], abcd);
  vst1q_u32(&state[4], efgh);
}

}  // namespace bsp::digest

#endif
