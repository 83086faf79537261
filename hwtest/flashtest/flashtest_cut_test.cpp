// Power cuts during a flash test run: the caller's backup routine keeps
// each group (and each address-bus probe range) in a second partition
// under a checked header, its restore routine drops it once the engine
// has written the group back. Each boot is a new process over the image:
// it writes a kept backup back, drops it, and runs the test again. For
// every cut point of a clean run (completed and torn), after the cut, a
// cut inside the recovery and a final boot, the tested partition is
// byte-identical to its content before the first run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/flash.h"
#include "bsp/flashtest.h"
#include "bsp/util.h"
#include "sim/board.h"
#include "sim/mtd.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kTestBlocks = 8;
constexpr uint32_t kNvBlocks = 1 + kTestBlocks;  // header block, then the kept data
constexpr uint32_t kMagic = 0x4B505542u;

#if defined(__aarch64__)
constexpr uint32_t kStride = 5;  // under an emulator
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kStride = 2;
#else
constexpr uint32_t kStride = 1;
#endif

// Slot 0: the tested partition; slot 1: the caller's backup partition.
struct Header {
  uint32_t magic, addr, len, crc;
};

u32 drop_backup() { return dc_flash_erase(1, 0, kBlock); }

u32 keep_backup(u32 flash, u32 addr, u32 len) {
  u32 size = 0;
  if (dc_flash_get_size(flash, &size) != 0 || addr >= size) return 1;
  if (len > size - addr) len = size - addr;
  if (len > kTestBlocks * kBlock) return 1;
  std::vector<uint8_t> data(len);
  u32 r = drop_backup();
  if (r == 0) r = dc_flash_read(flash, addr, len, data.data());
  if (r == 0) r = dc_flash_write(1, kBlock, len, data.data());
  Header h{kMagic, addr, len, dc_crc32(0, data.data(), len)};
  if (r == 0) r = dc_flash_write(1, 0, sizeof h, &h);
  return r;
}

u32 release_backup(u32, u32, u32) { return drop_backup(); }

// At start-up: a complete kept backup goes back where it came from.
int recover() {
  Header h{};
  if (dc_flash_read(1, 0, sizeof h, &h) != 0) return 20;
  if (h.magic != kMagic || h.len == 0 || h.len > kTestBlocks * kBlock) return 0;
  std::vector<uint8_t> data(h.len);
  if (dc_flash_read(1, kBlock, h.len, data.data()) != 0) return 21;
  if (dc_crc32(0, data.data(), h.len) != h.crc) return 0;  // a torn backup: the data was not touched yet
  if (dc_flash_write(0, h.addr, h.len, data.data()) != 0) return 22;
  return drop_backup() == 0 ? 0 : 23;
}

int run_test() {
  dc_flash_test_handle *h = nullptr;
  if (dc_flash_test_create(0, &h) != 0) return 30;
  dc_flash_test_config_backup_func(h, keep_backup, release_backup);
  dc_flash_test_config_block_num_per_group(h, 4);
  dc_flash_test_result res;
  u32 r = dc_flash_test(h, &res);
  dc_flash_test_delete(h);
  return r == 0 ? 0 : 31;
}

// One boot: a new process over the image, optionally cut after n
// mutating operations (exit 42), recovery, then the test.
int boot(const std::string &image, uint64_t cut, bool torn, bool run) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(9);
    auto chip = sim::MtdChip::attach(image);
    if (!chip) _exit(10);
    sim::Board b;
    sim::Mtd m{b};
    m.add(chip);
    dc_flash_mtd_param p0{}, p1{};
    p0.count = p1.count = 1;
    p0.path[0] = "/dev/mtd0";
    p1.path[0] = "/dev/mtd1";
    dc_dev_desc d0 = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), &p0};
    dc_dev_desc d1 = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), &p1};
    if (dc_new_flash(0, &d0) != 0 || dc_new_flash(1, &d1) != 0) _exit(11);
    if (cut) chip->power_cut_after(cut, torn, 0, sim::CutAction::Exit, 42);
    int rc = recover();
    if (rc == 0 && run) rc = run_test();
    _exit(rc);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

TEST(FlashTestCut, RestoreAfterCutKeepsTheContent) {
  auto chip = sim::MtdChip::create(sim::MtdGeometry::nor(uint64_t(kTestBlocks + kNvBlocks) * kBlock, kBlock),
                                   {{"flashtest", 0, uint64_t(kTestBlocks) * kBlock, false},
                                    {"nvram", uint64_t(kTestBlocks) * kBlock, 0, false}});
  ASSERT_NE(chip, nullptr);
  std::vector<uint8_t> content(kTestBlocks * kBlock);
  uint32_t x = 99;
  for (auto &v : content) v = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  content[0] = content[1];  // some address lines alias at the start: the probes write too
  content[2] = content[1];
  chip->fill(0, content.data(), content.size());
  const std::vector<uint8_t> image0(chip->data(), chip->data() + chip->geometry().size);
  const std::string path = chip->image_path();

  const uint64_t before = chip->mutating_ops();
  ASSERT_EQ(boot(path, 0, false, true), 0);
  const uint64_t total = chip->mutating_ops() - before;
  ASSERT_GT(total, 50u);
  ASSERT_EQ(memcmp(chip->data(), content.data(), content.size()), 0);

  std::string failure;
  uint64_t tried = 0;
  for (uint64_t n = 1; n <= total && failure.empty(); n += kStride) {
    for (bool torn : {false, true}) {
      memcpy(chip->data(), image0.data(), image0.size());
      chip->power_on();
      const std::string where = "cut after " + std::to_string(n) + (torn ? " (torn)" : "") + ": ";
      int st = boot(path, n, torn, true);
      if (st != 42) {
        failure = where + "run ended with " + std::to_string(st);
        break;
      }
      tried++;
      chip->power_on();
      // Cut the next boot as well (inside its recovery or its run).
      st = boot(path, 1 + (n * 7) % 23, !torn, true);
      if (st != 42 && st != 0) {
        failure = where + "second boot ended with " + std::to_string(st);
        break;
      }
      chip->power_on();
      st = boot(path, 0, false, false);
      if (st != 0) {
        failure = where + "recovery ended with " + std::to_string(st);
        break;
      }
      if (memcmp(chip->data(), content.data(), content.size()) != 0) {
        size_t off = 0;
        while (off < content.size() && chip->data()[off] == content[off]) off++;
        failure = where + "content differs after recovery at byte " + std::to_string(off);
        break;
      }
    }
  }
  EXPECT_EQ(failure, "");
  printf("flash test power-cut campaign: %llu mutating operations per clean run, %llu cut points tried\n",
         static_cast<unsigned long long>(total), static_cast<unsigned long long>(tried));
}

}  // namespace
