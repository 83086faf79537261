// SHA-256: FIPS 180-4 vectors, the context rules, every compression
// back-end against the portable one and, where available, OpenSSL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <bsp/digest.h>

#include "security/digest/digest_test_util.h"
#include "sim/capture.h"
#include "security/digest/sha256_impl.h"

#ifdef BSP_HAVE_OPENSSL
#include <openssl/sha.h>
#endif

namespace {

using bsp::digest::sha256_backends;

using digest_test::hex;

// Passes on the address alone, so callers give the length separately and keep the string alive
// during the call.
const u8 *bytes(const std::string &s) { return reinterpret_cast<const u8 *>(s.data()); }

using sim::capture_stdout;

// The digest is the expected hash as hex text in the form hex() returns, so the two compare as
// strings.
struct Vector {
  std::string message;
  const char *digest;
};

// Built once, on the first call. Other tests take entry 1 as the known digest of "abc", so new
// vectors belong after it.
const std::vector<Vector> &fips_vectors() {
  static const std::vector<Vector> v = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

// Hashes m in pieces of chunk bytes, the last one cut to what is left: 10 bytes in threes go as 3,
// 3, 3, 1. chunk must not be 0, or the offset would never advance. An empty message makes no Hash
// call at all, just Begin and End.
std::string incremental(const std::string &m, size_t chunk) {
  dc_sha256_ctx ctx;
  dc_Sha256Begin(&ctx);
  for (size_t off = 0; off < m.size(); off += chunk) {
    dc_Sha256Hash(bytes(m) + off, static_cast<u32>(std::min(chunk, m.size() - off)), &ctx);
  }
  u8 out[32];
  dc_Sha256End(out, sizeof out, &ctx);
  return hex(out, sizeof out);
}

TEST(Sha256, FipsVectorsIncrementalOneCall) {
  for (const Vector &v : fips_vectors()) {
    // size() + 1 covers the whole message in one piece and is still non-zero for the empty
    // message.
    EXPECT_EQ(incremental(v.message, v.message.size() + 1), v.digest) << v.message.size();
  }
}

TEST(Sha256, FipsVectorsIncrementalInPieces) {
  // Byte at a time, and pieces that straddle block boundaries.
  for (const Vector &v : fips_vectors()) {
    // Pieces of 63 and 65 bytes shift the fill count by one each time, so the block buffer is met
    // at many different levels.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{63}, size_t{65}, size_t{1000}}) {
      // Leaves out only the million-byte message, which would need a million calls.
      if (chunk == 1 && v.message.size() > 1000) continue;
      EXPECT_EQ(incremental(v.message, chunk), v.digest) << v.message.size() << "/" << chunk;
    }
  }
}

TEST(Sha256, FipsVectorsOneShot) {
  for (const Vector &v : fips_vectors()) {
    u8 out[32];
    // The empty message needs a valid pointer, not NULL.
    const u8 dummy = 0;
    const u8 *data = v.message.empty() ? &dummy : bytes(v.message);
    // On success the one-shot function returns the output pointer it was given.
    EXPECT_EQ(sha256(out, data, static_cast<i64>(v.message.size())), out);
    EXPECT_EQ(hex(out, sizeof out), v.digest);
  }
}

TEST(Sha256, PaddingAroundTheLengthField) {
  // 55 bytes fit the length in the same block, 56..63 need an extra block.
  for (size_t n = 50; n <= 130; ++n) {
    const std::string m(n, 'x');
    u8 one[32];
    sha256(one, bytes(m), static_cast<i64>(m.size()));
    EXPECT_EQ(incremental(m, 1), hex(one, 32)) << n;
    EXPECT_EQ(incremental(m, 7), hex(one, 32)) << n;
  }
}

TEST(Sha256, BeginLoadsInitialStateAndDigestLength) {
  dc_sha256_ctx ctx;
  // Filling the context with a non-zero pattern first exposes any checked field that Begin fails
  // to set.
  std::memset(&ctx, 0xA5, sizeof ctx);
  dc_Sha256Begin(&ctx);
  EXPECT_EQ(std::memcmp(ctx.state, bsp::digest::kSha256Init, sizeof ctx.state), 0);
  EXPECT_EQ(ctx.bits_low, 0u);
  EXPECT_EQ(ctx.bits_high, 0u);
  EXPECT_EQ(ctx.used, 0u);
  EXPECT_EQ(ctx.digest_len, 32u);
  EXPECT_EQ(ctx.flags, 0u);
  for (u8 b : ctx.block) EXPECT_EQ(b, 0);
}

TEST(Sha256, ShortOutputClearsTheWholeContextAndWritesNothing) {
  dc_sha256_ctx ctx;
  dc_Sha256Begin(&ctx);
  dc_Sha256Hash(bytes("abc"), 3, &ctx);
  u8 out[32];
  std::memset(out, 0xEE, sizeof out);
  // 31 is one byte less than the digest needs. End must refuse it without writing a truncated
  // digest.
  dc_Sha256End(out, 31, &ctx);
  for (u8 b : out) EXPECT_EQ(b, 0xEE);
  const dc_sha256_ctx zero{};
  // Comparing the whole structure covers the state, counters and flags as well as the buffered
  // message bytes.
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
  // Begun again, the context works as new.
  dc_Sha256Begin(&ctx);
  dc_Sha256Hash(bytes("abc"), 3, &ctx);
  dc_Sha256End(out, 32, &ctx);
  EXPECT_EQ(hex(out, 32), fips_vectors()[1].digest);
}

TEST(Sha256, FinishedContextReadsOutAgainAndIgnoresMoreData) {
  dc_sha256_ctx ctx;
  dc_Sha256Begin(&ctx);
  dc_Sha256Hash(bytes("abc"), 3, &ctx);
  u8 first[32], second[32];
  dc_Sha256End(first, 32, &ctx);
  EXPECT_EQ(ctx.flags & DC_SHA256_FLAG_FINISHED, DC_SHA256_FLAG_FINISHED);
  for (u8 b : ctx.block) EXPECT_EQ(b, 0);
  // If these bytes were still absorbed or counted, the second digest below would differ from the
  // first.
  dc_Sha256Hash(bytes("more"), 4, &ctx);
  // The size given is 64 although second holds 32 bytes, so End has to write the digest's length
  // and not the size it is told.
  dc_Sha256End(second, 64, &ctx);
  EXPECT_EQ(hex(first, 32), fips_vectors()[1].digest);
  EXPECT_EQ(hex(second, 32), hex(first, 32));
  // Finishing without an output buffer still finishes.
  dc_sha256_ctx c2;
  dc_Sha256Begin(&c2);
  dc_Sha256Hash(bytes("abc"), 3, &c2);
  // With a null output the digest stays in the context, and the next End call can still read it.
  dc_Sha256End(nullptr, 32, &c2);
  EXPECT_EQ(c2.flags, DC_SHA256_FLAG_FINISHED);
  dc_Sha256End(second, 32, &c2);
  EXPECT_EQ(hex(second, 32), fips_vectors()[1].digest);
}

TEST(Sha256, NullAndEmptyInputsChangeNothing) {
  // These three calls have no result to compare; the test passes here if they return without
  // touching memory through the null pointers.
  dc_Sha256Begin(nullptr);
  dc_Sha256Hash(bytes("abc"), 3, nullptr);
  dc_Sha256End(nullptr, 32, nullptr);
  dc_sha256_ctx ctx, before;
  dc_Sha256Begin(&ctx);
  dc_Sha256Hash(bytes("ab"), 2, &ctx);
  before = ctx;
  // A null pointer with a length and a valid pointer with length 0 are both ignored. Neither sets
  // the error flag, as the comparison of the whole context shows.
  dc_Sha256Hash(nullptr, 5, &ctx);
  dc_Sha256Hash(bytes("c"), 0, &ctx);
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
}

TEST(Sha256, BitCountIsSixtyFourBitsWide) {
  // A single piece of 512 MiB or more must not wrap len * 8 in 32 bits.
  dc_sha256_ctx ctx;
  dc_Sha256Begin(&ctx);
  // 0x20000000 bytes are 2^32 bits, so the low word becomes 0 and the high word 1. Calling the
  // counter directly avoids allocating a message of that size.
  ASSERT_TRUE(bsp::digest::sha256_count_bytes(ctx, 0x20000000u));
  EXPECT_EQ(ctx.bits_low, 0u);
  EXPECT_EQ(ctx.bits_high, 1u);
  // 0xFFFFFFFF * 8 = 0x7FFFFFFF8, which adds 7 to the high word (1 + 7 = 8) and 0xFFFFFFF8 to the
  // low word.
  ASSERT_TRUE(bsp::digest::sha256_count_bytes(ctx, 0xFFFFFFFFu));
  EXPECT_EQ(ctx.bits_low, 0xFFFFFFF8u);
  EXPECT_EQ(ctx.bits_high, 8u);
  // Carry from the low word into the high word.
  ASSERT_TRUE(bsp::digest::sha256_count_bytes(ctx, 1));
  EXPECT_EQ(ctx.bits_low, 0u);
  EXPECT_EQ(ctx.bits_high, 9u);
}

TEST(Sha256, HighWordOverflowSetsErrorAndEndClears) {
  dc_sha256_ctx ctx;
  dc_Sha256Begin(&ctx);
  // The count is set to 2^64 - 8 bits, the highest whole number of bytes, so a single further byte
  // no longer fits.
  ctx.bits_high = 0xFFFFFFFFu;
  ctx.bits_low = 0xFFFFFFF8u;
  dc_Sha256Hash(bytes("a"), 1, &ctx);
  EXPECT_EQ(ctx.flags & DC_SHA256_FLAG_ERROR, DC_SHA256_FLAG_ERROR);
  // The refused byte must not have reached the block buffer either.
  EXPECT_EQ(ctx.used, 0u);
  u8 out[32];
  std::memset(out, 0xEE, sizeof out);
  dc_Sha256End(out, 32, &ctx);
  for (u8 b : out) EXPECT_EQ(b, 0xEE);
  const dc_sha256_ctx zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

// A context whose fill count lies beyond the block (never begun, or
// overwritten) is refused like one in error: no padding is written past the
// block, nothing is output and the context is cleared.
TEST(Sha256, CorruptFillCountIsRefusedByHashAndEnd) {
  // The guard bytes lie behind the context, so a write that runs past its end changes the 0xA5
  // pattern.
  struct Holder {
    dc_sha256_ctx ctx;
    u8 guard[64];
  } h;
  // 64 is the smallest count out of range, as a full block is compressed and not left waiting. The
  // largest 32-bit value catches a check that adds to the count and wraps.
  for (u32 used : {64u, 200u, 0xFFFFFFFFu}) {
    dc_Sha256Begin(&h.ctx);
    std::memset(h.guard, 0xA5, sizeof h.guard);
    h.ctx.used = used;
    dc_Sha256Hash(bytes("abc"), 3, &h.ctx);
    EXPECT_EQ(h.ctx.flags & DC_SHA256_FLAG_ERROR, DC_SHA256_FLAG_ERROR) << used;
    h.ctx.flags = 0;  // End alone must catch the count too
    u8 out[32];
    std::memset(out, 0xEE, sizeof out);
    dc_Sha256End(out, 32, &h.ctx);
    for (u8 b : out) EXPECT_EQ(b, 0xEE) << used;
    const dc_sha256_ctx zero{};
    EXPECT_EQ(std::memcmp(&h.ctx, &zero, sizeof h.ctx), 0) << used;
    for (u8 b : h.guard) ASSERT_EQ(b, 0xA5) << used;
  }
}

TEST(Sha256, OneShotRejectsNullWithMessage) {
  u8 out[32];
  std::memset(out, 0xEE, sizeof out);
  // r starts non-null, so the null seen afterwards must come from the call.
  void *r = &out;
  EXPECT_EQ(capture_stdout([&] { r = sha256(out, nullptr, 3); }), "sha256: param is NULL\n");
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(capture_stdout([&] { r = sha256(nullptr, bytes("abc"), 3); }),
            "sha256: param is NULL\n");
  EXPECT_EQ(r, nullptr);
  for (u8 b : out) EXPECT_EQ(b, 0xEE);
}

TEST(Sha256, OneShotRejectsNegativeLength) {
  u8 out[32];
  std::memset(out, 0xEE, sizeof out);
  void *r = &out;
  const std::string text = capture_stdout([&] { r = sha256(out, bytes("abc"), -1); });
  // Only the function's name is looked for, which leaves the rest of the message free to change.
  EXPECT_NE(text.find("sha256"), std::string::npos);
  EXPECT_EQ(r, nullptr);
  for (u8 b : out) EXPECT_EQ(b, 0xEE);
}

TEST(Sha256Backends, EveryAvailableBackendMatchesPortable) {
  const auto backends = sha256_backends();
  ASSERT_GE(backends.size(), 1u);
  ASSERT_STREQ(backends[0].name, "portable");
  // A fixed seed makes the data the same on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  // Just large enough for the biggest case, 40 blocks starting at offset 15.
  std::vector<u8> data(64 * 40 + 15);
  for (u8 &b : data) b = static_cast<u8>(rng());
  for (const auto &be : backends) {
    if (!be.available()) {
      std::printf("back-end %s not available here\n", be.name);
      continue;
    }
    // Runs 0, 1, 2, 3, 4, 13, 22, 31 and 40 blocks.
    for (size_t blocks = 0; blocks <= 40; blocks += (blocks < 4 ? 1 : 9)) {
      for (size_t misalign : {size_t{0}, size_t{1}, size_t{7}, size_t{15}}) {
        uint32_t ref[8], got[8];
        // Both sides start from the same random state, so the check does not depend on the
        // standard initial words.
        for (int i = 0; i < 8; ++i) ref[i] = got[i] = static_cast<uint32_t>(rng());
        backends[0].compress(ref, data.data() + misalign, blocks);
        be.compress(got, data.data() + misalign, blocks);
        EXPECT_EQ(std::memcmp(ref, got, sizeof ref), 0)
            << be.name << " blocks=" << blocks << " misalign=" << misalign;
        // The same blocks as two parts in one call, cut anywhere.
        const size_t cut = blocks / 3;
        uint32_t two[8];
        // The two-part run goes on from the state just computed. ref does the same in the next
        // line, so both start equal provided the comparison above held.
        std::memcpy(two, got, sizeof two);
        backends[0].compress(ref, data.data() + misalign, blocks);
        be.compress_two(two, data.data() + misalign, cut, data.data() + misalign + 64 * cut, blocks - cut);
        EXPECT_EQ(std::memcmp(ref, two, sizeof ref), 0)
            << be.name << " in two parts, blocks=" << blocks << " cut=" << cut;
      }
    }
  }
}

TEST(Sha256Backends, DispatchedMatchesPortable) {
  std::vector<u8> data(64 * 3);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
  uint32_t ref[8], got[8];
  std::memcpy(ref, bsp::digest::kSha256Init, sizeof ref);
  std::memcpy(got, bsp::digest::kSha256Init, sizeof got);
  sha256_backends()[0].compress(ref, data.data(), 3);
  // Goes through the public entry point, and so through the stored function pointer, not a table
  // entry.
  bsp::digest::sha256_compress(got, data.data(), 3);
  EXPECT_EQ(std::memcmp(ref, got, sizeof ref), 0);
}

// Each back-end's PBKDF2 loop against HMAC computed the long way: u takes
// HMAC(key, u) over its 32 bytes, t the XOR of every u, for several round
// counts (none included) and keys of both lengths.
TEST(Sha256Backends, EveryPbkdf2ChainMatchesHmacOfTheDigest) {
  using namespace bsp::digest;
  std::mt19937 rng(99);
  // A key shorter than a block, one of exactly a block, and one that is longer and so first
  // replaced by its digest.
  for (size_t key_len : {size_t{5}, size_t{64}, size_t{100}}) {
    std::vector<u8> key(key_len);
    for (u8 &b : key) b = static_cast<u8>(rng());
    HmacSha256 h;
    hmac_sha256_init(h, key.data(), key.size());
    for (uint64_t rounds : {0u, 1u, 2u, 7u}) {
      uint32_t u0[8], t0[8];
      for (int i = 0; i < 8; ++i) {
        u0[i] = static_cast<uint32_t>(rng());
        // t starts with random words, so a loop that overwrote t instead of XORing into it would
        // fail.
        t0[i] = static_cast<uint32_t>(rng());
      }
      uint32_t want_u[8], want_t[8];
      std::memcpy(want_u, u0, sizeof u0);
      std::memcpy(want_t, t0, sizeof t0);
      for (uint64_t j = 0; j < rounds; ++j) {
        u8 msg[32], mac[32];
        // u is kept as hash words, while HMAC takes bytes, so the words are written big-endian and
        // the MAC is read back the same way.
        for (int i = 0; i < 8; ++i) store_be32(msg + 4 * i, want_u[i]);
        hmac_sha256(key.data(), key.size(), msg, sizeof msg, mac);
        for (int i = 0; i < 8; ++i) {
          want_u[i] = load_be32(mac + 4 * i);
          want_t[i] ^= want_u[i];
        }
      }
      for (const auto &be : sha256_backends()) {
        if (!be.available()) continue;
        uint32_t u[8], t[8];
        std::memcpy(u, u0, sizeof u0);
        std::memcpy(t, t0, sizeof t0);
        // After init, with no data added, the two states are those behind the key's pad blocks,
        // just what the chain expects. They are passed as const, so one h serves all back-ends and
        // round counts.
        be.pbkdf2_chain(h.inner.state, h.outer.state, u, t, rounds);
        EXPECT_EQ(std::memcmp(u, want_u, sizeof u), 0) << be.name << " key=" << key_len << " rounds=" << rounds;
        EXPECT_EQ(std::memcmp(t, want_t, sizeof t), 0) << be.name << " key=" << key_len << " rounds=" << rounds;
      }
    }
  }
}

#ifdef BSP_HAVE_OPENSSL
// Every length over the first blocks: the padded end takes one block or
// two, and the whole blocks before it go through the same call.
TEST(Sha256OpenSsl, EveryLengthTo300MatchesOneShotAndIncremental) {
  std::vector<u8> data(301);
  // 29 is odd, so the bytes run through all 256 values before they repeat, and neighbouring blocks
  // differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 29 + 3);
  for (size_t len = 0; len <= 300; ++len) {
    u8 want[32], one[32], inc[32];
    SHA256(data.data(), len, want);
    sha256(one, data.data(), static_cast<i64>(len));
    EXPECT_EQ(hex(one, 32), hex(want, 32)) << len;
    dc_sha256_ctx ctx;
    dc_Sha256Begin(&ctx);
    dc_Sha256Hash(data.data(), static_cast<u32>(len), &ctx);
    dc_Sha256End(inc, 32, &ctx);
    EXPECT_EQ(hex(inc, 32), hex(want, 32)) << len;
  }
}

TEST(Sha256OpenSsl, RandomLengthsAndChunkingsMatch) {
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    const size_t len = rng() % 5001;
    // The extra byte keeps data() a valid pointer when len is 0.
    std::vector<u8> data(len + 1);
    for (u8 &b : data) b = static_cast<u8>(rng());
    u8 want[32];
    SHA256(data.data(), len, want);

    u8 one[32];
    sha256(one, data.data(), static_cast<i64>(len));
    EXPECT_EQ(hex(one, 32), hex(want, 32)) << len;

    dc_sha256_ctx ctx;
    dc_Sha256Begin(&ctx);
    for (size_t off = 0; off < len;) {
      // A piece may be 0 bytes long; the offset then stays put and the loop draws again, which
      // also puts empty Hash calls in mid-message.
      const size_t piece = std::min<size_t>(len - off, rng() % 200);
      dc_Sha256Hash(data.data() + off, static_cast<u32>(piece), &ctx);
      off += piece;
    }
    u8 got[32];
    dc_Sha256End(got, 32, &ctx);
    EXPECT_EQ(hex(got, 32), hex(want, 32)) << len;
  }
}
#endif

}  // namespace
