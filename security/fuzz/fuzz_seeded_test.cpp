// The fuzz targets on seeded random inputs, so every build (including the
// cross build under the emulator, which has no libFuzzer) runs them under
// its sanitizers. Inputs mix random bytes with mutations of valid ones.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "security/fuzz/targets.h"
#include "sim/capture.h"

namespace {

using Target = int (*)(const uint8_t *, size_t);

// Runs target on n inputs of up to max_len bytes: random ones, and (every
// other) mutations of seed with a few bytes changed and a random length.
void run(Target target, unsigned n, size_t max_len, const std::vector<u8> &seed, uint32_t rng_seed) {
  std::mt19937 rng(rng_seed);
  std::vector<u8> in;
  sim::capture_stdout([&] {
    for (unsigned i = 0; i < n; i++) {
      if (i % 2 == 0 || seed.empty()) {
        in.resize(rng() % (max_len + 1));
        for (u8 &b : in) b = static_cast<u8>(rng());
      } else {
        in = seed;
        for (int k = 0, m = 1 + static_cast<int>(rng() % 8); k < m && !in.empty(); k++)
          in[rng() % in.size()] = static_cast<u8>(rng());
        in.resize(rng() % (seed.size() + 64));
      }
      target(in.data(), in.size());
    }
  });
}

std::vector<u8> header_seed() {
  // Header length word, then an image with a bind head at 128.
  std::vector<u8> s(4 + 1024, 0);
  u32 hdr = 256, pos = 128, len = 1024;
  memcpy(&s[0], &hdr, 4);
  memcpy(&s[4 + 68], &pos, 4);
  memcpy(&s[4 + pos], &pos, 4);
  memcpy(&s[4 + pos + 8], &len, 4);
  s[4 + pos + 64] = 'Z';
  return s;
}

std::vector<u8> seclog_seed() {
  std::vector<u8> s(64 * 128, 0);
  u32 init = 0x646F6E65;
  i32 next = 40;
  memcpy(&s[0], &init, 4);
  memcpy(&s[8], &next, 4);
  for (size_t i = 1; i < 64; i++) memset(&s[i * 128], 'a', i % 128);
  return s;
}

std::vector<u8> record_seed() {
  sb_proc_info p;
  memset(&p, 0, sizeof p);
  p.magic = SB_PROC_MAGIC;
  memcpy(p.crtm_version, "1.7.0", 6);
  p.checksum = bsp::secboot::proc_checksum(p);
  std::vector<u8> s(2 * (sizeof p + 8), 0);
  memcpy(&s[0], &p, sizeof p);
  memcpy(&s[sizeof p + 8], &p, sizeof p);
  return s;
}

// Steering bytes (magic, checksum, equal copies, active states), then a record.
std::vector<u8> activation_seed() {
  std::vector<u8> rec = record_seed();
  std::vector<u8> s(2 + sizeof(sb_proc_info));
  s[0] = 0x67;
  s[1] = 3;
  memcpy(s.data() + 2, rec.data(), sizeof(sb_proc_info));
  return s;
}

TEST(FuzzSeeded, JumpHeader) { run(bsp::fuzz::hdr_head, 3000, 3000, header_seed(), 1); }
TEST(FuzzSeeded, SecurityLogLines) { run(bsp::fuzz::seclog, 600, 20000, seclog_seed(), 2); }
TEST(FuzzSeeded, ActivationRecord) { run(bsp::fuzz::proc_info, 5000, 2500, record_seed(), 3); }
TEST(FuzzSeeded, ActivationEntryAndEfuse) { run(bsp::fuzz::activation, 400, 4400, activation_seed(), 4); }

}  // namespace

namespace {
TEST(FuzzSeeded, ActivationTargetReachesTheFlash) {
  std::vector<u8> seed = activation_seed();
  sim::capture_stdout([&] { bsp::fuzz::activation(seed.data(), seed.size()); });
  EXPECT_GE(bsp::fuzz::fuzz_board().flash.calls(sim::StationFlash::Op::Read), 4u);
  const u8 small[] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6};  // efuse offset 0, six bytes
  sim::capture_stdout([&] { bsp::fuzz::activation(small, sizeof small); });
  EXPECT_GE(bsp::fuzz::fuzz_board().efuse->requests().size(), 1u);
}
}  // namespace
