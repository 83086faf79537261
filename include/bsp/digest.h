/* SHA-256, PBKDF2-HMAC-SHA-256, salts and random bytes. */
#ifndef BSP_DIGEST_H
#define BSP_DIGEST_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_SHA256_DIGEST_LEN 32u
#define DC_SHA256_BLOCK_LEN 64u
#define DC_SALT_LEN 16u

/* Context flags. */
#define DC_SHA256_FLAG_FINISHED 0x1u
#define DC_SHA256_FLAG_ERROR 0x2u

/* Incremental SHA-256 context (116 bytes, caller-owned). */
typedef struct dc_sha256_ctx {
  u32 state[8];
  u32 bits_low;
  u32 bits_high;
  u8 block[64];
  u32 used;
  u32 digest_len;
  u32 flags;
} dc_sha256_ctx;
/* Eight state words (32), two counter halves (8), the block (64) and three words (12) make 116,
   leaving no padding. */
BSP_STATIC_ASSERT(sizeof(dc_sha256_ctx) == 116, sha256_ctx_is_116_bytes);

/* Call Begin first, then Hash for each piece in message order, then End; the context carries the
   running state between calls. */
BSP_API void dc_Sha256Begin(dc_sha256_ctx *ctx);
BSP_API void dc_Sha256Hash(const u8 *data, u32 len, dc_sha256_ctx *ctx);
BSP_API void dc_Sha256End(u8 *out, u32 out_len, dc_sha256_ctx *ctx);
BSP_API void *sha256(u8 out[32], const u8 *data, i64 len);
/* PBKDF2 derives output in 32-byte blocks, each costing the full iteration count, so 48 bytes take
   two rounds of it. */
BSP_API u32 kemo_PBKDF2_SHA256(const u8 *password, u64 password_len, const u8 *salt, u64 salt_len,
                               u64 iterations, u8 *out, u64 out_len);
BSP_API u32 create_salt(u8 out[16]);
BSP_API u32 get_random(u8 *buf, u32 len);

BSP_EXTERN_C_END

#endif
