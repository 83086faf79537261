// SHA-256 (FIPS 180-4): the incremental context API and the one-shot digest.
#include <algorithm>
#include <cstdio>

#include "runtime/securec/securec.h"
#include "security/digest/sha256_impl.h"

namespace bsp::digest {

namespace {

constexpr uint64_t bit_count(const dc_sha256_ctx &ctx) {
  return (uint64_t{ctx.bits_high} << 32) | ctx.bits_low;
}

}  // namespace

// Adds len bytes to the 64-bit message bit count (low word with carry into
// the high word). The product len * 8 is formed in 64 bits so that lengths
// of 512 MiB and more count correctly. Returns false when the count would
// pass 2^64 - 1 bits.
bool sha256_count_bytes(dc_sha256_ctx &ctx, uint64_t len) {
  if (len > (UINT64_MAX >> 3)) return false;
  const uint64_t add = len << 3;
  const uint64_t before = bit_count(ctx);
  const uint64_t after = before + add;
  if (after < before) return false;
  ctx.bits_low = static_cast<uint32_t>(after);
  ctx.bits_high = static_cast<uint32_t>(after >> 32);
  return true;
}

void sha256_begin(dc_sha256_ctx &ctx) {
  // Field by field: every byte of the 116 ends up set, without a string
  // instruction for a bulk clear.
  std::memcpy(ctx.state, kSha256Init, sizeof ctx.state);
  ctx.bits_low = 0;
  ctx.bits_high = 0;
  std::memset(ctx.block, 0, sizeof ctx.block);
  ctx.used = 0;
  ctx.digest_len = DC_SHA256_DIGEST_LEN;
  ctx.flags = 0;
}

void sha256_update(dc_sha256_ctx &ctx, const uint8_t *data, size_t len) {
  if (data == nullptr || len == 0) return;
  if ((ctx.flags & (DC_SHA256_FLAG_FINISHED | DC_SHA256_FLAG_ERROR)) != 0) return;
  if (ctx.used >= DC_SHA256_BLOCK_LEN || !sha256_count_bytes(ctx, len)) {
    ctx.flags |= DC_SHA256_FLAG_ERROR;
    return;
  }
  // Top up a partial block first.
  if (ctx.used > 0) {
    const size_t take = std::min<size_t>(len, DC_SHA256_BLOCK_LEN - ctx.used);
    if (bsp::memcpy_s(ctx.block + ctx.used, sizeof ctx.block - ctx.used, data, take) != bsp::EOK) {
      ctx.flags |= DC_SHA256_FLAG_ERROR;
      return;
    }
    ctx.used += static_cast<uint32_t>(take);
    data += take;
    len -= take;
    if (ctx.used < DC_SHA256_BLOCK_LEN) return;
    sha256_compress(ctx.state, ctx.block, 1);
    ctx.used = 0;
  }
  // Whole blocks straight from the caller's buffer.
  const size_t blocks = len / DC_SHA256_BLOCK_LEN;
  sha256_compress(ctx.state, data, blocks);
  data += blocks * DC_SHA256_BLOCK_LEN;
  len -= blocks * DC_SHA256_BLOCK_LEN;
  if (len > 0) {
    if (bsp::memcpy_s(ctx.block, sizeof ctx.block, data, len) != bsp::EOK) {
      ctx.flags |= DC_SHA256_FLAG_ERROR;
      return;
    }
    ctx.used = static_cast<uint32_t>(len);
  }
}

// The rest, the 0x80 marker, zeros and the 64-bit bit count; a second
// block when the count does not fit behind the marker.
size_t sha256_pad(const uint8_t *data, size_t rest, uint64_t total, uint8_t out[128]) {
  const size_t blocks = rest + 1 + 8 > DC_SHA256_BLOCK_LEN ? 2 : 1;
  const size_t n = blocks * DC_SHA256_BLOCK_LEN;
  if (rest > 0) std::memcpy(out, data, rest);
  out[rest] = 0x80;
  std::memset(out + rest + 1, 0, n - 8 - rest - 1);
  const uint64_t bits = total << 3;
  store_be32(out + n - 8, static_cast<uint32_t>(bits >> 32));
  store_be32(out + n - 4, static_cast<uint32_t>(bits));
  return blocks;
}

void sha256_finish(dc_sha256_ctx &ctx, uint8_t *out) {
  if ((ctx.flags & DC_SHA256_FLAG_FINISHED) == 0) {
    // One compression call for the one or two padded blocks.
    uint8_t tail[2 * DC_SHA256_BLOCK_LEN];
    const size_t blocks = sha256_pad(ctx.block, ctx.used, bit_count(ctx) >> 3, tail);
    sha256_compress(ctx.state, tail, blocks);
    secure_clear(tail, sizeof tail);
    secure_clear(ctx.block, sizeof ctx.block);
    ctx.used = 0;
    ctx.flags |= DC_SHA256_FLAG_FINISHED;
  }
  if (out != nullptr) {
    for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, ctx.state[i]);
  }
}

}  // namespace bsp::digest

using namespace bsp::digest;

extern "C" {

BSP_API void dc_Sha256Begin(dc_sha256_ctx *ctx) {
  if (ctx == nullptr) return;
  sha256_begin(*ctx);
}

BSP_API void dc_Sha256Hash(const u8 *data, u32 len, dc_sha256_ctx *ctx) {
  if (ctx == nullptr) return;
  sha256_update(*ctx, data, len);
}

BSP_API void dc_Sha256End(u8 *out, u32 out_len, dc_sha256_ctx *ctx) {
  if (ctx == nullptr) return;
  // A fill count beyond the block (a context never begun, or overwritten)
  // is an error too: padding behind it would write past the block.
  if ((ctx->flags & DC_SHA256_FLAG_ERROR) != 0 || out_len < DC_SHA256_DIGEST_LEN ||
      ctx->used >= DC_SHA256_BLOCK_LEN) {
    secure_clear(ctx, sizeof *ctx);
    return;
  }
  sha256_finish(*ctx, out);
}

BSP_API void *sha256(u8 out[32], const u8 *data, i64 len) {
  if (out == nullptr || data == nullptr) {
    std::printf("%s: param is NULL\n", "sha256");
    return nullptr;
  }
  if (len < 0) {
    std::printf("%s: invalid length %lld\n", "sha256", static_cast<long long>(len));
    return nullptr;
  }
  // The whole blocks straight from the caller's buffer and the padded end
  // from a local one, in one compression call; no context to fill.
  const size_t n = static_cast<size_t>(len);
  const size_t whole = n / DC_SHA256_BLOCK_LEN;
  uint8_t tail[2 * DC_SHA256_BLOCK_LEN];
  const size_t more = sha256_pad(data + whole * DC_SHA256_BLOCK_LEN, n % DC_SHA256_BLOCK_LEN, n, tail);
  uint32_t state[8];
  std::memcpy(state, kSha256Init, sizeof state);
  sha256_compress_two(state, data, whole, tail, more);
  secure_clear(tail, sizeof tail);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state[i]);
  return out;
}

}  // extern "C"
