// x86-64 CRC-32 back-ends: folding with carry-less multiplication.
//
// The message is taken 16 bytes at a time as 128-bit polynomials. A block
// that stands d bytes before another is moved onto it by multiplying its two
// 64-bit halves by x^(8d+32) mod P and x^(8d-32) mod P and adding (XOR) the
// products; the CRC is unchanged modulo P. Several blocks are carried at
// once in independent lanes so that the multiplier is never idle waiting for
// a result; at the end the lanes are moved onto the last one, the last
// partial block is merged with byte shuffles, and the 128-bit remainder is
// reduced to 32 bits (two parallel multiplications, then Barrett's method).
//
// Each width is compiled for the instructions it needs only (target
// pragmas), so the library runs on any x86-64 processor; the back-end is
// chosen at run time from CPUID and the register state the OS saves.
#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <utility>

#include "runtime/util/crc32_impl.h"

namespace bsp::crc32 {

namespace {

using poly::fold_hi;
using poly::fold_lo;

// ---- Processor features ----------------------------------------------------

struct X86Features {
  bool pclmul = false;      // PCLMULQDQ, SSSE3, SSE4.1
  bool vpclmul256 = false;  // and AVX2, VPCLMULQDQ, YMM state saved by the OS
  bool vpclmul512 = false;  // and AVX-512F, ZMM and mask state saved by the OS
};

uint64_t xcr0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

X86Features detect() {
  X86Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  constexpr unsigned kSsse3 = 1u << 9, kSse41 = 1u << 19, kPclmul = 1u << 1;
  constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28;
  f.pclmul = (c & kPclmul) && (c & kSse41) && (c & kSsse3);
  if (!f.pclmul || !(c & kOsxsave) || !(c & kAvx)) return f;
  const uint64_t saved = xcr0();
  constexpr uint64_t kYmmState = 0x6;   // SSE and AVX registers
  constexpr uint64_t kZmmState = 0xE6;  // and opmask, ZMM0-15 upper, ZMM16-31
  unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
  if (!__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) return f;
  constexpr unsigned kAvx2 = 1u << 5, kAvx512f = 1u << 16;  // leaf 7 EBX
  constexpr unsigned kVpclmul = 1u << 10;                   // leaf 7 ECX
  f.vpclmul256 = (saved & kYmmState) == kYmmState && (b7 & kAvx2) && (c7 & kVpclmul);
  f.vpclmul512 = f.vpclmul256 && (saved & kZmmState) == kZmmState && (b7 & kAvx512f);
  return f;
}

const X86Features &features() {
  static const X86Features f = detect();
  return f;
}

// ---- 128-bit pieces (PCLMULQDQ) --------------------------------------------

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul,ssse3,sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul,ssse3,sse4.1")
#endif

#define CRC_INLINE inline __attribute__((always_inline))

template <size_t D>
CRC_INLINE __m128i fold_k() {
  constexpr uint64_t lo = fold_lo(D), hi = fold_hi(D);
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

CRC_INLINE __m128i load16(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

CRC_INLINE __m128i mul16(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

CRC_INLINE __m128i fold16(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(mul16(x, k), next);
}

// The 128-bit remainder is reduced in two steps. With the block as H (high
// 64 bits) and L, the CRC is the remainder of H*x^96 + L*x^32;
// H*(x^96 mod P) + L*x^32 has the same remainder and degree < 96: call it
// W. Barrett's method then gives the remainder of a 96-bit W:
// q = floor(W / P) = Wt + floor(Wt * m / x^64), where Wt is W's top 64 bits
// and x^64 + m = floor(x^96 / P); the remainder is the low 32 bits of
// W + q*P.
//
// In registers, W has its top 64 bits in the low quadword and its low 32 in
// bits 64..95. A block d bytes before the last one also lands in W in one
// step: multiplied as for a fold by d + 8 bytes, its halves take
// x^(8d+96) and x^(8d+32) mod P, products under 96 bits.

constexpr uint64_t kW96 = poly::reflect33(poly::xpow_mod(96));
constexpr uint64_t kBarrettM = poly::reflect64(poly::xpow_div_p_low64(96));

// The last block's part of W.
CRC_INLINE __m128i last_to_w(__m128i a) {
  const __m128i k = _mm_set_epi64x(static_cast<long long>(kBarrettM), static_cast<long long>(kW96));
  return _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, k, 0x00));
}

CRC_INLINE uint32_t barrett96(__m128i w) {
  constexpr uint64_t p = poly::reflect33(poly::kP);
  const __m128i k = _mm_set_epi64x(static_cast<long long>(kBarrettM), static_cast<long long>(kW96));
  const __m128i gen = _mm_set_epi64x(0, static_cast<long long>(p));
  // The product Wt * m comes one place up (reflected multiplication), hence
  // the shift.
  const __m128i q = _mm_xor_si128(w, _mm_slli_epi64(_mm_clmulepi64_si128(w, k, 0x10), 1));
  const __m128i r = _mm_xor_si128(w, _mm_clmulepi64_si128(q, gen, 0x00));
  return static_cast<uint32_t>(_mm_extract_epi32(r, 2));
}

CRC_INLINE uint32_t reduce128(__m128i a) { return barrett96(last_to_w(a)); }

// Byte shuffles for a last block of r = 1..15 bytes: loaded at r, the
// first entries pick bytes r..15 of the running block (top bit clear) and
// the rest pick bytes 0..r-1 (top bit set, which also selects them for the
// blend and zeroes them in the plain shuffle).
alignas(16) constexpr uint8_t kTailShuffle[32] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f};

// a is the running 128-bit block; p holds len < 64 bytes more, and the 16
// bytes before p + len belong to the message (so a last partial block can be
// read as the 16 bytes that end the message).
CRC_INLINE uint32_t finish(__m128i a, const uint8_t *p, size_t len) {
  const __m128i k16 = fold_k<16>();
  while (len >= 16) {
    a = fold16(a, k16, load16(p));
    p += 16;
    len -= 16;
  }
  if (len > 0) {
    // Message = a || p[0..len). Its last 16 bytes are a[len..16) || p[0..len),
    // preceded by a[0..len), which as a block padded with leading zeros
    // stands 16 bytes before them.
    const __m128i m = load16(kTailShuffle + len);
    const __m128i last = _mm_blendv_epi8(_mm_shuffle_epi8(a, m), load16(p + len - 16), m);
    const __m128i head = _mm_shuffle_epi8(a, _mm_xor_si128(m, _mm_set1_epi8(static_cast<char>(0x80))));
    a = fold16(head, k16, last);
  }
  return reduce128(a);
}

// Multipliers that take a block d = 16 * i bytes before the last one
// straight into W (index 0 unused).
template <size_t... I>
constexpr std::array<std::array<uint64_t, 2>, sizeof...(I)> merge_table(std::index_sequence<I...>) {
  return {{{fold_lo(16 * I + 8), fold_hi(16 * I + 8)}...}};
}
alignas(16) constexpr auto kMergeK = merge_table(std::make_index_sequence<8>{});

// 16 * n bytes, n = 1..8: every block goes into W at once, then one
// Barrett reduction (three multiplications deep whatever n is).
CRC_INLINE uint32_t merge_blocks(uint32_t reg, const uint8_t *p, size_t n) {
  const __m128i r = _mm_cvtsi32_si128(static_cast<int>(reg));
  if (n == 1) return reduce128(_mm_xor_si128(load16(p), r));
  __m128i w = mul16(_mm_xor_si128(load16(p), r), load16(reinterpret_cast<const uint8_t *>(&kMergeK[n - 1])));
  for (size_t i = 1; i + 1 < n; ++i) {
    w = _mm_xor_si128(w, mul16(load16(p + 16 * i), load16(reinterpret_cast<const uint8_t *>(&kMergeK[n - 1 - i]))));
  }
  return barrett96(_mm_xor_si128(w, last_to_w(load16(p + 16 * (n - 1)))));
}

// 16..63 bytes: one block, folded 16 bytes at a time.
CRC_INLINE uint32_t fold_short(uint32_t reg, const uint8_t *p, size_t len) {
  const __m128i a = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  return finish(a, p + 16, len - 16);
}

namespace v128 {
using Vec = __m128i;
constexpr size_t kVecBytes = 16;
CRC_INLINE Vec vload(const uint8_t *p) { return load16(p); }
CRC_INLINE Vec vxor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
CRC_INLINE Vec vmul(Vec x, Vec k) { return mul16(x, k); }
CRC_INLINE Vec vfold(Vec x, Vec k, Vec next) { return fold16(x, k, next); }
template <size_t D>
CRC_INLINE Vec vconst() {
  return fold_k<D>();
}
CRC_INLINE Vec vfrom_reg(uint32_t reg) { return _mm_cvtsi32_si128(static_cast<int>(reg)); }
CRC_INLINE __m128i vnarrow(Vec x) { return x; }
#include "runtime/util/crc32_x86_lanes.inc"
}  // namespace v128

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// ---- 256-bit lanes (AVX2 + VPCLMULQDQ) -------------------------------------

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul,ssse3,sse4.1,avx2,vpclmulqdq"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul,ssse3,sse4.1,avx2,vpclmulqdq")
#endif

namespace v256 {
using Vec = __m256i;
constexpr size_t kVecBytes = 32;
CRC_INLINE Vec vload(const uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
CRC_INLINE Vec vxor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
CRC_INLINE Vec vmul(Vec x, Vec k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11));
}
CRC_INLINE Vec vfold(Vec x, Vec k, Vec next) { return _mm256_xor_si256(vmul(x, k), next); }
template <size_t D>
CRC_INLINE Vec vconst() {
  return _mm256_broadcastsi128_si256(fold_k<D>());
}
CRC_INLINE Vec vfrom_reg(uint32_t reg) { return _mm256_setr_epi32(static_cast<int>(reg), 0, 0, 0, 0, 0, 0, 0); }
CRC_INLINE __m128i vnarrow(Vec x) {
  return fold16(_mm256_castsi256_si128(x), fold_k<16>(), _mm256_extracti128_si256(x, 1));
}
#include "runtime/util/crc32_x86_lanes.inc"

// 64 bytes as merge_blocks(reg, p, 4) does it, two blocks a multiplication:
// the last block's low half is multiplied by zero and added unmultiplied.
alignas(32) constexpr uint64_t kMerge4[8] = {kMergeK[3][0], kMergeK[3][1], kMergeK[2][0], kMergeK[2][1],
                                             kMergeK[1][0], kMergeK[1][1], kW96,          0};
CRC_INLINE uint32_t merge4(uint32_t reg, const uint8_t *p) {
  const Vec a = vxor(vload(p), vfrom_reg(reg));
  const Vec b = vload(p + 32);
  const Vec t = vxor(vmul(a, vload(reinterpret_cast<const uint8_t *>(kMerge4))),
                     vmul(b, vload(reinterpret_cast<const uint8_t *>(kMerge4 + 4))));
  __m128i w = _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
  w = _mm_xor_si128(w, _mm_srli_si128(_mm256_extracti128_si256(b, 1), 8));
  return barrett96(w);
}
}  // namespace v256

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// ---- 512-bit lanes (AVX-512F + VPCLMULQDQ) ---------------------------------

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul,ssse3,sse4.1,avx2,avx512f,vpclmulqdq"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul,ssse3,sse4.1,avx2,avx512f,vpclmulqdq")
#endif

namespace v512 {
using Vec = __m512i;
CRC_INLINE Vec vload(const uint8_t *p) { return _mm512_loadu_si512(p); }
CRC_INLINE Vec vmul(Vec x, Vec k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11));
}
// x moved along by k, added to acc: three-way XOR in one instruction (truth
// table 0x96).
CRC_INLINE Vec vfold(Vec x, Vec k, Vec acc) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), acc, 0x96);
}
// (Masked broadcast: see extract below.)
template <size_t D>
CRC_INLINE Vec vconst() {
  return _mm512_maskz_broadcast_i32x4(0xFFFF, fold_k<D>());
}
// The masked forms (all lanes kept) spell out a zero source where the plain
// ones leave it undefined, which GCC 12 then reports as uninitialised.
template <int I>
CRC_INLINE __m128i extract(Vec x) {
  return _mm512_maskz_extracti32x4_epi32(0xF, x, I);
}

// The message is read as groups of four 16-byte blocks counted back from
// its end: group g is the 64 bytes that end 64 * g bytes before the end, so
// the block in lane l of group g stands 4g + 3 - l blocks before the last
// one. kGroupK[g] holds, lane by lane, the multipliers that take those
// blocks straight into W (the last block's low half takes x^96 mod P and
// its high half nothing: it is added unmultiplied). Every block then costs
// one multiplication, whatever its distance, and the only chain is the
// final reduction.
constexpr size_t kGroups = 16;
struct GroupK {
  alignas(64) uint64_t k[kGroups][8];
};
// x^n mod P times x^k, in normal form.
constexpr uint32_t times_xk(uint32_t v, unsigned k) {
  uint64_t r = v;
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= poly::kP;
  }
  return static_cast<uint32_t>(r);
}
// Built a distance at a time (each 16 bytes further is x^128 more), which
// keeps the compile-time work small.
constexpr GroupK make_group_k() {
  GroupK t{};
  uint32_t lo = poly::xpow_mod(8 * 24 + 32), hi = poly::xpow_mod(8 * 24 - 32);  // d = 1
  for (size_t d = 0; d < 4 * kGroups; ++d) {
    const size_t g = d / 4, l = 3 - d % 4;
    if (d == 0) {
      t.k[g][2 * l] = kW96;
      t.k[g][2 * l + 1] = 0;
      continue;
    }
    t.k[g][2 * l] = poly::reflect33(lo);
    t.k[g][2 * l + 1] = poly::reflect33(hi);
    lo = times_xk(lo, 128);
    hi = times_xk(hi, 128);
  }
  return t;
}
constexpr GroupK kGroupK = make_group_k();
static_assert(kGroupK.k[0][2] == kMergeK[2][0] && kGroupK.k[1][1] == kMergeK[7][1] &&
                  kGroupK.k[15][0] == fold_lo(16 * 63 + 8) && kGroupK.k[15][1] == fold_hi(16 * 63 + 8),
              "group multipliers");

CRC_INLINE Vec group_k(size_t g) { return _mm512_load_si512(kGroupK.k[g]); }

// Shuffle that moves the first r bytes of a block to its end behind 16 - r
// zeros (loaded at r = 1..15; at 16 it keeps the block as it is).
alignas(16) constexpr uint8_t kHeadShuffle[32] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// Groups 0..n-1 of the message ending at end, each taken into W, added to
// acc; n is known at compile time, so this is straight-line code (with two
// accumulators).
template <size_t... G>
CRC_INLINE Vec merge_fixed(Vec acc, const uint8_t *end, std::index_sequence<G...>) {
  Vec acc2 = _mm512_setzero_si512();
  ((G % 2 == 0 ? (acc = vfold(vload(end - 64 * (G + 1)), group_k(G), acc))
               : (acc2 = vfold(vload(end - 64 * (G + 1)), group_k(G), acc2))),
   ...);
  return _mm512_xor_si512(acc, acc2);
}

// W (the four lanes of acc added, and the last block's high half) reduced.
CRC_INLINE uint32_t reduce_groups(Vec acc, const uint8_t *end) {
  const __m256i h =
      _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, acc, 0), _mm512_maskz_extracti64x4_epi64(0xF, acc, 1));
  __m128i w = _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  w = _mm_xor_si128(w, _mm_srli_si128(load16(end - 16), 8));
  return barrett96(w);
}

// len >= 61 bytes, len % 16 not 1, 2 or 3. The first len % 16 bytes make a
// block of their own, padded in front with zeros (which leave the CRC as it
// is, the register being added to the message bytes themselves); the
// register lies inside that block. (A function of its own, which calls
// nothing and so needs no stack frame.) The front group, which holds this first block, is read with the
// bytes before the message masked off.
__attribute__((noinline)) uint32_t update(uint32_t reg, const uint8_t *p, size_t len) {
  const size_t r = len % 16;
  const uint8_t *const end = p + len;
  const size_t blocks = (len + 15) / 16;
  const size_t groups = (blocks + 3) / 4;
  Vec front;
  if (len % 64 == 0) {
    front = _mm512_xor_si512(vload(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
  } else {
    const __m128i h = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    const __m128i first = _mm_shuffle_epi8(h, load16(kHeadShuffle + (r == 0 ? 16 : r)));
    // The first block's lane in the front group; the lanes above it are
    // message, those below lie before it.
    const unsigned lane = static_cast<unsigned>(3 - (blocks - 1) % 4);
    const __mmask8 above = static_cast<__mmask8>(0xFFu << (2 * lane + 2));
    front = _mm512_maskz_loadu_epi64(above, end - 64 * groups);
    front = _mm512_mask_broadcast_i32x4(front, static_cast<__mmask16>(0xFu << (4 * lane)), first);
  }
  if (groups <= kGroups) {
    const Vec acc = vmul(front, group_k(groups - 1));
    switch (groups) {
#define CRC_GROUPS(n) \
  case n:             \
    return reduce_groups(merge_fixed(acc, end, std::make_index_sequence<n - 1>{}), end);
      CRC_GROUPS(2) CRC_GROUPS(3) CRC_GROUPS(4) CRC_GROUPS(5) CRC_GROUPS(6) CRC_GROUPS(7) CRC_GROUPS(8)
      CRC_GROUPS(9) CRC_GROUPS(10) CRC_GROUPS(11) CRC_GROUPS(12) CRC_GROUPS(13) CRC_GROUPS(14)
      CRC_GROUPS(15) CRC_GROUPS(16)
#undef CRC_GROUPS
      default:
        return reduce_groups(acc, end);
    }
  }
  // Longer: four lanes of groups, the front four first, folded 256 bytes at
  // a time while at least eight groups remain behind them; then the four
  // lanes and the four to seven groups left go into W as above.
  Vec x0 = front;
  size_t left = groups - 4;
  Vec x1 = vload(end - 64 * (left + 3)), x2 = vload(end - 64 * (left + 2)), x3 = vload(end - 64 * (left + 1));
  const Vec k = vconst<256>();
  while (left >= 8) {
    const uint8_t *q = end - 64 * left;
    x0 = vfold(x0, k, vload(q));
    x1 = vfold(x1, k, vload(q + 64));
    x2 = vfold(x2, k, vload(q + 128));
    x3 = vfold(x3, k, vload(q + 192));
    left -= 4;
  }
  Vec acc = vmul(x0, group_k(left + 3));
  Vec acc2 = vmul(x1, group_k(left + 2));
  acc = vfold(x2, group_k(left + 1), acc);
  acc2 = vfold(x3, group_k(left), acc2);
  acc = _mm512_xor_si512(acc, acc2);
  switch (left) {
    case 4:
      return reduce_groups(merge_fixed(acc, end, std::make_index_sequence<4>{}), end);
    case 5:
      return reduce_groups(merge_fixed(acc, end, std::make_index_sequence<5>{}), end);
    case 6:
      return reduce_groups(merge_fixed(acc, end, std::make_index_sequence<6>{}), end);
    default:
      return reduce_groups(merge_fixed(acc, end, std::make_index_sequence<7>{}), end);
  }
}
}  // namespace v512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

// ---- Back-ends ---------------------------------------------------------------
// Under 16 bytes the table loop is quicker than any set-up; 16, 32, 48 and
// 64 bytes go into the remainder in one step; other lengths under 64 are a
// single 128-bit block folded 16 bytes at a time; then lanes, more of them
// (and wider) as the input grows: a pass over few lanes ends sooner, and
// many lanes keep the multiplier busy once the length pays for merging them.

__attribute__((target("pclmul,ssse3,sse4.1"))) uint32_t update_pclmul(uint32_t reg, const uint8_t *p,
                                                                       size_t len) {
  if (len < 16) return update_portable(reg, p, len);
  if (len <= 64 && len % 16 == 0) return merge_blocks(reg, p, len / 16);
  if (len < 64) return fold_short(reg, p, len);
  if (len < 128) return v128::fold_lanes<4>(reg, p, len);
  return v128::fold_lanes<8>(reg, p, len);
}

__attribute__((target("pclmul,ssse3,sse4.1,avx2,vpclmulqdq"))) uint32_t update_vpclmul256(
    uint32_t reg, const uint8_t *p, size_t len) {
  if (len < 16) return update_portable(reg, p, len);
  if (len == 64) return v256::merge4(reg, p);
  if (len < 64 && len % 16 == 0) return merge_blocks(reg, p, len / 16);
  if (len < 64) return fold_short(reg, p, len);
  if (len < 512) return v256::fold_lanes<2>(reg, p, len);
  if (len < 1024) return v256::fold_lanes<4>(reg, p, len);
  return v256::fold_lanes<8>(reg, p, len);
}

__attribute__((target("pclmul,ssse3,sse4.1,avx2,avx512f,vpclmulqdq"))) uint32_t update_vpclmul512(
    uint32_t reg, const uint8_t *p, size_t len) {
  if (len < 16) return update_portable(reg, p, len);
  if (len == 64) return v256::merge4(reg, p);
  if (len < 64 && len % 16 == 0) return merge_blocks(reg, p, len / 16);
  if (len < 64) return fold_short(reg, p, len);
  // One to three odd bytes by the table, so that the register lies inside
  // the first block.
  const size_t r = len % 16;
  if (r - 1 < 3) {
    reg = update_portable(reg, p, r);
    p += r;
    len -= r;
  }
  return v512::update(reg, p, len);
}

#undef CRC_INLINE

bool pclmul_available() { return features().pclmul; }
bool vpclmul256_available() { return features().vpclmul256; }
bool vpclmul512_available() { return features().vpclmul512; }

}  // namespace bsp::crc32

#endif
