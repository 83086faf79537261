// Random bytes and salts from the kernel's random generator.
#include <cerrno>
#include <cstdio>

#include "port/port.h"
#include "security/digest/sha256_impl.h"

namespace {

constexpr u32 kRandomFailed = 0xFFFFFFFFu;
constexpr size_t kSaltDraw = 64;
constexpr size_t kSaltSourceLen = 16;

}  // namespace

extern "C" {

// Fills buf with len bytes from the kernel's generator, in as many requests
// as it takes. On failure the buffer is cleared so that no partly random
// value is mistaken for a good one.
BSP_API u32 get_random(u8 *buf, u32 len) {
  if (buf == nullptr) {
    std::printf("param is NULL\n");
    return kRandomFailed;
  }
  size_t done = 0;
  while (done < len) {
    const ssize_t r = bsp::port::active().getrandom(buf + done, len - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      bsp::digest::secure_clear(buf, len);
      return kRandomFailed;
    }
    done += static_cast<size_t>(r);
  }
  return 0;
}

BSP_API u32 create_salt(u8 out[16]) {
  if (out == nullptr) return kRandomFailed;
  u8 drawn[kSaltDraw];
  const u32 rc = get_random(drawn, sizeof drawn);
  if (rc != 0) return rc;
  u8 digest[DC_SHA256_DIGEST_LEN];
  dc_sha256_ctx ctx;
  bsp::digest::sha256_begin(ctx);
  bsp::digest::sha256_update(ctx, drawn, kSaltSourceLen);
  bsp::digest::sha256_finish(ctx, digest);
  for (size_t i = 0; i < DC_SALT_LEN; ++i) {
    out[i] = static_cast<u8>(digest[i] + digest[i + DC_SALT_LEN]);
  }
  bsp::digest::secure_clear(drawn, sizeof drawn);
  bsp::digest::secure_clear(digest, sizeof digest);
  bsp::digest::secure_clear(&ctx, sizeof ctx);
  return 0;
}

}  // extern "C"
