// Test support for the NAND test engine: a simulated board with one NAND
// chip, a partition filled with known user data, and readers of what the
// engine left in the image (data, OOB, records).
#pragma once

#include <stdarg.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/nandt.h"
#include "sim/board.h"
#include "sim/mtd.h"

namespace nandt_test {

struct Geo {
  uint32_t pebs, peb_size, page, oob;
};

inline nandt_config default_config(uint32_t flags = NANDT_FLAG_TEST | NANDT_FLAG_MARCH_DIAGONAL) {
  nandt_config c{};
  c.flags = flags;
  c.bad_handle = 0;
  c.check_block = 0;
  c.empty_define = 0;
  c.backup_pnums = 0;
  c.oob_avail_start_page = 1;
  c.oob_avail_step_offset = 4;
  c.oob_avail_step_size = 8;
  c.oob_avail_steps = 4;
  c.max_beb_per1024 = 0;
  return c;
}

// Log lines gathered from the engine's hooks.
inline std::string &captured() {
  static std::string s;
  return s;
}
inline int capture_hook(const char *fmt, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  captured() += buf;
  return 0;
}
inline int quiet_hook(const char *, ...) { return 0; }

// Runs fn in a child process; returns its exit status (128 + signal).
template <class F>
int in_child(F &&fn) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = fn();
    fflush(stdout);
    _exit(code);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The image of a chip (data and OOB of every page).
struct Snapshot {
  std::vector<uint8_t> data, oob;
  static Snapshot of(sim::MtdChip &c) {
    Snapshot s;
    s.data.assign(c.data(), c.data() + c.geometry().size);
    s.oob.assign(c.oob(0), c.oob(0) + c.pages() * c.geometry().oob_size);
    return s;
  }
  void put(sim::MtdChip &c) const {
    memcpy(c.data(), data.data(), data.size());
    memcpy(c.oob(0), oob.data(), oob.size());
  }
};

class NandtBoard : public ::testing::Test {
 public:
  sim::Board board;
  sim::Mtd mtd{board};
  std::shared_ptr<sim::MtdChip> chip;
  Geo geo{};
  nandt_config cfg = default_config();
  const char *part = "nandt";

  void SetUp() override {
    captured().clear();
    nandt_log_func_register(quiet_hook, quiet_hook, nullptr);
  }
  void TearDown() override { nandt_log_func_register(nullptr, nullptr, nullptr); }

  // A chip with one partition "nandt" after a small "boot" one of 2 blocks
  // (so that partition offsets differ from chip offsets).
  void make(Geo g, const std::string &image = "") {
    geo = g;
    chip = sim::MtdChip::create(sim::MtdGeometry::nand(uint64_t(g.pebs + 2) * g.peb_size, g.peb_size, g.page, g.oob),
                                {{"boot", 0, 2ull * g.peb_size, false}, {part, 2ull * g.peb_size, 0, false}}, image);
    ASSERT_NE(chip, nullptr);
    mtd.add(chip);
  }
  uint64_t base(uint32_t peb) const { return uint64_t(peb + 2) * geo.peb_size; }
  uint8_t *peb_data(uint32_t peb) { return chip->data() + base(peb); }
  uint8_t *page_oob(uint32_t peb, uint32_t page) { return chip->oob(base(peb) / geo.page + page); }
  void factory_bad(uint32_t peb) { chip->factory_bad(peb + 2); }

  // Known user content: a seeded pattern over the first `pages` pages.
  void fill_user(uint32_t peb, uint32_t seed, uint32_t pages = 0) {
    if (pages == 0) pages = geo.peb_size / geo.page;
    std::vector<uint8_t> b(size_t(pages) * geo.page);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
      x = x * 1103515245u + 12345u;
      v = uint8_t(x >> 16);
    }
    if (seed % 3 == 0) memcpy(b.data(), "UBI#", 4);  // some look like UBI erase-counter headers
    chip->fill(base(peb), b.data(), b.size());
  }

  // The record the engine keeps in a PEB's OOB (placement of cfg).
  nandt_oob_info record_of(uint32_t peb) {
    nandt_oob_info r;
    uint8_t *dst = reinterpret_cast<uint8_t *>(&r);
    uint32_t slot = geo.oob / cfg.oob_avail_steps, done = 0;
    for (uint32_t page = cfg.oob_avail_start_page; done < 44; page++)
      for (uint32_t j = 0; j < cfg.oob_avail_steps && done < 44; j++) {
        uint32_t n = std::min<uint32_t>(cfg.oob_avail_step_size, 44 - done);
        memcpy(dst + done, page_oob(peb, page) + cfg.oob_avail_step_offset + j * slot, n);
        done += n;
      }
    return r;
  }
  static bool record_valid(const nandt_oob_info &r) {
    return r.magic == NANDT_OOB_MAGIC &&
           nandt_crc32(0, reinterpret_cast<const uint8_t *>(&r) + 8, 36) == r.manage_crc32;
  }

  int run(const nandt_config &c, nandt_result *res) { return nandt_mtd_dev_process(part, &c, res); }
};

}  // namespace nandt_test
