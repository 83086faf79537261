// HMAC-SHA-256 (RFC 4231) and PBKDF2-HMAC-SHA-256 (RFC 7914), plus random
// parameters against OpenSSL where available.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <bsp/digest.h>

#include "security/digest/digest_test_util.h"

#include "security/digest/sha256_impl.h"

#ifdef BSP_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

namespace {

using digest_test::hex;

// Copies the characters without a terminating NUL, so the vector's size is exactly the key or
// message length that gets hashed.
std::vector<u8> str(const std::string &s) { return std::vector<u8>(s.begin(), s.end()); }

// One HMAC vector. The length of mac decides how much of the result is compared, so a truncated
// vector needs no separate length field.
struct HmacCase {
  std::vector<u8> key;
  std::vector<u8> data;
  const char *mac;  // may be a truncated prefix
};

// Bytes from from to to, both included: seq(0x01, 0x19) gives 25 bytes. The counter is an int
// because a u8 counter would wrap from 255 to 0 and never end the loop when to is 255.
std::vector<u8> seq(u8 from, u8 to) {
  std::vector<u8> v;
  for (int b = from; b <= to; ++b) v.push_back(static_cast<u8>(b));
  return v;
}

// The 20-byte and 4-byte keys are zero-padded to the 64-byte block, while the 131-byte keys take
// the branch of hmac_sha256_init that replaces the key by its digest.
TEST(HmacSha256, Rfc4231Vectors) {
  const std::vector<HmacCase> cases = {
      {std::vector<u8>(20, 0x0b), str("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {str("Jefe"), str("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<u8>(20, 0xaa), std::vector<u8>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {seq(0x01, 0x19), std::vector<u8>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<u8>(20, 0x0c), str("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {std::vector<u8>(131, 0xaa), str("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<u8>(131, 0xaa),
       str("This is a test using a larger than block-size key and a larger than block-size "
           "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const HmacCase &c = cases[i];
    u8 mac[32];
    bsp::digest::hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac);
    const std::string want = c.mac;
    // Cuts the computed text to the expected length. The truncation case lists 32 digits, so only
    // the first 16 bytes of its MAC are checked.
    EXPECT_EQ(hex(mac, 32).substr(0, want.size()), want) << "case " << i + 1;
  }
}

// hmac_sha256_final takes the state as const and finishes copies of the inner and outer contexts,
// so a second call must give the same MAC.
TEST(HmacSha256, FinalLeavesStateForReuse) {
  bsp::digest::HmacSha256 h;
  const std::vector<u8> key = str("Jefe");
  bsp::digest::hmac_sha256_init(h, key.data(), key.size());
  const std::vector<u8> msg = str("what do ya want for nothing?");
  // Splits the 28-byte message into 10 and 18 bytes, so the second update has to append to a
  // partly filled block.
  bsp::digest::hmac_sha256_update(h, msg.data(), 10);
  bsp::digest::hmac_sha256_update(h, msg.data() + 10, msg.size() - 10);
  u8 a[32], b[32];
  bsp::digest::hmac_sha256_final(h, a);
  bsp::digest::hmac_sha256_final(h, b);
  EXPECT_EQ(hex(a, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(b, 32), hex(a, 32));
}

// Derives len bytes through the exported function and returns them as hex. The buffer has one
// extra byte, which serves as a guard and also keeps out.data() non-null when len is 0.
std::string pbkdf2(const std::string &pw, const std::string &salt, u64 iterations, size_t len) {
  std::vector<u8> out(len + 1, 0xEE);
  EXPECT_EQ(kemo_PBKDF2_SHA256(reinterpret_cast<const u8 *>(pw.data()), pw.size(),
                               reinterpret_cast<const u8 *>(salt.data()), salt.size(), iterations,
                               out.data(), len),
            0u);
  EXPECT_EQ(out[len], 0xEE) << "wrote past out_len";
  return hex(out.data(), len);
}

// 64 bytes take two passes of the output loop, so the block index is checked for 1 and 2. With
// 80000 iterations each output block runs the inner loop 79999 times, and every pass feeds the
// previous result back through the shared block.
TEST(Pbkdf2Sha256, Rfc7914Vectors) {
  EXPECT_EQ(pbkdf2("passwd", "salt", 1, 64),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(pbkdf2("Password", "NaCl", 80000, 64),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Pbkdf2Sha256, ZeroIterationsMeansOne) {
  EXPECT_EQ(pbkdf2("passwd", "salt", 0, 64), pbkdf2("passwd", "salt", 1, 64));
  // Shows that the count matters at all: without this, an implementation that ignored iterations
  // would also pass the line above.
  EXPECT_NE(pbkdf2("passwd", "salt", 2, 64), pbkdf2("passwd", "salt", 1, 64));
}

TEST(Pbkdf2Sha256, LastBlockIsCut) {
  // Three full 32-byte blocks. Since a shorter request only cuts the last block, every shorter
  // output must be a prefix of this one.
  const std::string full = pbkdf2("Password", "NaCl", 3, 96);
  for (size_t len : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{40}, size_t{95}}) {
    // Each byte is two hex digits, hence 2 * len. A length of 33 takes all of the first block and
    // one byte of the second.
    EXPECT_EQ(pbkdf2("Password", "NaCl", 3, len), full.substr(0, 2 * len)) << len;
  }
  // With nothing to produce the output loop is never entered, and the guard byte in the helper
  // must still be intact.
  EXPECT_EQ(pbkdf2("Password", "NaCl", 3, 0), "");
}

TEST(Pbkdf2Sha256, EmptyPasswordAndSaltWork) {
  // A valid pointer with length 0 is an empty password or salt, not NULL.
  u8 out[32];
  // Supplies a non-null address for the zero-length inputs. A null pointer would make the function
  // return 0 early and leave out unwritten.
  const u8 none = 0;
  EXPECT_EQ(kemo_PBKDF2_SHA256(&none, 0, &none, 0, 2, out, sizeof out), 0u);
#ifdef BSP_HAVE_OPENSSL
  u8 want[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("", 0, &none, 0, 2, EVP_sha256(), sizeof want, want), 1);
  EXPECT_EQ(hex(out, 32), hex(want, 32));
#endif
}

// The function returns 0 for null arguments as well, so the return value cannot tell a skipped
// derivation from a completed one. The untouched 0xEE fill is what proves that nothing was
// written.
TEST(Pbkdf2Sha256, NullArgumentsDoNothing) {
  u8 out[16];
  std::memset(out, 0xEE, sizeof out);
  const u8 pw[] = {'p'};
  EXPECT_EQ(kemo_PBKDF2_SHA256(nullptr, 1, pw, 1, 1, out, sizeof out), 0u);
  EXPECT_EQ(kemo_PBKDF2_SHA256(pw, 1, nullptr, 1, 1, out, sizeof out), 0u);
  EXPECT_EQ(kemo_PBKDF2_SHA256(pw, 1, pw, 1, 1, nullptr, sizeof out), 0u);
  for (u8 b : out) EXPECT_EQ(b, 0xEE);
}

#ifdef BSP_HAVE_OPENSSL
TEST(HmacSha256OpenSsl, RandomKeysAndMessagesMatch) {
  // A fixed seed makes the same keys and messages come up on each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Key lengths run from 0 to 199 and so fall on both sides of the 64-byte limit above which the
    // key is hashed first.
    std::vector<u8> key(rng() % 200), msg(rng() % 600);
    for (u8 &b : key) b = static_cast<u8>(rng());
    for (u8 &b : msg) b = static_cast<u8>(rng());
    u8 got[32], want[32];
    unsigned want_len = 0;
    bsp::digest::hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), got);
    ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
                   want, &want_len),
              nullptr);
    EXPECT_EQ(hex(got, 32), hex(want, 32)) << key.size() << "/" << msg.size();
  }
}

TEST(Pbkdf2Sha256OpenSsl, RandomParametersMatch) {
  std::mt19937 rng(99);
  for (int round = 0; round < 100; ++round) {
    // The added 1 keeps both vectors non-empty. data() of an empty vector may be null, which the
    // exported function treats as a missing argument rather than an empty one.
    std::vector<u8> pw(1 + rng() % 150), salt(1 + rng() % 100);
    for (u8 &b : pw) b = static_cast<u8>(rng());
    for (u8 &b : salt) b = static_cast<u8>(rng());
    const u64 iterations = 1 + rng() % 40;
    // Lengths from 1 to 130 need up to five output blocks, the fifth giving at most 2 bytes.
    std::vector<u8> got(1 + rng() % 130), want(got.size());
    EXPECT_EQ(kemo_PBKDF2_SHA256(pw.data(), pw.size(), salt.data(), salt.size(), iterations,
                                 got.data(), got.size()),
              0u);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pw.data()),
                                static_cast<int>(pw.size()), salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(iterations),
                                EVP_sha256(), static_cast<int>(want.size()), want.data()),
              1);
    EXPECT_EQ(hex(got.data(), got.size()), hex(want.data(), want.size()))
        << pw.size() << "/" << salt.size() << "/" << iterations << "/" << got.size();
  }
}
#endif

}  // namespace
