// Fuzzes SHA-256, HMAC-SHA-256 and PBKDF2 with odd lengths and chunkings:
// the one-shot digest, the streaming calls fed in input-chosen pieces and
// every compression back-end of this processor must agree; HMAC and PBKDF2
// must agree with OpenSSL where it is available.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bsp/digest.h"
#include "fuzz/fuzz_input.h"
#include "security/digest/sha256_impl.h"
#ifdef BSP_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

namespace {

void check_backends(const std::string &msg) {
  // Whole blocks only: the compressors take 64-byte blocks.
  const size_t blocks = msg.size() / 64;
  if (blocks == 0) return;
  const auto backends = bsp::digest::sha256_backends();
  uint32_t ref[8];
  memcpy(ref, bsp::digest::kSha256Init, sizeof ref);
  backends[0].compress(ref, reinterpret_cast<const uint8_t *>(msg.data()), blocks);
  for (const auto &be : backends) {
    if (!be.available()) continue;
    uint32_t st[8];
    memcpy(st, bsp::digest::kSha256Init, sizeof st);
    be.compress(st, reinterpret_cast<const uint8_t *>(msg.data()), blocks);
    if (memcmp(st, ref, sizeof st) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bsp::fuzz::Input in(data, size);
  const uint8_t chunk_seed = in.byte();
  const size_t key_len = in.byte();
  const uint64_t iterations = in.byte() % 4;  // 0 and 1 both mean one
  const size_t out_len = in.byte() % 100;
  std::string key = in.bytes(key_len);
  std::string msg = in.rest();
  const auto *m = reinterpret_cast<const uint8_t *>(msg.data());

  // One-shot against streaming in pieces of input-chosen sizes.
  uint8_t one[32], streamed[32];
  std::vector<uint8_t> copy(m, m + msg.size());  // exact-size buffer for AddressSanitizer
  static const uint8_t kNone = 0;                 // sha256 refuses a NULL message, even an empty one
  if (sha256(one, copy.empty() ? &kNone : copy.data(), static_cast<int64_t>(copy.size())) != one) abort();
  dc_sha256_ctx ctx;
  dc_Sha256Begin(&ctx);
  size_t off = 0;
  uint32_t step = chunk_seed | 1u;
  while (off < copy.size()) {
    size_t n = step % 131;
    if (n > copy.size() - off) n = copy.size() - off;
    dc_Sha256Hash(copy.data() + off, static_cast<uint32_t>(n), &ctx);
    off += n;
    step = step * 1103515245u + 12345u;
  }
  dc_Sha256End(streamed, sizeof streamed, &ctx);
  if (memcmp(one, streamed, sizeof one) != 0) abort();
  check_backends(msg);

  uint8_t mac[32];
  bsp::digest::hmac_sha256(reinterpret_cast<const uint8_t *>(key.data()), key.size(), m, msg.size(), mac);
  std::vector<uint8_t> dk(out_len);
  const std::string password = msg.substr(0, 64);
  if (kemo_PBKDF2_SHA256(reinterpret_cast<const u8 *>(password.data()), password.size(),
                         reinterpret_cast<const u8 *>(key.data()), key.size(), iterations, dk.data(),
                         dk.size()) != 0 &&
      out_len != 0)
    abort();
#ifdef BSP_HAVE_OPENSSL
  uint8_t ref_one[32];
  unsigned ref_len = 0;
  EVP_Digest(msg.data(), msg.size(), ref_one, &ref_len, EVP_sha256(), nullptr);
  if (memcmp(one, ref_one, 32) != 0) abort();
  uint8_t ref_mac[32];
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), m, msg.size(), ref_mac, &ref_len);
  if (memcmp(mac, ref_mac, 32) != 0) abort();
  if (out_len != 0) {
    std::vector<uint8_t> ref_dk(out_len);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(key.size()),
                      iterations == 0 ? 1 : static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out_len),
                      ref_dk.data());
    if (memcmp(dk.data(), ref_dk.data(), out_len) != 0) abort();
  }
#endif
  return 0;
}
