// SHA-256 block compression: the portable back-end and the run-time choice
// between it and the processor's SHA instructions.
#include <atomic>

#include "security/digest/sha256_impl.h"

namespace bsp::digest {

#if defined(__x86_64__) || defined(__i386__)
// The shared header does not declare these, so each prototype has to match its definition in the
// SHA-NI source. A differing parameter list would name another overload and fail at link time.
void sha256_compress_shani(uint32_t state[8], const uint8_t *data, size_t blocks);
void sha256_compress_two_shani(uint32_t state[8], const uint8_t *data, size_t blocks, const uint8_t *tail,
                               size_t more);
void pbkdf2_chain_shani(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8], uint32_t t[8],
                        uint64_t rounds);
bool sha256_shani_available();
#endif
#if defined(__aarch64__)
void sha256_compress_armv8(uint32_t state[8], const uint8_t *data, size_t blocks);
void sha256_compress_two_armv8(uint32_t state[8], const uint8_t *data, size_t blocks, const uint8_t *tail,
                               size_t more);
void pbkdf2_chain_armv8(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8], uint32_t t[8],
                        uint64_t rounds);
bool sha256_armv8_available();
#endif

namespace {

// n has to lie in 1..31, since n = 0 would shift by 32, which is undefined. The callers below use
// 2 to 25.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
constexpr uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Picks y's bit where x is 1 and z's where x is 0: with x = 1, z ^ (y ^ z) leaves y.
constexpr uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// A result bit is 1 when at least two of the three inputs have it set: 1, 0, 1 gives 0 | (1 & 1) =
// 1.
constexpr uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

// Each block starts from the state the previous one left, so blocks have to be taken in order. A
// count of zero leaves the state as it was.
void compress_portable(uint32_t state[8], const uint8_t *data, size_t blocks) {
  while (blocks-- > 0) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Eight rounds per pass with the variables renamed instead of shifted;
    // the message schedule lives in a 16-word ring.
    for (int r = 0; r < 64; r += 8) {
      // Only d_ and h_ are references, as a round changes just these two. Afterwards h_ holds the
      // new a and d_ the new e, so the next call passes the names moved one place along (h, a, b,
      // ...). After eight calls they are back in their first positions.
      auto round = [&](uint32_t a_, uint32_t b_, uint32_t c_, uint32_t &d_, uint32_t e_,
                       uint32_t f_, uint32_t g_, uint32_t &h_, int i) {
        uint32_t wi;
        if (i < 16) {
          wi = w[i];
        } else {
          // Slot i & 15 still holds word i - 16, so += supplies that term of the schedule. For i =
          // 16, slot 0 gains small_sigma1(w[14]) + w[9] + small_sigma0(w[1]). This needs every i
          // to run once and in rising order.
          wi = w[i & 15] += small_sigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] +
                            small_sigma0(w[(i - 15) & 15]);
        }
        uint32_t t1 = h_ + big_sigma1(e_) + ch(e_, f_, g_) + kSha256K[i] + wi;
        uint32_t t2 = big_sigma0(a_) + maj(a_, b_, c_);
        // t1 already contains the old h_, so h_ can be overwritten next. Sums wrap modulo 2^32, as
        // SHA-256 requires.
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

void compress_two_portable(uint32_t state[8], const uint8_t *data, size_t blocks, const uint8_t *tail,
                           size_t more) {
  compress_portable(state, data, blocks);
  compress_portable(state, tail, more);
}

bool always() { return true; }

void pbkdf2_chain_portable(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8],
                           uint32_t t[8], uint64_t rounds) {
  pbkdf2_chain_with(compress_portable, inner, outer, u, t, rounds);
}

// The order sets the priority, as pick() keeps the last available entry. The portable one stays at
// index 0, where pick() takes its default and the tests their reference.
constexpr Sha256Backend kBackends[] = {
    {"portable", compress_portable, always, pbkdf2_chain_portable, compress_two_portable},
#if defined(__x86_64__) || defined(__i386__)
    {"sha-ni", sha256_compress_shani, sha256_shani_available, pbkdf2_chain_shani, sha256_compress_two_shani},
#endif
#if defined(__aarch64__)
    {"armv8-sha2", sha256_compress_armv8, sha256_armv8_available, pbkdf2_chain_armv8,
     sha256_compress_two_armv8},
#endif
};

// The last (fastest) entry this processor can run.
const Sha256Backend &pick() {
  const Sha256Backend *chosen = &kBackends[0];
  for (const Sha256Backend &b : kBackends) {
    // There is no break, so a later available entry replaces an earlier one.
    if (b.available()) chosen = &b;
  }
  return *chosen;
}

// The chosen back-end's functions; they start at resolvers that pick it,
// store both and run theirs (racing first calls store the same pointers).
void resolve_and_compress(uint32_t state[8], const uint8_t *data, size_t blocks);
void resolve_and_chain(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8], uint32_t t[8],
                       uint64_t rounds);
void resolve_and_compress_two(uint32_t state[8], const uint8_t *data, size_t blocks, const uint8_t *tail,
                              size_t more);
// Constant initialization puts the resolver addresses in place before any dynamic initializer
// runs, so hashing from a static object's constructor works too.
std::atomic<Sha256CompressFn> g_compress{resolve_and_compress};
std::atomic<Pbkdf2ChainFn> g_chain{resolve_and_chain};
std::atomic<Sha256CompressTwoFn> g_compress_two{resolve_and_compress_two};

const Sha256Backend &resolve() {
  const Sha256Backend &b = pick();
  // Relaxed order is enough because the pointers lead to code and constant data, with nothing else
  // to publish. A thread that still sees a resolver just picks again and gets the same answer.
  g_compress.store(b.compress, std::memory_order_relaxed);
  g_chain.store(b.pbkdf2_chain, std::memory_order_relaxed);
  g_compress_two.store(b.compress_two, std::memory_order_relaxed);
  return b;
}

void resolve_and_compress_two(uint32_t state[8], const uint8_t *data, size_t blocks, const uint8_t *tail,
                              size_t more) {
  // The first call does its work through the returned entry, so the caller gets a full result and
  // not merely a resolved pointer.
  resolve().compress_two(state, data, blocks, tail, more);
}

void resolve_and_compress(uint32_t state[8], const uint8_t *data, size_t blocks) {
  resolve().compress(state, data, blocks);
}

void resolve_and_chain(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8], uint32_t t[8],
                       uint64_t rounds) {
  resolve().pbkdf2_chain(inner, outer, u, t, rounds);
}

}  // namespace

std::span<const Sha256Backend> sha256_backends() { return kBackends; }

void sha256_compress(uint32_t state[8], const uint8_t *data, size_t blocks) {
  // Returns before dispatch, so an empty call neither touches the state nor triggers the choice of
  // a back-end.
  if (blocks == 0) return;
  g_compress.load(std::memory_order_relaxed)(state, data, blocks);
}

void sha256_compress_two(uint32_t state[8], const uint8_t *data, size_t blocks, const uint8_t *tail,
                         size_t more) {
  g_compress_two.load(std::memory_order_relaxed)(state, data, blocks, tail, more);
}

void pbkdf2_chain(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8], uint32_t t[8],
                  uint64_t rounds) {
  if (rounds == 0) return;
  g_chain.load(std::memory_order_relaxed)(inner, outer, u, t, rounds);
}

void pbkdf2_chain_with(Sha256CompressFn compress, const uint32_t inner[8], const uint32_t outer[8],
                       uint32_t u[8], uint32_t t[8], uint64_t rounds) {
  // One padded block; only its first eight words change.
  uint8_t block[64] = {};
  store_be32(block + 32, kDigestPadWord);
  // Bytes 0..31 take the digest, byte 32 the 0x80 marker and bytes 60..63 the length: (64 + 32) *
  // 8 = 768 bits, counting the key's pad block already compressed into inner and outer.
  store_be32(block + 60, kDigestBlockBits);
  uint32_t st[8];
  for (uint64_t j = 0; j < rounds; ++j) {
    for (int w = 0; w < 8; ++w) store_be32(block + 4 * w, u[w]);
    // compress updates its state in place, so each round works on a fresh copy of the keyed state.
    std::memcpy(st, inner, sizeof st);
    compress(st, block, 1);
    // The inner digest is also 32 bytes behind one 64-byte block, so the same padding serves the
    // outer hash.
    for (int w = 0; w < 8; ++w) store_be32(block + 4 * w, st[w]);
    // u can be overwritten now because its old words went into the block at the top of the round.
    // The size uses *u since u is a pointer here, and sizeof u would give the pointer's size.
    std::memcpy(u, outer, 8 * sizeof *u);
    compress(u, block, 1);
    for (int w = 0; w < 8; ++w) t[w] ^= u[w];
  }
  // Both buffers still hold the last inner digest, which derives from the key.
  secure_clear(block, sizeof block);
  secure_clear(st, sizeof st);
}

}  // namespace bsp::digest
