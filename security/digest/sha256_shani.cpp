// SHA-256 block compression with the x86 SHA extensions (SHA-NI).
//
// Only this file's functions carry the instruction-set attribute, so the
// rest of the library builds for the baseline processor; the function is
// called only after sha256_shani_available() said yes.
#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#include "security/digest/sha256_impl.h"

#define BSP_SHANI_FN __attribute__((target("sha,sse4.1")))
#define BSP_SHANI_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline

namespace bsp::digest {

namespace {

// Four rounds (group G of 16). m[G % 4] holds message words 4G..4G+3; the
// schedule for later groups is advanced in the shadow of the rounds.
template <int G>
BSP_SHANI_INLINE void four_rounds(__m128i (&m)[4], __m128i &abef, __m128i &cdgh) {
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&kSha256K[4 * G]));
  __m128i wk = _mm_add_epi32(m[G % 4], k);
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  if constexpr (G >= 3 && G <= 14) {
    const __m128i t = _mm_alignr_epi8(m[G % 4], m[(G + 3) % 4], 4);
    m[(G + 1) % 4] = _mm_add_epi32(m[(G + 1) % 4], t);
    m[(G + 1) % 4] = _mm_sha256msg2_epu32(m[(G + 1) % 4], m[G % 4]);
  }
  wk = _mm_shuffle_epi32(wk, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
  if constexpr (G >= 1 && G <= 12) {
    m[(G + 3) % 4] = _mm_sha256msg1_epu32(m[(G + 3) % 4], m[G % 4]);
  }
}

template <int... G>
BSP_SHANI_INLINE void all_rounds(__m128i (&m)[4], __m128i &abef, __m128i &cdgh,
                                 std::integer_sequence<int, G...>) {
  (four_rounds<G>(m, abef, cdgh), ...);
}

// The 64 rounds on message words m and the feed-forward of the state.
BSP_SHANI_INLINE void compress_block(__m128i (&m)[4], __m128i &abef, __m128i &cdgh) {
  const __m128i abef_save = abef;
  const __m128i cdgh_save = cdgh;
  all_rounds(m, abef, cdgh, std::make_integer_sequence<int, 16>{});
  abef = _mm_add_epi32(abef, abef_save);
  cdgh = _mm_add_epi32(cdgh, cdgh_save);
}

// Hash words (DCBA, HGFE in memory order) to the instructions' ABEF, CDGH
// and back.
BSP_SHANI_INLINE void load_state(const uint32_t state[8], __m128i &abef, __m128i &cdgh) {
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));  // DCBA
  cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));       // HGFE
  t = _mm_shuffle_epi32(t, 0xB1);                // CDAB
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);          // EFGH
  abef = _mm_alignr_epi8(t, cdgh, 8);            // ABEF
  cdgh = _mm_blend_epi16(cdgh, t, 0xF0);         // CDGH
}

BSP_SHANI_INLINE void store_state(uint32_t state[8], __m128i abef, __m128i cdgh) {
  const __m128i t = _mm_shuffle_epi32(abef, 0x1B);  // FEBA
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);             // DCHG
  abef = _mm_blend_epi16(t, cdgh, 0xF0);            // DCBA
  cdgh = _mm_alignr_epi8(cdgh, t, 8);               // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), cdgh);
}

}  // namespace

bool sha256_shani_available() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

BSP_SHANI_INLINE void compress_blocks(__m128i &abef, __m128i &cdgh, const uint8_t *data, size_t blocks) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  while (blocks-- > 0) {
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), bswap);
    }
    compress_block(m, abef, cdgh);
    data += 64;
  }
}

BSP_SHANI_FN void sha256_compress_shani(uint32_t state[8], const uint8_t *data, size_t blocks) {
  // The instructions want the words as ABEF and CDGH.
  __m128i abef, cdgh;
  load_state(state, abef, cdgh);
  compress_blocks(abef, cdgh, data, blocks);
  store_state(state, abef, cdgh);
}

BSP_SHANI_FN void sha256_compress_two_shani(uint32_t state[8], const uint8_t *data, size_t blocks,
                                            const uint8_t *tail, size_t more) {
  __m128i abef, cdgh;
  load_state(state, abef, cdgh);
  compress_blocks(abef, cdgh, data, blocks);
  compress_blocks(abef, cdgh, tail, more);
  store_state(state, abef, cdgh);
}

// The whole chain in registers: the keyed states stay in ABEF/CDGH form,
// each digest becomes the next message straight from that form (its words
// A..D and E..H are the block's first two message vectors), and the padding
// words are constants.
BSP_SHANI_FN void pbkdf2_chain_shani(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8],
                                     uint32_t t[8], uint64_t rounds) {
  __m128i in_abef, in_cdgh, out_abef, out_cdgh, u_abef, u_cdgh, t_abef, t_cdgh;
  load_state(inner, in_abef, in_cdgh);
  load_state(outer, out_abef, out_cdgh);
  load_state(u, u_abef, u_cdgh);
  load_state(t, t_abef, t_cdgh);
  const __m128i pad = _mm_set_epi32(0, 0, 0, static_cast<int>(kDigestPadWord));
  const __m128i len = _mm_set_epi32(static_cast<int>(kDigestBlockBits), 0, 0, 0);
  for (uint64_t j = 0; j < rounds; ++j) {
    // ABEF = (F, E, B, A) and CDGH = (H, G, D, C) from the lowest word up.
    __m128i m[4] = {_mm_shuffle_epi32(_mm_unpackhi_epi64(u_abef, u_cdgh), 0xB1),
                    _mm_shuffle_epi32(_mm_unpacklo_epi64(u_abef, u_cdgh), 0xB1), pad, len};
    __m128i abef = in_abef, cdgh = in_cdgh;
    compress_block(m, abef, cdgh);
    m[0] = _mm_shuffle_epi32(_mm_unpackhi_epi64(abef, cdgh), 0xB1);
    m[1] = _mm_shuffle_epi32(_mm_unpacklo_epi64(abef, cdgh), 0xB1);
    m[2] = pad;
    m[3] = len;
    u_abef = out_abef;
    u_cdgh = out_cdgh;
    compress_block(m, u_abef, u_cdgh);
    t_abef = _mm_xor_si128(t_abef, u_abef);
    t_cdgh = _mm_xor_si128(t_cdgh, u_cdgh);
  }
  store_state(u, u_abef, u_cdgh);
  store_state(t, t_abef, t_cdgh);
}

}  // namespace bsp::digest

#endif
