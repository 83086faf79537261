// Test support for the aging framework: a board with one NOR flash holding
// every aging area (4 KiB erase blocks, so an area write is many flash
// operations), a second small flash for the NOR flash item, the SRAM
// window in a file, and readers of what the framework left in the image.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/aging.h"
#include "bsp/flash.h"
#include "bsp/util.h"
#include "sim/board.h"
#include "sim/mtd.h"
#include "sim/sram.h"

namespace aging_test {

// Layout in flash 0.
constexpr u32 kSeg = 0x0;
constexpr u32 kSegBak = 0x10000;
constexpr u32 kItf = 0x20000;  // flag words at 0x21000 and 0x21004
constexpr u32 kRst = 0x30000;  // result list at 0x50000
constexpr u32 kRstBak = 0x60000;  // result list at 0x80000
constexpr u32 kChip = 0x100000;
constexpr u32 kBlock = 4096;

inline aging_cfg default_cfg(uint8_t *sram) {
  aging_cfg c{};
  c.seg_flash = 0;
  c.seg_offset = kSeg;
  c.sram_base = reinterpret_cast<uintptr_t>(sram);
  c.itf_offset = kItf;
  c.rst_flash = 0;
  c.rst_offset = kRst;
  c.rst_size = AGING_RST_SIZE;
  c.seg_bak_flash = 0;
  c.seg_bak_offset = kSegBak;
  c.recover_seg = 1;
  c.rst_bak_flash = 0;
  c.rst_bak_offset = kRstBak;
  c.rst_check = 1;
  return c;
}

inline u32 rd32(const uint8_t *p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

inline bool seg_valid(const uint8_t *a) {
  return rd32(a) == AGING_SEG_MAGIC && rd32(a + 4) == dc_crc32(0, a + 64, AGING_SEG_SIZE - 64);
}
inline bool list_valid(const uint8_t *a) {
  return rd32(a) == AGING_RESULT_LIST_MAGIC && rd32(a + 12) == dc_crc32(0, a + 16, AGING_RESULT_LIST_SIZE - 16);
}

// Result list of an image as (type, value) pairs.
inline std::vector<std::pair<u16, std::vector<uint8_t>>> list_of(const uint8_t *a) {
  std::vector<std::pair<u16, std::vector<uint8_t>>> out;
  u32 pos = 16;
  while (pos + 4 <= AGING_RESULT_LIST_SIZE) {
    u16 len = static_cast<u16>(a[pos] | a[pos + 1] << 8), type = static_cast<u16>(a[pos + 2] | a[pos + 3] << 8);
    if (type == 0xFFFF || pos + 4 + len > AGING_RESULT_LIST_SIZE) break;
    out.push_back({type, std::vector<uint8_t>(a + pos + 4, a + pos + 4 + len)});
    pos += 4 + len;
  }
  return out;
}

// Runs fn in a child process; its exit status (128 + signal).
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

inline std::string temp_file(const char *tag) {
  char path[] = "/tmp/bsp-aging-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  return std::string(path) + "-" + tag;
}

// One boot of the board: a board over the flash image and the SRAM file,
// the flash slots, and the aging configuration.
struct Boot {
  sim::Board board;
  sim::Mtd mtd{board};
  std::shared_ptr<sim::MtdChip> chip, chip1;
  std::unique_ptr<sim::SramWindow> sram;
  aging_cfg cfg{};

  Boot(std::shared_ptr<sim::MtdChip> c, std::shared_ptr<sim::MtdChip> c1, const std::string &sram_file)
      : chip(std::move(c)), chip1(std::move(c1)) {
    board.time_scale(1000);
    mtd.add(chip);
    if (chip1) mtd.add(chip1);
    if (!sram_file.empty()) sram = std::make_unique<sim::SramWindow>(board, sram_file);
    new_flash(0, "/dev/mtd0");
    if (chip1) new_flash(1, "/dev/mtd1");
    cfg = default_cfg(sram ? sram->mem() : nullptr);
  }
  ~Boot() {
    for (u32 i = 0; i < DC_FLASH_NUM; i++) dc_delete_flash(i);
  }
  static u32 new_flash(u32 index, const char *path) {
    dc_flash_mtd_param p{};
    p.count = 1;
    p.path[0] = path;
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), &p};
    return dc_new_flash(index, &d);
  }
  u32 config() { return aging_config(&cfg); }
  uint8_t *sram_mem() { return sram ? sram->mem() : nullptr; }
};

class AgingBoard : public ::testing::Test {
 protected:
  std::shared_ptr<sim::MtdChip> chip, chip1;
  std::string sram_file;

  void SetUp() override {
    chip = sim::MtdChip::create(sim::MtdGeometry::nor(kChip, kBlock), {{"aging", 0, 0, false}});
    chip1 = sim::MtdChip::create(sim::MtdGeometry::nor(8 * kBlock, kBlock), {{"norflash", 0, 0, false}});
    ASSERT_NE(chip, nullptr);
    sram_file = temp_file("sram");
  }
  void TearDown() override {
    unlink(sram_file.c_str());
    unlink(sram_file.substr(0, sram_file.size() - 5).c_str());
  }
  std::unique_ptr<Boot> boot() { return std::make_unique<Boot>(chip, chip1, sram_file); }
  const uint8_t *at(u32 off) const { return chip->data() + off; }
};

}  // namespace aging_test
