// Internal pieces of the flash test engine: the handle, the patterns, the
// error list and the run.
#ifndef BSP_HWTEST_FLASHTEST_INTERNAL_H
#define BSP_HWTEST_FLASHTEST_INTERNAL_H

#include "bsp/flashtest.h"

struct dc_flash_test_handle {
  dc_flash_test_seg *segs;        // seg_cap entries
  dc_flash_test_result *result;   // the caller's, set by a run
  u32 *crc;                       // per block of the current group (during a run)
  u8 *skip;                       // one byte per block, 1 = skip (NULL: none)
  u8 *group_buf;                  // one slot per group block, then the pattern slot (during a run)
  u8 *pattern;                    // the last slot
  u8 *monitor;                    // wear statistics table (during a run)
  char *msg;                      // stored, not used by the test
  u32 msg_size;
  u32 flash;
  u32 block_num;
  u32 sector_size;
  u32 block_size;
  u32 flash_size;
  u32 chip_crc;
  u32 seg_cap;
  u32 seg_num;
  u32 crc_err_policy;
  u32 blocks_per_group;
  dc_flash_test_backup_fn backup;
  dc_flash_test_restore_fn restore;
  dc_flash_test_prev_fn prev;
  u32 alg_mask;
  u32 alg_param;
  u32 step;
  u32 flash_type;
};

namespace bsp::flashtest {

// Share id of the lock that keeps two runs on one flash apart (plus the
// flash index).
constexpr u32 kRunLockShareId = 0x2710010u;

enum class Pattern { None, Fill55, FillAA, CheckerA, CheckerB, WalkingZero, Random, CompositeA, CompositeB };

void put16(u8 *p, u16 v);
// The process-wide random generator: two draws summed.
u32 random_word();
// Fills bytes bytes of p with the pattern.
void make_pattern(Pattern pat, u8 *p, u32 bytes);
// Whether a table row runs for the configured mask.
bool alg_selected(u32 mask, u32 row_mask, bool dflt);
// Appends an error entry (first code of a block kept, at most 16 blocks).
void record_error(dc_flash_test_result *res, u32 block, u16 step);
// CRC of the whole chip (each block read twice; policy 1 repairs).
u32 chip_crc(dc_flash_test_handle *h, u32 *crc);
u32 addr_bus_test(dc_flash_test_handle *h, dc_flash_test_addr_result *out);
// Wear statistics over at most max_blocks records of info.
u32 monitor_analyse(void *info, u32 max_blocks);
u32 run_test(dc_flash_test_handle *h, dc_flash_test_result *res);

}  // namespace bsp::flashtest

#endif
