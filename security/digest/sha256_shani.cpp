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

BSP_SHANI_FN void sha256_compress_shani(uint32_t state[8], const uint8_t *data, size_t blocks) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // The instructions want the words as ABEF and CDGH.
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));  // DCBA
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));  // HGFE
  t = _mm_shuffle_epi32(t, 0xB1);                // CDAB
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);          // EFGH
  __m128i abef = _mm_alignr_epi8(t, cdgh, 8);    // ABEF
  cdgh = _mm_blend_epi16(cdgh, t, 0xF0);         // CDGH

  while (blocks-- > 0) {
    const __m128i abef_save = abef;
    const __m128i cdgh_save = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), bswap);
    }
    all_rounds(m, abef, cdgh, std::make_integer_sequence<int, 16>{});
    abef = _mm_add_epi32(abef, abef_save);
    cdgh = _mm_add_epi32(cdgh, cdgh_save);
    data += 64;
  }

  t = _mm_shuffle_epi32(abef, 0x1B);             // FEBA
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);          // DCHG
  abef = _mm_blend_epi16(t, cdgh, 0xF0);         // DCBA
  cdgh = _mm_alignr_epi8(cdgh, t, 8);            // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), cdgh);
}

}  // namespace bsp::digest

#endif
