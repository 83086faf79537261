// HMAC-SHA-256 and PBKDF2-HMAC-SHA-256 (RFC 8018).
#include <algorithm>

#include "security/digest/sha256_impl.h"

namespace bsp::digest {

namespace {

constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5C;

}  // namespace

void hmac_sha256_init(HmacSha256 &h, const uint8_t *key, size_t key_len) {
  uint8_t key_digest[DC_SHA256_DIGEST_LEN];
  if (key_len > DC_SHA256_BLOCK_LEN) {
    dc_sha256_ctx kc;
    sha256_begin(kc);
    sha256_update(kc, key, key_len);
    sha256_finish(kc, key_digest);
    secure_clear(&kc, sizeof kc);
    key = key_digest;
    key_len = sizeof key_digest;
  }
  uint8_t pad[DC_SHA256_BLOCK_LEN];
  for (size_t i = 0; i < sizeof pad; ++i) {
    pad[i] = static_cast<uint8_t>((i < key_len ? key[i] : 0) ^ kInnerPad);
  }
  sha256_begin(h.inner);
  sha256_update(h.inner, pad, sizeof pad);
  for (uint8_t &b : pad) b ^= kInnerPad ^ kOuterPad;
  sha256_begin(h.outer);
  sha256_update(h.outer, pad, sizeof pad);
  secure_clear(pad, sizeof pad);
  secure_clear(key_digest, sizeof key_digest);
}

void hmac_sha256_update(HmacSha256 &h, const uint8_t *data, size_t len) {
  sha256_update(h.inner, data, len);
}

void hmac_sha256_final(const HmacSha256 &h, uint8_t out[32]) {
  dc_sha256_ctx c = h.inner;
  uint8_t inner_digest[DC_SHA256_DIGEST_LEN];
  sha256_finish(c, inner_digest);
  c = h.outer;
  sha256_update(c, inner_digest, sizeof inner_digest);
  sha256_finish(c, out);
  secure_clear(&c, sizeof c);
  secure_clear(inner_digest, sizeof inner_digest);
}

void hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len,
                 uint8_t out[32]) {
  HmacSha256 h;
  hmac_sha256_init(h, key, key_len);
  hmac_sha256_update(h, data, len);
  hmac_sha256_final(h, out);
  secure_clear(&h, sizeof h);
}

namespace {

// Everything one derivation touches, cleared as a whole at the end.
struct Pbkdf2State {
  HmacSha256 hmac;          // keyed with the password
  dc_sha256_ctx salted;     // inner context after the salt
  dc_sha256_ctx scratch;
  uint32_t inner_key[8];    // state after the inner pad block
  uint32_t outer_key[8];    // state after the outer pad block
  uint32_t st[8];
  uint32_t t[8];            // running XOR of the U values
  // One pre-padded block: a 32-byte message behind the 64-byte pad block
  // (0x80, zeros, bit length 768).
  uint8_t block[DC_SHA256_BLOCK_LEN];
  uint8_t out_block[DC_SHA256_DIGEST_LEN];
};

void words_to_block(const uint32_t w[8], uint8_t *p) {
  for (int i = 0; i < 8; ++i) store_be32(p + 4 * i, w[i]);
}

}  // namespace

void pbkdf2_sha256(const uint8_t *password, size_t password_len, const uint8_t *salt,
                   size_t salt_len, uint64_t iterations, uint8_t *out, size_t out_len) {
  Pbkdf2State s;
  hmac_sha256_init(s.hmac, password, password_len);
  // Both pad blocks are exactly one block, so their states are plain words.
  std::memcpy(s.inner_key, s.hmac.inner.state, sizeof s.inner_key);
  std::memcpy(s.outer_key, s.hmac.outer.state, sizeof s.outer_key);
  s.salted = s.hmac.inner;
  sha256_update(s.salted, salt, salt_len);
  std::memset(s.block, 0, sizeof s.block);
  store_be32(s.block + DC_SHA256_DIGEST_LEN, kDigestPadWord);
  store_be32(s.block + 60, kDigestBlockBits);

  const uint64_t rounds = iterations < 1 ? 1 : iterations;
  uint32_t index = 1;
  while (out_len > 0) {
    // U1 = HMAC(password, salt || INT(index)).
    uint8_t be_index[4];
    store_be32(be_index, index);
    s.scratch = s.salted;
    sha256_update(s.scratch, be_index, sizeof be_index);
    sha256_finish(s.scratch, s.block);
    std::memcpy(s.st, s.outer_key, sizeof s.st);
    sha256_compress(s.st, s.block, 1);
    std::memcpy(s.t, s.st, sizeof s.t);
    // Uj = HMAC(password, Uj-1): one compression each for inner and outer,
    // the whole chain inside the back-end.
    pbkdf2_chain(s.inner_key, s.outer_key, s.st, s.t, rounds - 1);
    words_to_block(s.t, s.out_block);
    const size_t n = std::min<size_t>(out_len, sizeof s.out_block);
    std::memcpy(out, s.out_block, n);
    out += n;
    out_len -= n;
    ++index;
  }
  secure_clear(&s, sizeof s);
}

}  // namespace bsp::digest

extern "C" BSP_API u32 kemo_PBKDF2_SHA256(const u8 *password, u64 password_len, const u8 *salt,
                                          u64 salt_len, u64 iterations, u8 *out, u64 out_len) {
  if (password == nullptr || salt == nullptr || out == nullptr) return 0;
  bsp::digest::pbkdf2_sha256(password, static_cast<size_t>(password_len), salt,
                             static_cast<size_t>(salt_len), iterations, out,
                             static_cast<size_t>(out_len));
  return 0;
}
