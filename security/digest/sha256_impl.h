// SHA-256 internals shared by the digest code and its tests.
//
// The block compression has several back-ends: portable C++ everywhere, the
// SHA-NI instructions on x86-64 and the ARMv8 SHA-2 instructions on AArch64.
// One is chosen at run time, once, from what the processor offers; all give
// the same results. The tests check every back-end the machine can run
// against the portable one.
#pragma once

#include <bsp/digest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace bsp::digest {

// Compresses `blocks` consecutive 64-byte blocks at `data` (any alignment)
// into the eight working hash words.
using Sha256CompressFn = void (*)(uint32_t state[8], const uint8_t *data, size_t blocks);

// The same over `blocks` blocks at data and then `more` blocks at tail, the
// state kept in registers between them (a message's whole blocks and its
// padded end in one pass).
using Sha256CompressTwoFn = void (*)(uint32_t state[8], const uint8_t *data, size_t blocks,
                                     const uint8_t *tail, size_t more);

// PBKDF2's inner loop, rounds times: u = HMAC(key, u) over the 32-byte
// digest, each a single padded block compressed from the keyed inner and
// outer states (the words after the key's 0x36 and 0x5C pad blocks), and
// t ^= u. u and t are hash words.
using Pbkdf2ChainFn = void (*)(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8],
                               uint32_t t[8], uint64_t rounds);

struct Sha256Backend {
  const char *name;
  Sha256CompressFn compress;
  bool (*available)();  // whether this processor can run it
  Pbkdf2ChainFn pbkdf2_chain;
  Sha256CompressTwoFn compress_two;
};

// Every back-end built for this architecture, the portable one first.
std::span<const Sha256Backend> sha256_backends();

// The back-end chosen for this processor (resolved on the first call).
void sha256_compress(uint32_t state[8], const uint8_t *data, size_t blocks);

// The chosen back-end's two-part compression.
void sha256_compress_two(uint32_t state[8], const uint8_t *data, size_t blocks, const uint8_t *tail,
                         size_t more);

// The chosen back-end's PBKDF2 loop.
void pbkdf2_chain(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[8], uint32_t t[8],
                  uint64_t rounds);

// The PBKDF2 loop on a back-end's block compression alone (the portable
// form every back-end gives the same result as).
void pbkdf2_chain_with(Sha256CompressFn compress, const uint32_t inner[8], const uint32_t outer[8],
                       uint32_t u[8], uint32_t t[8], uint64_t rounds);

// The last block of a 32-byte message behind one 64-byte block, as hash
// words: the message, the 0x80 marker, zeros and the bit length 768.
inline constexpr uint32_t kDigestPadWord = 0x80000000u;
inline constexpr uint32_t kDigestBlockBits = (64 + 32) * 8;

// The standard initial hash words.
inline constexpr uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                            0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// The round constants.
inline constexpr uint32_t kSha256K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

inline uint32_t load_be32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline void store_be32(uint8_t *p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

// Clears memory that held secrets; the compiler may not drop it as a dead store.
inline void secure_clear(void *p, size_t n) {
  if (p == nullptr || n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Incremental hashing on a caller's context with a 64-bit length (the
// exported functions are thin wrappers around these).
void sha256_begin(dc_sha256_ctx &ctx);
void sha256_update(dc_sha256_ctx &ctx, const uint8_t *data, size_t len);
// Adds len bytes to the context's 64-bit bit count (low word, carry into the
// high word). Returns false, count unchanged, when it would pass 2^64 - 1.
bool sha256_count_bytes(dc_sha256_ctx &ctx, uint64_t len);
// Writes the padded end of a message of `total` bytes whose last
// `rest` < 64 bytes are at data into out (128 bytes); returns the number of
// blocks it takes (1 or 2).
size_t sha256_pad(const uint8_t *data, size_t rest, uint64_t total, uint8_t out[128]);
// Pads and finishes (once) and writes the 32-byte digest to out when not
// NULL. The caller has checked the error flag.
void sha256_finish(dc_sha256_ctx &ctx, uint8_t *out);

// HMAC-SHA-256: an inner and an outer context keyed with the 0x36 and 0x5C
// pads; a key longer than one block is first replaced by its digest.
struct HmacSha256 {
  dc_sha256_ctx inner;
  dc_sha256_ctx outer;
};
void hmac_sha256_init(HmacSha256 &h, const uint8_t *key, size_t key_len);
void hmac_sha256_update(HmacSha256 &h, const uint8_t *data, size_t len);
// Writes the 32-byte MAC. The state h is left as it was after the last
// update, so the caller may finish a copy and keep the original.
void hmac_sha256_final(const HmacSha256 &h, uint8_t out[32]);
void hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len,
                 uint8_t out[32]);

// PBKDF2 with HMAC-SHA-256; iterations 0 and 1 both mean one.
void pbkdf2_sha256(const uint8_t *password, size_t password_len, const uint8_t *salt,
                   size_t salt_len, uint64_t iterations, uint8_t *out, size_t out_len);

}  // namespace bsp::digest
