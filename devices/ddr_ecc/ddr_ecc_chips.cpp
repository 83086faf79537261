// DDR ECC chip drivers: error counters and error data read from
// memory-controller registers in UIO windows. The chips differ only in
// their windows, register offsets, argument limits, codes and messages, so
// one row per chip (kChips) drives one set of routines; each install
// function hands the layer the table of its row.
//
// The chips whose two counts share one register (multi-bit count in the
// upper 16 bits, single-bit in the lower) report the increase since the
// previous read: each count keeps its own last value, so reading one count
// does not swallow the other's increase, and the difference is taken modulo
// 16 bits, so a counter that wraps still gives the right increase.
#include <bsp/ddr_ecc.h>
#include <bsp/log.h>
#include <bsp/uio.h>
#include <string.h>

#include "port/port.h"

namespace {

constexpr u32 kMapLog = 0x3300001;

struct Window {
  const char *dev, *map;
  u32 size;
  const char *fail_fmt;  // logged with the mapping result
};

struct Chip {
  Window win[3];
  u32 windows;
  u32 init_fail;
  u32 merr_off, serr_off, ch_stride;
  bool packed16;   // both counts in the register at merr_off
  bool sum_dmc;    // counts = register in window 0 + register in window 1; marks SRAM on multi-bit errors
  u32 max_ctrl, max_ch;
  u32 para_code;
  const char *merr_para, *serr_para, *data_para;
  u32 nomap_code;
  const char *merr_nomap, *serr_nomap, *data_nomap;
  const u32 *merr_data, *serr_data;  // DC_DDR_ECC_DATA_WORDS offsets each, or none
  bool data_zero;  // the data operations answer 0 and write nothing
};

constexpr u32 kMerrData[DC_DDR_ECC_DATA_WORDS] = {0x320, 0x324, 0x330, 0x334, 0x338,
                                                  0x33C, 0x354, 0x358, 0x35C, 0x360};
constexpr u32 kSerrData[DC_DDR_ECC_DATA_WORDS] = {0x2D0, 0x2D4, 0x2D8, 0x2DC, 0x2E0,
                                                  0x2E4, 0x2FC, 0x300, 0x304, 0x308};
constexpr Window kDdrc = {"ddr_reg", "ddrc", 4096, "uio_get_map_vaddr ddr_reg/ddrc err(%d)\n"};
constexpr u32 kSramMarkOff = 0x890;
constexpr char kSramMark[4] = {'C', 'C', 'E', 'D'};

enum ChipId { k3505, k3303, k3606, k3404, k3707, k3101, kChipCount };

const Chip kChips[kChipCount] = {
    /* zr3505 */ {{kDdrc}, 1, DC_DDR_ECC_CHIP1_ERR_MAP, 0x37C, 0x378, 0x800, false, false, 0, 1,
                  DC_DDR_ECC_CHIP1_ERR_PARAM, "dc_drr_mecc_get_count:para err(%u,%u)\n",
                  "dc_drr_secc_get_count:para err(%u,%u)\n", "ddr_ecc_get_merr_data:para err(%u,%u)\n",
                  DC_DDR_ECC_CHIP1_ERR_NOT_MAPPED, "dc_ddr_mecc_get_count:not unstall.\n",
                  "dc_drr_secc_get_count:not unstall.\n", "ddr_ecc_get_merr_data:not unstall.\n", kMerrData,
                  kSerrData, false},
    /* zr3303 */ {{kDdrc}, 1, DC_DDR_ECC_CHIP1_ERR_MAP, 0x37C, 0x378, 0, false, false, 0, 0,
                  DC_DDR_ECC_CHIP1_ERR_PARAM, "dc_drr_mecc_get_count:para err(%u,%u)\n",
                  "dc_drr_mecc_get_count:para err(%u,%u)\n", nullptr, DC_DDR_ECC_CHIP1_ERR_NOT_MAPPED,
                  "g_ddrc_base_map not mmaped!\n", "g_ddrc_base_map not mmaped!\n", nullptr, nullptr, nullptr,
                  true},
    /* zr3606 */ {{kDdrc}, 1, DC_DDR_ECC_CHIP3_ERR_MAP, 0x254, 0x254, 0, true, false, 0, 0,
                  DC_DDR_ECC_CHIP3_ERR_PARAM, "para err(%d,%d)\n", "para err(%d,%d)\n", nullptr,
                  DC_DDR_ECC_CHIP3_ERR_NOT_MAPPED, "dc_ddr_mecc_get_count:not unstall.\n",
                  "dc_drr_secc_get_count:not unstall.\n", nullptr, nullptr, nullptr, false},
    /* zr3404 */ {{kDdrc}, 1, DC_DDR_ECC_CHIP3_ERR_MAP, 0x254, 0x254, 0, true, false, 0, 0,
                  DC_DDR_ECC_CHIP3_ERR_PARAM, "para err(%d,%d)\n", "para err(%d,%d)\n", nullptr,
                  DC_DDR_ECC_CHIP3_ERR_NOT_MAPPED, "dc_ddr_mecc_get_count:not unstall.\n",
                  "dc_drr_secc_get_count:not unstall.\n", nullptr, nullptr, nullptr, false},
    /* zr3707 */ {{{"cpu_reg", "dmc0", 8192, "uio_get_map_vaddr cpu_reg/dmc0 err(%x)\n"},
                   {"cpu_reg", "dmc1", 8192, "uio_get_map_vaddr cpu_reg/dmc1 err(%x)\n"},
                   {"sram", "sram_inner", 8192, "uio_get_map_vaddr sram/sram_inner err(%x)\n"}},
                  3, DC_DDR_ECC_ERR_MAP, 0x1180, 0x117C, 0, false, true, 1, 1, DC_DDR_ECC_ERR_PARAM,
                  "para err(%d,%d)\n", "para err(%d,%d)\n", nullptr, DC_DDR_ECC_CHIP1_ERR_NOT_MAPPED,
                  "dc_drr_secc_get_count:not unstall.\n", "dc_drr_secc_get_count:not unstall.\n", nullptr, nullptr,
                  nullptr, false},
    /* zr3101 */ {{{"ddr_reg", "pa_ecc", 4096, "uio_get_map_vaddr ddr_reg/pa_ecc err(%d)\n"}}, 1,
                  DC_DDR_ECC_CHIP2_ERR_MAP, 0xC0C, 0xC04, 0, false, false, 0, 0, DC_DDR_ECC_ERR_PARAM,
                  "para err(%d,%d)\n", "para err(%d,%d)\n", nullptr, DC_DDR_ECC_CHIP1_ERR_NOT_MAPPED,
                  "dc_drr_secc_get_count:not unstall.\n", "dc_drr_secc_get_count:not unstall.\n", nullptr, nullptr,
                  nullptr, false},
};

// What a chip driver holds while installed (the layer serialises its calls).
struct State {
  bsp::port::Mapping win[3];
  bool mapped = false;
  u32 last_merr = 0, last_serr = 0;  // packed chips: the counts seen at the previous read
};
State g_state[kChipCount];

// Log code of a message that goes with a code: its module, level 1.
u32 log_code(u32 code) { return (code & 0xFFFF0000u) | BSP_LOG_LEVEL_FAIL; }

u32 reg(const State &s, u32 w, u32 off) {
  return *reinterpret_cast<volatile const u32 *>(static_cast<const u8 *>(s.win[w].get()) + off);
}

u32 checked(const Chip &c, const State &s, u32 ctrl, u32 ch, const char *para, const char *nomap) {
  if (ctrl > c.max_ctrl || ch > c.max_ch) {
    dc_log_msg(log_code(c.para_code), para, ctrl, ch);
    return c.para_code;
  }
  if (!s.mapped) {
    dc_log_msg(log_code(c.nomap_code), "%s", nomap);
    return c.nomap_code;
  }
  return 0;
}

template <ChipId C>
u32 chip_init() {
  const Chip &c = kChips[C];
  State &s = g_state[C];
  for (u32 w = 0; w < c.windows; w++) {
    void *base = nullptr;
    i32 r = uio_get_vaddr_by_name(c.win[w].dev, c.win[w].map, c.win[w].size, 0, &base);
    if (r != 0) {
      dc_log_msg(kMapLog, c.win[w].fail_fmt, r);
      for (auto &m : s.win) m.reset();
      return c.init_fail;
    }
    s.win[w] = bsp::port::Mapping(base, c.win[w].size);
  }
  s.mapped = true;
  s.last_merr = s.last_serr = 0;
  return 0;
}

template <ChipId C>
u32 chip_exit() {
  State &s = g_state[C];
  for (auto &m : s.win) m.reset();
  s.mapped = false;
  return 0;
}

template <ChipId C, bool Multi>
u32 count(u32 ctrl, u32 ch, u32 *out) {
  const Chip &c = kChips[C];
  State &s = g_state[C];
  if (u32 r = checked(c, s, ctrl, ch, Multi ? c.merr_para : c.serr_para, Multi ? c.merr_nomap : c.serr_nomap))
    return r;
  if (out == nullptr) return c.para_code;
  if (c.packed16) {
    u32 v = reg(s, 0, c.merr_off);
    u32 now = Multi ? v >> 16 : v & 0xFFFFu;
    u32 &last = Multi ? s.last_merr : s.last_serr;
    *out = (now - last) & 0xFFFFu;
    last = now;
    return 0;
  }
  u32 off = (Multi ? c.merr_off : c.serr_off) + c.ch_stride * ch;
  u32 v = reg(s, 0, off);
  if (c.sum_dmc) {
    v += reg(s, 1, off);
    if (Multi && v != 0) memcpy(static_cast<u8 *>(s.win[2].get()) + kSramMarkOff, kSramMark, sizeof kSramMark);
  }
  *out = v;
  return 0;
}

template <ChipId C, bool Multi>
u32 data(u32 ctrl, u32 ch, u32 *out) {
  const Chip &c = kChips[C];
  if (c.data_zero) return 0;
  State &s = g_state[C];
  if (u32 r = checked(c, s, ctrl, ch, c.data_para, c.data_nomap)) return r;
  if (out == nullptr) return c.para_code;
  const u32 *offs = Multi ? c.merr_data : c.serr_data;
  for (u32 k = 0; k < DC_DDR_ECC_DATA_WORDS; k++) out[k] = reg(s, 0, offs[k] + c.ch_stride * ch);
  return 0;
}

template <ChipId C>
u32 install() {
  const Chip &c = kChips[C];
  const bool has_data = c.data_zero || c.merr_data != nullptr;
  const dc_ddr_ecc_ops ops = {chip_init<C>, chip_exit<C>, count<C, true>, count<C, false>,
                              has_data ? data<C, true> : nullptr, has_data ? data<C, false> : nullptr};
  return dc_new_ddr_ecc(&ops);
}

}  // namespace

extern "C" {
BSP_API u32 dc_ddr_ecc_zr3505_install(void) { return install<k3505>(); }
BSP_API u32 dc_ddr_ecc_zr3303_install(void) { return install<k3303>(); }
BSP_API u32 dc_ddr_ecc_zr3606_install(void) { return install<k3606>(); }
BSP_API u32 dc_ddr_ecc_zr3404_install(void) { return install<k3404>(); }
BSP_API u32 dc_ddr_ecc_zr3707_install(void) { return install<k3707>(); }
BSP_API u32 dc_ddr_ecc_zr3101_install(void) { return install<k3101>(); }
}
