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

// The 64 rounds on message words m and the feed-forward of the state.
BSP_ARMSHA_INLINE void compress_block(uint32x4_t (&m)[4], uint32x4_t &abcd, uint32x4_t &efgh) {
  const uint32x4_t abcd_save = abcd;
  const uint32x4_t efgh_save = efgh;
  all_rounds(m, abcd, efgh, std::make_integer_sequence<int, 16>{});
  abcd = vaddq_u32(abcd, abcd_save);
  efgh = vaddq_u32(efgh, efgh_save);
}

}  // namespace

bool sha256_armv8_available() { return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }

BSP_ARMSHA_INLINE void compress_blocks(uint32x4_t &abcd, uint32x4_t &efgh, const uint8_t *data,
                                       size_t blocks) {
  while (blocks-- > 0) {
    uint32x4_t m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
    }
    compress_block(m, abcd, efgh);
    data += 64;
  }
}

BSP_ARMSHA_FN void sha256_compress_armv8(uint32_t state[8], const uint8_t *data, size_t blocks) {
  uint32x4_t abcd = vld1q_u32(&state[0]);
  uint32x4_t efgh = vld1q_u32(&state[4]);
  compress_blocks(abcd, efgh, data, blocks);
  vst1q_u32(&state[0], abcd);
  vst1q_u32(&state[4], efgh);
}

BSP_ARMSHA_FN void sha256_compress_two_armv8(uint32_t state[8], const uint8_t *data, size_t blocks,
                                             const uint8_t *tail, size_t more) {
  uint32x4_t abcd = vld1q_u32(&state[0]);
  uint32x4_t efgh = vld1q_u32(&state[4]);
  compress_blocks(abcd, efgh, data, blocks);
  compress_blocks(abcd, efgh, tail, more);
  vst1q_u32(&state[0], abcd);
  vst1q_u32(&state[4], efgh);
}

// The whole chain in registers: each digest's words are the next block's
// first two message vectors as they stand, the padding words constants.
BSP_ARMSHA_FN void pbkdf2_chain_armv8(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8],
                                      uint32_t t[8], uint64_t rounds) {
  const uint32x4_t in_abcd = vld1q_u32(&inner[0]), in_efgh = vld1q_u32(&inner[4]);
  const uint32x4_t out_abcd = vld1q_u32(&outer[0]), out_efgh = vld1q_u32(&outer[4]);
  uint32x4_t u_abcd = vld1q_u32(&u[0]), u_efgh = vld1q_u32(&u[4]);
  uint32x4_t t_abcd = vld1q_u32(&t[0]), t_efgh = vld1q_u32(&t[4]);
  const uint32_t pad_words[4] = {kDigestPadWord, 0, 0, 0};
  const uint32_t len_words[4] = {0, 0, 0, kDigestBlockBits};
  const uint32x4_t pad = vld1q_u32(pad_words), len = vld1q_u32(len_words);
  for (uint64_t j = 0; j < rounds; ++j) {
    uint32x4_t m[4] = {u_abcd, u_efgh, pad, len};
    uint32x4_t abcd = in_abcd, efgh = in_efgh;
    compress_block(m, abcd, efgh);
    m[0] = abcd;
    m[1] = efgh;
    m[2] = pad;
    m[3] = len;
    u_abcd = out_abcd;
    u_efgh = out_efgh;
    compress_block(m, u_abcd, u_efgh);
    t_abcd = veorq_u32(t_abcd, u_abcd);
    t_efgh = veorq_u32(t_efgh, u_efgh);
  }
  vst1q_u32(&u[0], u_abcd);
  vst1q_u32(&u[4], u_efgh);
  vst1q_u32(&t[0], t_abcd);
  vst1q_u32(&t[4], t_efgh);
}

}  // namespace bsp::digest

#endif
