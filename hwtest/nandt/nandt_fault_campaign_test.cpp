// Fault campaign of the NAND test process: power cuts combined with one
// ordinary flash fault. For each scenario (geometry, factory bad blocks,
// cross-check mode, patterns, data layouts) a clean run counts its
// mutating operations and its log lines; then for every cut point N (a
// stride of them) a fresh copy of the starting image gets one fault - a
// transient read error, an uncorrectable page, a failed erase or a failed
// program - armed at a log line that moves with N, and a power cut after
// the Nth operation (every other one torn). The run is resumed (some
// resumes are cut again) until it ends. Pass: after every cut each user
// PEB holds its data or a parked copy names it; at the end every user byte
// is in place (a block the fault made bad has its data in exactly one other
// block), the result tells the bad blocks honestly (or the run reports the
// full table, and a recover-and-clear run cleans up), and no block of the
// engine is left behind.
//
// The default is a stride that keeps each shard to a few seconds (wider
// under the sanitizers and on AArch64, which runs under an emulator);
// NANDT_FAULT_STRIDE=1 tries every cut point of every scenario.
#include <stdarg.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "hwtest/nandt/nandt_fixture.h"

namespace nandt_test {
namespace {

// About 4400 cut points in all at stride 1 (a minute of CPU time); the
// default tries every 3rd (every 11th under ASan). On AArch64, under the
// emulator, each shard takes one scenario (its clean run alone is slow
// there) and every 61st cut point of it.
#if defined(__aarch64__)
constexpr uint32_t kStride = 61;
constexpr bool kScenarioPerShard = true;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kStride = 11;
constexpr bool kScenarioPerShard = false;
#else
constexpr uint32_t kStride = 3;
constexpr bool kScenarioPerShard = false;
#endif

struct Scenario {
  const char *what;
  uint32_t pebs;
  std::vector<uint32_t> bad;
  std::vector<uint32_t> user;
  uint32_t check_block;
  uint32_t patterns;
  uint32_t empty_define;
  uint32_t max_beb_per1024;  // 0: the default (32 PEBs then tolerate 2 bad)
};

const std::vector<Scenario> &scenarios() {
  static const std::vector<Scenario> s = {
      {"10 PEBs, no bad, check after, three patterns", 10, {}, {1, 4, 7}, 1, 0x70000u, 0, 0},
      {"32 PEBs, one bad, no check", 32, {3}, {0, 5, 9, 14, 20, 26, 31}, 0, NANDT_FLAG_MARCH_DIAGONAL, 0, 0},
      {"32 PEBs, two bad, check lower, three patterns", 32, {3, 17}, {0, 6, 11, 21, 30}, 2, 0x70000u, 0, 0},
      {"16 PEBs, three bad, check others", 16, {5, 6, 12}, {0, 3, 9, 15}, 3, NANDT_FLAG_MARCH_PARALLEL, 1, 320},
      {"24 PEBs, four bad, no check, three patterns", 24, {2, 9, 13, 20}, {0, 5, 11, 17, 23}, 0, 0x70000u, 0, 256},
  };
  return s;
}

enum class Fault { ReadError, Uncorrectable, Erase, Program };
const char *fault_name(Fault f) {
  switch (f) {
    case Fault::ReadError: return "read error";
    case Fault::Uncorrectable: return "uncorrectable page";
    case Fault::Erase: return "erase failure";
    case Fault::Program: return "program failure";
  }
  return "?";
}

uint32_t env_u32(const char *name, uint32_t dflt) {
  const char *v = getenv(name);
  return v && *v ? static_cast<uint32_t>(strtoul(v, nullptr, 0)) : dflt;
}

// Arms the fault at the given engine log line.
std::function<void()> g_arm;
uint64_t g_lines = 0, g_arm_at = 0;
int counting_hook(const char *fmt, ...) {
  if (const char *log = getenv("NANDT_FAULT_LOG")) {  // a file to trace the engine into
    if (FILE *f = fopen(log, "a")) {
      va_list ap;
      va_start(ap, fmt);
      vfprintf(f, fmt, ap);
      va_end(ap);
      fclose(f);
    }
  }
  if (++g_lines == g_arm_at && g_arm) {
    g_arm();
    g_arm = nullptr;
  }
  return 0;
}

constexpr Geo kGeo{0, 65536, 8192, 256};

class NandtFaultCampaign : public NandtBoard, public ::testing::WithParamInterface<uint32_t> {
 protected:
  const Scenario *sc = nullptr;
  Snapshot start;
  std::vector<uint8_t> image;  // the whole image file at the start (data, OOB, bad-block table)

  static std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
  }
  static bool write_file(const std::string &path, const std::vector<uint8_t> &v) {
    FILE *f = fopen(path.c_str(), "r+b");
    if (f == nullptr) return false;
    bool ok = fwrite(v.data(), 1, v.size(), f) == v.size();
    return fclose(f) == 0 && ok;
  }

  // The starting image: data in several layouts.
  void populate(const Scenario &s) {
    sc = &s;
    make({s.pebs, kGeo.peb_size, kGeo.page, kGeo.oob});
    for (uint32_t b : s.bad) factory_bad(b);
    for (size_t i = 0; i < s.user.size(); i++) layout(s.user[i], static_cast<uint32_t>(i));
    start = Snapshot::of(*chip);
    image = read_file(chip->image_path());
    cfg = default_config(NANDT_FLAG_TEST | s.patterns);
    cfg.check_block = s.check_block;
    cfg.empty_define = s.empty_define;
    cfg.max_beb_per1024 = s.max_beb_per1024;
  }
  void layout(uint32_t p, uint32_t i) {
    std::vector<uint8_t> v(geo.peb_size, 0xFF);
    uint32_t x = p * 2654435761u + 7;
    auto rnd = [&](size_t from, size_t to) {
      for (size_t k = from; k < to; k++) {
        x = x * 1103515245u + 12345u;
        v[k] = uint8_t(x >> 16);
      }
    };
    switch (i % 4) {
      case 0: rnd(0, v.size()); break;               // the whole block
      case 1: rnd(geo.page, 2 * geo.page); break;    // only in a record page
      case 2:                                        // UBI-like: EC, VID header, data
        rnd(0, 64);
        memcpy(v.data(), "UBI#", 4);
        rnd(geo.page, geo.page + 64);
        memcpy(v.data() + geo.page, "UBI!", 4);
        rnd(2 * geo.page, 5 * geo.page);
        break;
      case 3: rnd(3 * geo.page, 3 * geo.page + 100); break;  // a few bytes deep in the block
    }
    chip->fill(base(p), v.data(), v.size());
  }

  bool is_user(uint32_t p) const { return std::find(sc->user.begin(), sc->user.end(), p) != sc->user.end(); }
  bool was_bad(uint32_t p) const { return std::find(sc->bad.begin(), sc->bad.end(), p) != sc->bad.end(); }
  const uint8_t *orig(uint32_t p) const { return start.data.data() + base(p); }

  std::string lost(sim::MtdChip &c) {
    for (uint32_t x : sc->user) {
      const uint8_t *d = c.data() + base(x);
      if (memcmp(d, orig(x), geo.peb_size) == 0) continue;
      bool found = false;
      for (uint32_t b = 0; b < geo.pebs && !found; b++)
        if (b != x && memcmp(c.data() + base(b), orig(x), geo.peb_size) == 0) found = true;
      if (!found) return "data of PEB " + std::to_string(x) + " lost";
    }
    return "";
  }
  // The end state: user data in place (or in one copy when its block went
  // bad), every other good block blank.
  std::string final_state(sim::MtdChip &c) {
    std::vector<bool> copy(geo.pebs, false);
    for (uint32_t x : sc->user) {
      if (!c.is_bad(x + 2)) {
        if (memcmp(c.data() + base(x), orig(x), geo.peb_size) != 0) return "data of PEB " + std::to_string(x);
        uint64_t o = base(x) / geo.page * geo.oob;
        if (memcmp(c.oob(base(x) / geo.page), start.oob.data() + o, geo.peb_size / geo.page * geo.oob) != 0)
          return "OOB of PEB " + std::to_string(x);
        continue;
      }
      int n = 0;
      for (uint32_t b = 0; b < geo.pebs; b++)
        if (!c.is_bad(b + 2) && !is_user(b) && memcmp(c.data() + base(b), orig(x), geo.peb_size) == 0) {
          copy[b] = true;
          n++;
        }
      if (n != 1) return std::to_string(n) + " copies of bad PEB " + std::to_string(x);
    }
    for (uint32_t b = 0; b < geo.pebs; b++) {
      if (c.is_bad(b + 2) || is_user(b) || copy[b]) continue;
      if (!c.blank(base(b), geo.peb_size)) return "engine data left in PEB " + std::to_string(b);
      const uint8_t *o = c.oob(base(b) / geo.page);
      for (uint32_t k = 0; k < geo.peb_size / geo.page * geo.oob; k++)
        if (o[k] != 0xFF) return "engine record left in PEB " + std::to_string(b);
    }
    return "";
  }
  uint32_t bad_blocks(sim::MtdChip &c) {
    uint32_t n = 0;
    for (uint32_t b = 0; b < geo.pebs; b++) n += c.is_bad(b + 2) ? 1 : 0;
    return n;
  }

  // One cut point in a child process on a fresh copy of the image.
  // Returns "" or what went wrong.
  std::string one(uint64_t n, bool torn, Fault f, uint64_t arm_at, uint32_t salt) {
    std::string msg;
    // Back to the starting image, bad-block table included; the child
    // attaches to it as after a reboot.
    const std::string path = chip->image_path();
    if (!write_file(path, image)) return "cannot restore the image";
    int st = in_child([&]() -> int {
      auto c = sim::MtdChip::attach(path);
      if (!c) return 90;
      sim::Board b;
      sim::Mtd m{b};
      m.add(c);
      sim::MtdChip *cp = c.get();
      g_lines = 0;
      g_arm_at = arm_at;
      uint32_t victim = sc->user[salt % sc->user.size()];
      uint64_t page_off = base(victim) + uint64_t(salt % (geo.peb_size / geo.page)) * geo.page;
      g_arm = [cp, f, page_off] {
        switch (f) {
          case Fault::ReadError: cp->fail(sim::MtdOp::Read, UINT64_MAX, 1, EIO); break;
          case Fault::Uncorrectable: cp->bitflips(page_off, 3, true, 1); break;
          case Fault::Erase: cp->fail(sim::MtdOp::Erase, UINT64_MAX, 1, EIO); break;
          case Fault::Program: cp->fail(sim::MtdOp::Program, UINT64_MAX, 1, EIO); break;
        }
      };
      nandt_log_func_register(counting_hook, counting_hook, nullptr);
      c->power_cut_after(n, torn);
      nandt_result res;
      int r = nandt_mtd_dev_process(part, &cfg, &res);
      auto fail = [&](const std::string &w) {
        fprintf(stderr, "%s\n", w.c_str());
        return 1;
      };
      int cuts = 0;
      while (!c->powered()) {
        std::string l = lost(*c);
        if (!l.empty()) return fail("after cut " + std::to_string(cuts) + ": " + l);
        c->power_on();
        g_arm = nullptr;
        if (cuts++ == 0 && n % 5 == 2)
          c->power_cut_after(1 + (n * 13) % 97, !torn);
        else
          c->power_cut_after(0);
        r = nandt_mtd_dev_process(part, &cfg, &res);
      }
      c->power_cut_after(0);  // a run that ended before its cut point
      if (r != 0) r = nandt_mtd_dev_process(part, &cfg, &res);
      std::string l = lost(*c);
      if (!l.empty()) return fail("at the end: " + l);
      uint32_t nbad = bad_blocks(*c);
      const uint32_t limit = (sc->max_beb_per1024 ? sc->max_beb_per1024 : 30) * geo.pebs / 1024 + 1;
      if (r == 0) {
        if (res.beb_count != static_cast<int>(nbad))
          return fail("result lists " + std::to_string(res.beb_count) + " bad, " + std::to_string(nbad) + " are");
      } else {
        // Honest only when a bad block could not be recorded.
        if (nbad <= limit + 1) return fail("run ended with " + std::to_string(r));
        nandt_config clear = cfg;
        clear.flags = NANDT_FLAG_RECOVER_CLEAR;
        nandt_mtd_dev_process(part, &clear, &res);
      }
      std::string fs = final_state(*c);
      if (!fs.empty()) return fail("at the end: " + fs);
      return 0;
    });
    if (st != 0) msg = "child ended with " + std::to_string(st);
    return msg;
  }
};

TEST_P(NandtFaultCampaign, OneFaultAndPowerCutsKeepTheUserData) {
  const uint32_t shard = GetParam();
  const uint32_t stride = std::max<uint32_t>(1, env_u32("NANDT_FAULT_STRIDE", kStride));
  uint64_t tried = 0;
  for (size_t si = 0; si < scenarios().size(); si++) {
    const Scenario &s = scenarios()[si];
    if (kScenarioPerShard && si % 6 != shard) continue;
    SCOPED_TRACE(s.what);
    char name[32];
    snprintf(name, sizeof name, "fc%02u", static_cast<unsigned>(si % 100));
    part = name;
    populate(s);
    // The clean run, in a child like every run (the parent starts no
    // threads of the library, so that forking stays safe under an
    // emulator): its operations and log lines.
    struct Counts {
      uint64_t total, lines;
      int ok;
    };
    auto *cnt = static_cast<Counts *>(mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(cnt, MAP_FAILED);
    const std::string path = chip->image_path();
    int st = in_child([&]() -> int {
      auto c = sim::MtdChip::attach(path);
      if (!c) return 90;
      sim::Board b;
      sim::Mtd m{b};
      m.add(c);
      g_lines = 0;
      g_arm = nullptr;
      g_arm_at = 0;
      nandt_log_func_register(counting_hook, counting_hook, nullptr);
      uint64_t o0 = c->mutating_ops();
      nandt_result res;
      if (nandt_mtd_dev_process(part, &cfg, &res) != 0) return 91;
      cnt->total = c->mutating_ops() - o0;
      cnt->lines = g_lines;
      std::string fs = final_state(*c);
      if (!fs.empty()) {
        fprintf(stderr, "clean run: %s\n", fs.c_str());
        return 92;
      }
      return 0;
    });
    const uint64_t total = cnt->total, lines = cnt->lines;
    munmap(cnt, sizeof(Counts));
    ASSERT_EQ(st, 0);
    ASSERT_GT(total, 20u);
    std::string failure;
    for (uint64_t k = 0, n = 1 + si; n <= total && failure.empty(); k++, n += stride) {
      if (!kScenarioPerShard && (k + si) % 6 != shard) continue;
      if (env_u32("NANDT_FAULT_ONLY", 0) && env_u32("NANDT_FAULT_ONLY", 0) != n) continue;
      const Fault f = static_cast<Fault>((k / 6 + si) % 4);
      const bool torn = (k / 24) % 2 == 1;
      const uint64_t arm_at = 1 + (n * 7919 + k) % lines;
      std::string w = one(n, torn, f, arm_at, static_cast<uint32_t>(n * 31 + k));
      if (!w.empty())
        failure = "cut after " + std::to_string(n) + (torn ? " (torn)" : "") + ", " + fault_name(f) +
                  " armed at line " + std::to_string(arm_at) + ": " + w;
      tried++;
    }
    EXPECT_EQ(failure, "");
  }
  printf("fault campaign shard %u: %llu cut points with one fault each\n", shard,
         static_cast<unsigned long long>(tried));
}

INSTANTIATE_TEST_SUITE_P(Shards, NandtFaultCampaign, ::testing::Range(0u, 6u));

}  // namespace
}  // namespace nandt_test
