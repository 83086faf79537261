// CRC-32: catalogue values, chaining, every back-end against the portable
// one and, where available, zlib's crc32 over lengths and misalignments.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <bsp/util.h>

#include "runtime/util/crc32_impl.h"

#ifdef BSP_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

using bsp::crc32::crc32_backends;

std::vector<u8> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<u8> v(n);
  for (u8 &b : v) b = static_cast<u8>(rng());
  return v;
}

TEST(Crc32, KnownValues) {
  const struct {
    std::string text;
    u32 crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dc_crc32(0, c.text.data(), static_cast<u32>(c.text.size())), c.crc) << c.text;
  }
}

TEST(Crc32, ZeroLengthReturnsCrcUnchanged) {
  EXPECT_EQ(dc_crc32(0, nullptr, 0), 0u);
  EXPECT_EQ(dc_crc32(0xCBF43926u, nullptr, 0), 0xCBF43926u);
  EXPECT_EQ(dc_crc32(0x12345678u, "x", 0), 0x12345678u);
}

TEST(Crc32, ChainingAtAnySplitEqualsOneCall) {
  const std::vector<u8> data = random_bytes(5000, 3);
  const u32 whole = dc_crc32(0, data.data(), static_cast<u32>(data.size()));
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    size_t a = rng() % (data.size() + 1), b = rng() % (data.size() + 1);
    if (a > b) std::swap(a, b);
    u32 c = dc_crc32(0, data.data(), static_cast<u32>(a));
    c = dc_crc32(c, data.data() + a, static_cast<u32>(b - a));
    c = dc_crc32(c, data.data() + b, static_cast<u32>(data.size() - b));
    EXPECT_EQ(c, whole) << a << "," << b;
  }
}

TEST(Crc32Backends, EveryAvailableBackendMatchesPortable) {
  const auto backends = crc32_backends();
  ASSERT_GE(backends.size(), 1u);
  ASSERT_STREQ(backends[0].name, "portable");
  const std::vector<u8> data = random_bytes(70000 + 16, 5);
  std::mt19937 rng(17);
  for (const auto &be : backends) {
    if (!be.available()) {
      std::printf("back-end %s not available here\n", be.name);
      continue;
    }
    // Every short length (the folding paths switch at 16-byte steps) and
    // some long ones, at every misalignment.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 70001);
    lengths.push_back(70000);
    for (size_t len : lengths) {
      for (size_t off = 0; off < 16; ++off) {
        const u32 seed = static_cast<u32>(rng());
        const u32 want = backends[0].update(seed, data.data() + off, len);
        ASSERT_EQ(be.update(seed, data.data() + off, len), want)
            << be.name << " len=" << len << " off=" << off;
      }
    }
  }
}

TEST(Crc32Backends, DispatchedMatchesPortable) {
  const std::vector<u8> data = random_bytes(1000, 8);
  EXPECT_EQ(bsp::crc32::crc32_update(0xFFFFFFFFu, data.data(), data.size()),
            crc32_backends()[0].update(0xFFFFFFFFu, data.data(), data.size()));
}

// Every back-end at every length 0..70000 against reference values for every
// prefix of the buffer at 64 misalignments. The references come from the
// portable loop fed one byte at a time and, where zlib is linked, are first
// checked against zlib's crc32 fed the same way, so both the table loop and
// zlib vouch for them. Each length is taken at a misalignment that moves
// with it, so every length and every misalignment is run, without running
// all their pairs.
constexpr size_t kMaxLen = 70000;
constexpr size_t kOffsets = 64;

struct PrefixReference {
  std::vector<u8> data = random_bytes(kMaxLen + kOffsets, 23);
  std::vector<uint32_t> seed = std::vector<uint32_t>(kOffsets);
  std::vector<std::vector<uint32_t>> reg;  // reg[off][n]: register after n bytes from off

  PrefixReference() {
    const auto portable = crc32_backends()[0].update;
    std::mt19937 rng(29);
    reg.resize(kOffsets);
    for (size_t off = 0; off < kOffsets; ++off) {
      seed[off] = off == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(rng());
      auto &r = reg[off];
      r.resize(kMaxLen + 1);
      r[0] = seed[off];
      for (size_t n = 0; n < kMaxLen; ++n) r[n + 1] = portable(r[n], &data[off + n], 1);
    }
  }

  static size_t offset_for(size_t len) { return (len * 37 + len / kOffsets) % kOffsets; }

  static const PrefixReference &get() {
    static const PrefixReference ref;
    return ref;
  }
};

#ifdef BSP_HAVE_ZLIB
TEST(Crc32Reference, EveryPrefixAtEveryMisalignmentMatchesZlib) {
  const PrefixReference &ref = PrefixReference::get();
  for (size_t off = 0; off < kOffsets; ++off) {
    uLong z = ~ref.seed[off] & 0xFFFFFFFFu;
    for (size_t n = 0; n < kMaxLen; ++n) {
      z = crc32(z, &ref.data[off + n], 1);
      ASSERT_EQ(static_cast<uint32_t>(~z), ref.reg[off][n + 1]) << "off=" << off << " n=" << n + 1;
    }
  }
}
#endif

class Crc32EveryBackend : public ::testing::TestWithParam<size_t> {};

TEST_P(Crc32EveryBackend, EveryLengthTo70000MatchesReference) {
  const auto &be = crc32_backends()[GetParam()];
  if (!be.available()) GTEST_SKIP() << "back-end " << be.name << " needs instructions this processor lacks";
  const PrefixReference &ref = PrefixReference::get();
  for (size_t n = 0; n <= kMaxLen; ++n) {
    const size_t off = PrefixReference::offset_for(n);
    ASSERT_EQ(be.update(ref.seed[off], &ref.data[off], n), ref.reg[off][n])
        << be.name << " len=" << n << " off=" << off;
  }
}

// The dispatched entry point at every length, through the public function
// (inverted on entry and exit).
TEST(Crc32Dispatch, PublicFunctionAtEveryLengthMatchesReference) {
  std::printf("chosen back-end: %s\n", bsp::crc32::crc32_chosen_backend());
  const PrefixReference &ref = PrefixReference::get();
  for (size_t n = 0; n <= kMaxLen; ++n) {
    const size_t off = PrefixReference::offset_for(n);
    ASSERT_EQ(dc_crc32(~ref.seed[off], &ref.data[off], static_cast<u32>(n)), ~ref.reg[off][n])
        << "len=" << n << " off=" << off;
  }
}

// The chosen back-end is the last one this processor can run (they are
// listed slowest first).
TEST(Crc32Dispatch, ChoosesLastAvailableBackend) {
  const char *want = nullptr;
  for (const auto &be : crc32_backends()) {
    if (be.available()) want = be.name;
  }
  ASSERT_NE(want, nullptr);
  EXPECT_STREQ(bsp::crc32::crc32_chosen_backend(), want);
}

#if defined(__x86_64__) && defined(__linux__)
// The processor features the back-ends are chosen by agree with the flags
// the kernel reports (it lists AVX-512 only where it saves those registers).
TEST(Crc32Dispatch, X86FeaturesAgreeWithKernelFlags) {
  std::FILE *f = std::fopen("/proc/cpuinfo", "r");
  if (f == nullptr) GTEST_SKIP() << "no /proc/cpuinfo";
  std::string flags;
  char line[8192];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "flags", 5) == 0) {
      flags = std::string(" ") + (std::strchr(line, ':') + 1);
      break;
    }
  }
  std::fclose(f);
  ASSERT_FALSE(flags.empty());
  for (char &c : flags) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  flags += ' ';
  const auto has = [&](const char *flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
  const bool pclmul = has("pclmulqdq") && has("ssse3") && has("sse4_1");
  EXPECT_EQ(bsp::crc32::pclmul_available(), pclmul);
  EXPECT_EQ(bsp::crc32::vpclmul256_available(), pclmul && has("avx2") && has("vpclmulqdq"));
  EXPECT_EQ(bsp::crc32::vpclmul512_available(),
            pclmul && has("avx2") && has("vpclmulqdq") && has("avx512f"));
}
#endif

std::vector<size_t> backend_indices() {
  std::vector<size_t> v(crc32_backends().size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

INSTANTIATE_TEST_SUITE_P(Backends, Crc32EveryBackend, ::testing::ValuesIn(backend_indices()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           std::string name = crc32_backends()[info.param].name;
                           for (char &c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

#ifdef BSP_HAVE_ZLIB
TEST(Crc32Zlib, RandomLengthsAndAllMisalignmentsMatch) {
  const std::vector<u8> data = random_bytes(70000 + 16, 9);
  std::mt19937 rng(21);
  for (int round = 0; round < 40; ++round) {
    const size_t len = rng() % 70001;
    for (size_t off = 0; off < 16; ++off) {
      const u32 seed = (round % 2) ? static_cast<u32>(rng()) : 0u;
      const u32 want = static_cast<u32>(crc32(seed, data.data() + off, static_cast<uInt>(len)));
      ASSERT_EQ(dc_crc32(seed, data.data() + off, static_cast<u32>(len)), want)
          << "len=" << len << " off=" << off;
    }
  }
}
#endif

}  // namespace
