// Fuzz targets of the security parsers: every parser of outside bytes here
// (jump header, bind head and table, BIOS security log lines, activation
// record, efuse placement). Each target takes arbitrary bytes and must
// neither crash nor read or write outside its buffers; the sanitizers
// report anything else.
//
// libFuzzer runs them through the *_fuzz.cpp mains (preset "fuzz", clang):
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz_hdr_head -max_total_time=60 -rss_limit_mb=2048
// (also fuzz_seclog, fuzz_proc_info, fuzz_activation; scripts/fuzz.sh runs
// all four for a bounded time)
// and fuzz_seeded_test.cpp runs them on seeded random inputs in every build.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "bsp/bootheader.h"
#include "bsp/log.h"
#include "bsp/secboot.h"
#include "security/secboot/proc_info.h"
#include "security/seclog/seclog_parse.h"
#include "sim/board.h"
#include "sim/drivers/efuse_ctrl.h"
#include "sim/drivers/tovi_sysctl.h"
#include "sim/secboot_station.h"

namespace bsp::fuzz {

inline u32 take32(const uint8_t *&d, size_t &n) {
  u32 v = 0;
  size_t k = n < 4 ? n : 4;
  memcpy(&v, d, k);
  d += k;
  n -= k;
  return v;
}

// Jump header: the first word chooses the header length, the rest is the
// image. Adds, measures and removes the header on exactly sized buffers,
// and removes a "header" from the raw input too.
inline int hdr_head(const uint8_t *data, size_t size) {
  g_ulCbbLogLevel = 0;
  const uint8_t *d = data;
  size_t n = size;
  u32 hdr_len = take32(d, n) % 2100;
  std::vector<u8> img(d, d + n);
  std::vector<u8> out(img.size() + hdr_len + 1);
  const u32 *img32 = img.empty() ? nullptr : reinterpret_cast<const u32 *>(img.data());
  if (img32 != nullptr &&
      dc_add_hdr_head(img32, static_cast<u32>(img.size()), out.data(), static_cast<u32>(img.size() + hdr_len), hdr_len) ==
          0) {
    u32 got = 0;
    dc_get_hdr_head_len(reinterpret_cast<const u32 *>(out.data()), static_cast<u32>(img.size() + hdr_len), &got);
    std::vector<u8> back(img.size());
    u32 cap = static_cast<u32>(back.size());
    std::vector<u8> in(out.begin(), out.begin() + static_cast<long>(img.size() + hdr_len));
    if (!back.empty()) dc_del_hdr_head(reinterpret_cast<const u32 *>(in.data()), static_cast<u32>(in.size()), back.data(), &cap);
  }
  if (!img.empty()) {
    std::vector<u8> back(img.size() / 2 + 1);
    u32 cap = static_cast<u32>(back.size());
    dc_del_hdr_head(img32, static_cast<u32>(img.size()), back.data(), &cap);
    u32 got = 0;
    dc_get_hdr_head_len(img32, static_cast<u32>(img.size()), &got);
    dc_is_uefi_with_l0(img32, static_cast<u32>(img.size()));
  }
  return 0;
}

// BIOS security log: the input is an area (possibly short); every line the
// head announces is parsed.
inline int seclog(const uint8_t *data, size_t size) {
  std::vector<u8> area(data, data + size);
  const u8 *a = area.empty() ? nullptr : area.data();
  seclog::Head h = seclog::read_head(a, area.size());
  u32 lines = seclog::head_valid(h) ? seclog::head_lines(h) : seclog::kMaxLines;
  for (u32 i = 0; i < lines; i++) {
    const char *text = nullptr;
    size_t len = 0;
    u16 stored = 0, computed = 0;
    if (!seclog::line(a, area.size(), i, &text, &len, &stored, &computed)) break;
    if (len > seclog::kTextMax || text < reinterpret_cast<const char *>(a) ||
        text + len > reinterpret_cast<const char *>(a) + area.size())
      __builtin_trap();
  }
  return 0;
}

// Activation record: the checksum, the version text (terminated or not)
// and the repair choice of any 2080 bytes.
inline int proc_info(const uint8_t *data, size_t size) {
  sb_proc_info p;
  memset(&p, 0, sizeof p);
  memcpy(&p, data, size < sizeof p ? size : sizeof p);
  u64 value = 0;
  bool too_long = false;
  secboot::crtm_version_value(p.crtm_version, sizeof p.crtm_version, &value, &too_long);
  std::vector<char> raw(data, data + size);
  if (!raw.empty()) secboot::crtm_version_value(raw.data(), raw.size(), &value, &too_long);
  bool v = secboot::proc_checksum_ok(p);
  secboot::RepairChoice c = secboot::repair_choice(size % 2 == 0, v, (size & 2) != 0);
  if (c.code < 9 || c.code > 13) __builtin_trap();
  return 0;
}

// The simulated board of the board-level targets, made once per process.
struct FuzzBoard {
  sim::Board board;
  sim::StationFlash flash{0x4000};
  std::shared_ptr<sim::EfuseCtrl> efuse;
  unsigned long runs = 0;
  FuzzBoard() {
    sim::add_sec_boot_sram(board);
    sim::install_tovi_sysctl(board)->on(0xFF010009, [](unsigned long arg) {
      u32 zero = 0;
      memcpy(reinterpret_cast<void *>(arg), &zero, 4);
      return 0;
    });
    efuse = sim::install_efuse_ctrl(board);
    sb_active_block_info cfg = {0, {sim::StationFlash::area(0), sim::StationFlash::area(0x2000)}};
    char result[SB_RESULT_LEN];
    dc_sec_boot_ate_entry(0, &cfg, result, nullptr);
  }
};

inline FuzzBoard &fuzz_board() {
  static FuzzBoard b;  // one per process
  return b;
}

// The activation entry on two flash copies made from the input, then the
// efuse placement of the input at an offset it chooses. The first byte
// steers the copies so that the deeper paths are reached often: bit 0 puts
// the magic in, bit 1 gives copy 0 a valid checksum, bit 2 makes copy 1 a
// copy of copy 0 (else it is made from the bytes after copy 0), bit 3
// changes one byte of copy 1 (at the position the second byte chooses),
// bit 4 gives copy 1 a valid checksum, bits 5-6 the active-state magics.
inline int activation(const uint8_t *data, size_t size) {
  g_ulCbbLogLevel = 0;
  g_sb_dbg_switch = 0;
  FuzzBoard &fb = fuzz_board();
  const u8 mode = size > 0 ? data[0] : 0;
  const u8 where = size > 1 ? data[1] : 0;
  const uint8_t *rest = size > 2 ? data + 2 : data;
  const size_t rest_len = size > 2 ? size - 2 : 0;
  sb_proc_info c[2];
  memset(c, 0, sizeof c);
  memcpy(&c[0], rest, rest_len < sizeof c[0] ? rest_len : sizeof c[0]);
  if (rest_len > sizeof c[0]) {
    size_t more = rest_len - sizeof c[0];
    memcpy(&c[1], rest + sizeof c[0], more < sizeof c[1] ? more : sizeof c[1]);
  }
  if (mode & 1) c[0].magic = SB_PROC_MAGIC;
  if (mode & 2) c[0].checksum = secboot::proc_checksum(c[0]);
  if (mode & 4) c[1] = c[0];
  if (mode & 8) reinterpret_cast<u8 *>(&c[1])[(static_cast<size_t>(where) * 9) % sizeof c[1]] ^= 0x5A;
  if ((mode & 1) && !(mode & 4)) c[1].magic = SB_PROC_MAGIC;
  if (mode & 16) c[1].checksum = secboot::proc_checksum(c[1]);
  for (int k = 0; k < 2; k++) {
    u32 at = k ? 0x2000u : 0u;
    fb.flash.put(at, &c[k], sizeof c[k]);
    sb_proc_active_state st = {(mode & (32 << k)) ? SB_ACTIVE_STATE_MAGIC : 0u, where};
    fb.flash.put(at + SB_PROC_INFO_LEN, &st, sizeof st);
  }
  // Bit 7: one flash request of the commands below fails.
  if (mode & 128)
    fb.flash.fail((where & 1) ? sim::StationFlash::Op::Write : sim::StationFlash::Op::Read, 1u + where % 7u);
  char result[SB_RESULT_LEN];
  std::vector<char> out(SB_INFO_OUT_LEN);
  u32 st = 0;
  for (uintptr_t sub = 0; sub < 4; sub++) dc_sec_boot_ate_entry(2, reinterpret_cast<void *>(sub), result, out.data());
  dc_sec_boot_ate_entry(3, nullptr, result, nullptr);
  dc_sec_boot_ate_entry(4, nullptr, result, &st);
  dc_sec_boot_ate_entry(5, reinterpret_cast<void *>(static_cast<uintptr_t>(where)), result, nullptr);
  fb.flash.fail(sim::StationFlash::Op::Read, 0);
  fb.flash.fail(sim::StationFlash::Op::Write, 0);
  if (strnlen(result, sizeof result) >= sizeof result || strnlen(out.data(), out.size()) >= out.size()) __builtin_trap();

  const uint8_t *d = data;
  size_t n = size;
  // The offset word: odd values any offset, even ones a word offset; long
  // inputs take a length from the offset word's top bits.
  u32 off = take32(d, n);
  u32 at = (off & 1) ? off % 304 : ((off >> 1) % 76) * 4;
  size_t len = n <= 300 ? n : (off >> 20) % 301;
  std::vector<u8> bytes(d, d + len);
  if (!bytes.empty()) dc_write_private_key_to_efuse(at, bytes.data(), static_cast<u32>(bytes.size()));
  // A fresh controller now and then: fuses that accept writes again, and a
  // request record that does not grow for the whole run.
  if (++fb.runs % 4096 == 0) fb.efuse = sim::install_efuse_ctrl(fb.board);
  return 0;
}

}  // namespace bsp::fuzz
