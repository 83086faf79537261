// SHA-256 block compression: the portable back-end and the run-time choice
// between it and the processor's SHA instructions.
#include <atomic>

#include "security/digest/sha256_impl.h"

namespace bsp::digest {

#if defined(__x86_64__) || defined(__i386__)
void sha256_compress_shani(uint32_t state[8], const uint8_t *data, size_t blocks);
bool sha256_shani_available();
#endif
#if defined(__aarch64__)
// Defined in sha256_armv8.cpp under the same architecture guard. The compressor may run only where
// the availability check returned true, because other processors lack its instructions.
void sha256_compress_armv8(uint32_t state[8], const uint8_t *data, size_t blocks);
bool sha256_armv8_available();
#endif

namespace {

// n must lie between 1 and 31: for 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
constexpr uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Picks y where a bit of x is 1 and z where it is 0: z ^ (y ^ z) leaves y, and z ^ 0 leaves z.
constexpr uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Each result bit is the value held by at least two of the inputs.
constexpr uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

void compress_portable(uint32_t state[8], const uint8_t *data, size_t blocks) {
  while (blocks-- > 0) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Eight rounds per pass with the variables renamed instead of shifted;
    // the message schedule lives in a 16-word ring.
    for (int r = 0; r < 64; r += 8) {
      // Only d_ and h_ are written. Afterwards h_ holds the new a and d_ the new e, so the next
      // call passes the same variables rotated by one place, and after eight calls each name is
      // back in its role.
      auto round = [&](uint32_t a_, uint32_t b_, uint32_t c_, uint32_t &d_, uint32_t e_,
                       uint32_t f_, uint32_t g_, uint32_t &h_, int i) {
        uint32_t wi;
        if (i < 16) {
          wi = w[i];
        } else {
          // The slot still holds word i - 16, so += supplies that term of the schedule. For i =
          // 16, slot 0 gains terms from slots 14, 9 and 1. Rounds must run in ascending order, as
          // each overwrites a word that later rounds read.
          wi = w[i & 15] += small_sigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] +
                            small_sigma0(w[(i - 15) & 15]);
        }
        uint32_t t1 = h_ + big_sigma1(e_) + ch(e_, f_, g_) + kSha256K[i] + wi;
        uint32_t t2 = big_sigma0(a_) + maj(a_, b_, c_);
        d_ += t1;
        h_ = t1 + t2;
      };
      round(a, b, c, d, e, f, g, h, r + 0);
      round(h, a, b, c, d, e, f, g, r + 1);
      round(g, h, a, b, c, d, e, f, r + 2);
      round(f, g, h, a, b, c, d, e, r + 3);
      round(e, f, g, h, a, b, c, d, r + 4);
      round(d, e, f, g, h, a, b, c, r + 5);
      round(c, d, e, f, g, h, a, b, r + 6);
      round(b, c, d, e, f, g, h, a, r + 7);
    }
    // Adds the block's result to the state it started from, which then becomes the input for the
    // next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    data += 64;
  }
}

bool always() { return true; }

// Order matters: the resolver keeps the last available entry, and the fuzzer takes entry 0 as its
// reference, so the portable one must stay first.
constexpr Sha256Backend kBackends[] = {
    {"portable", compress_portable, always},
#if defined(__x86_64__) || defined(__i386__)
    {"sha-ni", sha256_compress_shani, sha256_shani_available},
#endif
#if defined(__aarch64__)
    {"armv8-sha2", sha256_compress_armv8, sha256_armv8_available},
#endif
};

// The chosen back-end; starts at a resolver that picks the last (fastest)
// available entry, stores it and runs it.
void resolve_and_compress(uint32_t state[8], const uint8_t *data, size_t blocks);
// The constructor is constexpr, so the pointer is valid even for hashing done by other static
// initialisers.
std::atomic<Sha256CompressFn> g_compress{resolve_and_compress};

void resolve_and_compress(uint32_t state[8], const uint8_t *data, size_t blocks) {
  Sha256CompressFn chosen = compress_portable;
  for (const Sha256Backend &b : kBackends) {
    if (b.available()) chosen = b.compress;
  }
  // Relaxed order is enough: threads racing here find the same back-end and store the same
  // pointer, and no other data is published with it.
  g_compress.store(chosen, std::memory_order_relaxed);
  // The first caller's blocks still have to be processed, not just the choice made.
  chosen(state, data, blocks);
}

}  // namespace

// Lists unavailable back-ends too, so callers must check available() before calling compress. The
// span refers to a static array and stays valid.
std::span<const Sha256Backend> sha256_backends() { return kBackends; }

void sha256_compress(uint32_t state[8], const uint8_t *data, size_t blocks) {
  // sha256_update passes 0 whenever less than a whole block remains.
  if (blocks == 0) return;
  g_compress.load(std::memory_order_relaxed)(state, data, blocks);
}

}  // namespace bsp::digest
