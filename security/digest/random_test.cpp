// Random bytes and salts: drawn from the kernel's generator through the port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include <bsp/digest.h>

#include "sim/capture.h"
#include "port/port.h"

namespace {

// A generator that hands out a counting byte sequence in small pieces, or
// fails after a number of calls.
class FakeRandom : public bsp::port::Backend {
 public:
  // Upper limit on the bytes given per call. 7 does not divide the lengths requested here, so the
  // caller's loop must also handle a shorter last piece.
  size_t piece = 7;
  int fail_after = -1;  // calls that succeed before failing; -1 never fails
  int calls = 0;
  // Carries on across calls, so a gap or an overlap between pieces shows up as a wrong value in
  // the buffer. It wraps after 255.
  u8 next = 0;

  ssize_t getrandom(void *buf, size_t len, unsigned) override {
    if (fail_after >= 0 && calls >= fail_after) {
      ++calls;
      // Must not be EINTR: get_random retries on that, and since each later call fails too, it
      // would loop forever.
      errno = EIO;
      return -1;
    }
    ++calls;
    const size_t n = std::min(len, piece);
    for (size_t i = 0; i < n; ++i) static_cast<u8 *>(buf)[i] = next++;
    return static_cast<ssize_t>(n);
  }
};

// Registers the fixture's own fake_ by address, so TearDown has to replace that pointer before the
// fixture object is destroyed.
class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override { bsp::port::set_backend(&fake_); }
  void TearDown() override { bsp::port::set_backend(nullptr); }
  FakeRandom fake_;
};

using sim::capture_stdout;

TEST_F(RandomTest, ShortPiecesFillTheWholeBuffer) {
  std::vector<u8> buf(50, 0xEE);
  EXPECT_EQ(get_random(buf.data(), 40), 0u);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(buf[i], static_cast<u8>(i));
  for (size_t i = 40; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);
  // Five calls bring 35 bytes and the sixth brings the remaining 5.
  EXPECT_EQ(fake_.calls, 6);  // ceil(40 / 7)
}

TEST_F(RandomTest, FailureReturnsErrorAndLeavesNoPartialValue) {
  // Two calls deliver 14 bytes and the third fails. All 40 bytes must then read 0, including those
  // the generator never reached.
  fake_.fail_after = 2;
  std::vector<u8> buf(40, 0xEE);
  EXPECT_EQ(get_random(buf.data(), 40), 0xFFFFFFFFu);
  for (u8 b : buf) EXPECT_EQ(b, 0);
}

TEST_F(RandomTest, NullBufferPrintsAndFails) {
  u32 rc = 0;
  EXPECT_EQ(capture_stdout([&] { rc = get_random(nullptr, 4); }), "param is NULL\n");
  EXPECT_EQ(rc, 0xFFFFFFFFu);
  EXPECT_EQ(fake_.calls, 0);
}

TEST_F(RandomTest, ZeroLengthAsksNothing) {
  u8 b = 0xEE;
  EXPECT_EQ(get_random(&b, 0), 0u);
  EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(fake_.calls, 0);
}

TEST_F(RandomTest, SaltIsDigestHalvesAddedOverFirstSixteenDrawnBytes) {
  // The fake hands out 0, 1, 2, ...: the salt is built from bytes 0..15.
  u8 source[16];
  for (int i = 0; i < 16; ++i) source[i] = static_cast<u8>(i);
  u8 d[32];
  ASSERT_NE(sha256(d, source, sizeof source), nullptr);
  u8 want[16];
  // The sum is reduced modulo 256 by the cast: 200 + 100 gives 44.
  for (int i = 0; i < 16; ++i) want[i] = static_cast<u8>(d[i] + d[i + 16]);

  // The salt goes into the middle 16 bytes, with 16 guard bytes before and 16 behind.
  u8 buf[16 + 32];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(create_salt(buf + 16), 0u);
  EXPECT_EQ(std::memcmp(buf + 16, want, 16), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], 0xEE) << i;
  for (int i = 32; i < 48; ++i) EXPECT_EQ(buf[i], 0xEE) << i;
  EXPECT_EQ(fake_.next, 64);  // 64 bytes were drawn
}

TEST_F(RandomTest, SaltPassesOnGeneratorFailure) {
  fake_.fail_after = 0;
  u8 salt[16];
  std::memset(salt, 0xEE, sizeof salt);
  EXPECT_EQ(create_salt(salt), 0xFFFFFFFFu);
  // The failure happens while the local draw buffer is being filled, so create_salt returns before
  // it touches the caller's bytes.
  for (u8 b : salt) EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(create_salt(nullptr), 0xFFFFFFFFu);
}

// Uses plain TEST, not the fixture, so no fake is installed.
TEST(RandomKernel, SaltsFromTheKernelDifferAndStayInBounds) {
  u8 a[16 + 2], b[16 + 2];
  std::memset(a, 0xEE, sizeof a);
  std::memset(b, 0xEE, sizeof b);
  ASSERT_EQ(create_salt(a + 1), 0u);
  ASSERT_EQ(create_salt(b + 1), 0u);
  EXPECT_EQ(a[0], 0xEE);
  EXPECT_EQ(a[17], 0xEE);
  EXPECT_EQ(b[0], 0xEE);
  EXPECT_EQ(b[17], 0xEE);
  EXPECT_NE(std::memcmp(a + 1, b + 1, 16), 0);
  // A large request, for which get_random must collect whatever piece sizes the kernel returns.
  std::vector<u8> big(100000);
  EXPECT_EQ(get_random(big.data(), static_cast<u32>(big.size())), 0u);
}

}  // namespace
