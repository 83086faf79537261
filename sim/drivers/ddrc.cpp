/*
 * Keeps the error counters in the bytes of the register window itself, so whatever reads the
 * window sees what inject() added, and count() reads the same words back.
 */
#include "sim/drivers/ddrc.h"

#include <string.h>

namespace sim {

uint32_t DdrCounters::word(uint32_t off) const {
  uint32_t v;
  memcpy(&v, win_ + off, sizeof v);
  return v;
}

void DdrCounters::word(uint32_t off, uint32_t v) { memcpy(win_ + off, &v, sizeof v); }

void DdrCounters::inject(unsigned ch, bool multi, uint32_t n) {
  if (l_.packed16) {
    uint32_t r = word(l_.merr_off + ch * l_.ch_stride);
    // Each half wraps alone: a low half of 0xFFFF plus 1 becomes 0, with no carry into the
    // multi-bit count.
    uint32_t hi = r >> 16, lo = r & 0xFFFF;
    (multi ? hi : lo) += n;
    word(l_.merr_off + ch * l_.ch_stride, (hi & 0xFFFF) << 16 | (lo & 0xFFFF));
    return;
  }
  uint32_t off = (multi ? l_.merr_off : l_.serr_off) + ch * l_.ch_stride;
  word(off, word(off) + n);
}

uint32_t DdrCounters::count(unsigned ch, bool multi) const {
  if (l_.packed16) {
    uint32_t r = word(l_.merr_off + ch * l_.ch_stride);
    return multi ? r >> 16 : r & 0xFFFF;
  }
  return word((multi ? l_.merr_off : l_.serr_off) + ch * l_.ch_stride);
}

DdrWindows install_ddr_windows(Board &b) {
  DdrWindows w;
  // The order of the windows matters: the accessors of DdrWindows fetch them by index, ddrc as 0
  // and pa_ecc as 1.
  w.ddr_reg = add_uio(b, "ddr_reg", {{"ddrc", 0x20100000, 0x1000}, {"pa_ecc", 0x20110000, 0x1000}});
  w.cpu_reg = add_uio(b, "cpu_reg", {{"dmc0", 0x20200000, 0x2000}, {"dmc1", 0x20210000, 0x2000}});
  w.sram = add_uio(b, "sram", {{"sram_inner", 0x30000000, 0x2000}});
  w.cpu_mem_maps = add_uio(b, "cpu_mem_maps", {{"DDRC_PUB_BASE", 0x20300000, 0x1000}});
  return w;
}

}  // namespace sim
