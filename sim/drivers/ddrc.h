// Memory-controller register windows of the simulated board, as the DDR ECC
// drivers find them through UIO:
//   "ddr_reg": windows "ddrc" and "pa_ecc" (4 KiB each)
//   "cpu_reg": windows "dmc0" and "dmc1" (8 KiB each)
//   "sram":    window "sram_inner" (8 KiB)
//   "cpu_mem_maps": window "DDRC_PUB_BASE" (4 KiB, the DDR PHY training values)
//
// DdrCounters models the ECC error counters of one controller in such a
// window: per channel a 32-bit multi-bit and a 32-bit single-bit counter at
// the layout's offsets (channel n at + n * stride), or both in one register
// (multi-bit count in the upper 16 bits, single-bit count in the lower),
// each counting up and wrapping at its width as the hardware does. inject()
// adds errors; the error-data registers and any other word are written
// directly. The counters only count: reading them does not clear them.
#pragma once

#include <stdint.h>

#include <memory>

#include "sim/board.h"
#include "sim/uio.h"

namespace sim {

struct DdrCounterLayout {
  uint32_t merr_off;   // multi-bit counter (or the packed register)
  uint32_t serr_off;   // single-bit counter (unused when packed)
  uint32_t ch_stride;  // bytes between the channels' counters
  bool packed16;       // both counts in the register at merr_off
};

class DdrCounters {
 public:
  DdrCounters(uint8_t *window, DdrCounterLayout layout) : win_(window), l_(layout) {}
  // Adds n errors to channel ch's multi-bit or single-bit counter.
  void inject(unsigned ch, bool multi, uint32_t n);
  uint32_t count(unsigned ch, bool multi) const;
  void word(uint32_t off, uint32_t v);
  uint32_t word(uint32_t off) const;

 private:
  uint8_t *win_;
  DdrCounterLayout l_;
};

struct DdrWindows {
  std::shared_ptr<UioDevice> ddr_reg, cpu_reg, sram, cpu_mem_maps;
  uint8_t *ddrc() const { return ddr_reg->window(0); }
  uint8_t *pa_ecc() const { return ddr_reg->window(1); }
  uint8_t *dmc0() const { return cpu_reg->window(0); }
  uint8_t *dmc1() const { return cpu_reg->window(1); }
  uint8_t *sram_inner() const { return sram->window(0); }
  uint8_t *ddrc_pub() const { return cpu_mem_maps->window(0); }
};

// Adds the four UIO devices (numbered devices, fixed physical addresses).
DdrWindows install_ddr_windows(Board &b);

}  // namespace sim
