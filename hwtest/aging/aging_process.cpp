// Aging process: runs the handler of every pending item at start-up, the
// LED task, the built-in handlers and the NOR flash and NAND handlers.
#include <string.h>

#include "bsp/aging.h"
#include "bsp/flashtest.h"
#include "bsp/log.h"
#include "bsp/nand_test.h"
#include "bsp/os.h"
#include "bsp/task.h"
#include "bsp/uio.h"
#include "hwtest/aging/aging_internal.h"
#include "port/port.h"

using namespace bsp::aging;

namespace {

// Ids are used directly as table indexes, so 63 is the highest id that can have a handler. Both
// registration and the lookup in aging_process_entry check against this bound.
constexpr u32 kHandlers = 64;
constexpr u32 kDdrExtOffset = 49152;
// A full block ends at 49152 + 0x4000 = 0x10000. The log text in save_ddr_ext spells this limit
// out, so change both together.
constexpr u32 kDdrExtMax = 0x4000;

// Indexed by record id: 1, 2, 5, 6 and 9 fetch their result from the SRAM copy, and 7 derives it
// from the L3 record. The remaining slots stay null until aging_reg_seg_handler fills them, and
// records with a null slot are passed over.
aging_seg_handler_fn g_handlers[kHandlers] = {
    nullptr, aging_mem_result_handler, aging_mem_result_handler, nullptr, nullptr,
    aging_mem_result_handler, aging_mem_result_handler, aging_l3_result_handler, nullptr,
    aging_mem_result_handler};

// Toggles the LED once per blink period until led_run drops. The flag is tested only between
// sleeps, so whoever waits for the task may wait up to one blink_ms.
void led_task(u64) {
  State &s = st();
  auto led = reinterpret_cast<void (*)(u32)>(static_cast<uintptr_t>(s.cfg.led_callback));
  u32 on = 1;
  while (s.led_run.load()) {
    if (led != nullptr) led(on);
    on ^= 1;
    dc_task_sleep_milisecond(s.blink_ms.load());
  }
  if (led != nullptr) led(0);
}

// Marks a flash or NAND test as running (SRAM marker and the flag word in
// flash) for the life of the guard: every way out of a handler clears it,
// so the next start-up sees a power loss only after a real one.
class RunningGuard {
 public:
  RunningGuard() { test_running(true); }
  ~RunningGuard() { test_running(false); }
  // A copy would clear the running marks when it is destroyed, while the test is still going on.
  RunningGuard(const RunningGuard &) = delete;
  RunningGuard &operator=(const RunningGuard &) = delete;
};

// For the items with a mask, the high byte of TestStatus holds pending bits and the mask selects
// those that count. A NOR record with mask 0x3 and status 0xFDFD gives 0xFD & 0x3 = 1, so flash 0
// is still to be tested.
bool rec_finished(const aging_seg_rec &r) {
  const u8 *p = reinterpret_cast<const u8 *>(&r);
  switch (r.Id) {
    case 1: case 2: case 5: case 6: case 7: case 9:
      return ((r.TestStatus >> 8) & r.mask) == 0;
    case AGING_ITEM_NOR:
      return ((r.TestStatus >> 8) & get32(p + 48)) == 0;
    case AGING_ITEM_MEM_FREQ:
      return true;
    default:
      return r.TestStatus != 0xFFFF;
  }
}

// An erased (0xFFFF) or zero count means one pass. The result is therefore 1 to 0xFFFE, which lets
// the callers' u16 pass counters reach it without wrapping.
u16 times_of(const aging_seg_rec &r) { return r.TestTimes == 0xFFFF || r.TestTimes == 0 ? 1 : r.TestTimes; }

// Saves the DDR extension block the early boot stages left at the
// physical address in the record (first u32: its size).
void save_ddr_ext(const aging_seg_rec &rec) {
  const u32 phys = get32(reinterpret_cast<const u8 *>(&rec) + 44);
  if (phys == 0 || phys == 0xFFFFFFFFu) return;
  dc_log_msg(kLogInfo, "save ddr aging extend info from %x\n", phys);
  if (phys % 4 != 0) {
    dc_log_msg(kLogFail, "addr not align\n");
    return;
  }
  // The block is mapped twice: first 4 bytes to learn its size, then the whole of it once the size
  // has been checked.
  void *vb = nullptr;
  u64 off = 0;
  if (uio_get_vaddr_with_phy_addr(phys, 4, 0, &vb, &off) != 0) return;
  const u32 size = get32(static_cast<u8 *>(vb) + off);
  // The data starts off bytes into the mapping, so the length to unmap is counted from the base
  // and includes off.
  bsp::port::munmap(vb, off + 4);
  if (size > kDdrExtMax) {
    dc_log_msg(kLogFail, "read size %x more than 0x4000\n", size);
    return;
  }
  if (size == 0 || uio_get_vaddr_with_phy_addr(phys, size, 0, &vb, &off) != 0) return;
  // Through the area writer: the segment CRC and the backup copy follow.
  u32 r = aging_seg_area_write(kDdrExtOffset, static_cast<u8 *>(vb) + off, size);
  bsp::port::munmap(vb, off + size);
  if (r != 0) dc_log_msg(kLogFail, "save to flash fail, rc=0x%x\n", r);
}

}  // namespace

// Replaces whatever the slot held, built-in handlers included; a null fn disables the id. Register
// before aging_process_entry runs, since it looks up each handler as it reaches the record.
BSP_API u32 aging_reg_seg_handler(u32 id, aging_seg_handler_fn fn) {
  if (id >= kHandlers) return AGING_ERR_PARAM;
  g_handlers[id] = fn;
  return 0;
}

// Walks the records in order, hands each pending one to its handler and writes it back to the same
// index. The SRAM flag is cleared only after the walk, because aging_mem_result_handler refuses to
// work without it.
BSP_API u32 aging_process_entry(void) {
  State &s = st();
  if (!s.configured) return AGING_ERR_NOT_CONFIG;
  if (!mem_flag_set()) return 0;
  dc_log_msg(kLogNote, "Aging mem flag is valid, start aging\n");
  u8 hdr[8];
  u32 r = aging_seg_area_read(0, hdr, sizeof hdr);
  if (r != 0) {
    dc_log_msg(kLogFail, "aging_seg_area_read failed.\n");
    return r;
  }
  if (get32(hdr) != AGING_SEG_MAGIC) {
    if (aging_clear_mem_flag() != 0) dc_log_msg(kLogFail, "aging_clear_mem_flag failed.\n");
    dc_log_msg(kLogNote, "Flash aging flag is not present\n");
    return 0;
  }
  void *led = nullptr;
  bool led_started = false;
  for (u32 i = 1; i <= AGING_SEG_REC_MAX; i++) {
    aging_seg_rec rec;
    // An erased id ends the list, so records must be stored without gaps: anything behind a gap is
    // not run.
    if (aging_seg_read(i, &rec) != 0 || rec.Id == 0xFFFF) break;
    if (!led_started) {
      led_started = true;
      // Must be set before the task is created, or led_task could see false on its first check and
      // exit at once.
      s.led_run.store(true);
      if (dc_task_create(&led, "BspAgingLed", led_task, 0, 1, 16384, 1) != 0) {
        led = nullptr;
        s.led_run.store(false);
      }
    }
    // The id is range-checked before it indexes the table. Only a fully erased status counts as
    // pending here, so a record with a stored result is not run again.
    if (rec.Id < kHandlers && g_handlers[rec.Id] != nullptr && rec.TestStatus == 0xFFFF) {
      g_handlers[rec.Id](&rec);
      dc_log_msg(kLogNote, "Id<%d> TestStatus<0x%x> TestTimes<%d>\n", rec.Id, rec.TestStatus, rec.TestTimes);
      // Written back whatever the handler returned. A handler that leaves the status at 0xFFFF
      // keeps the item pending.
      r = aging_seg_write(i, &rec);
      if (r != 0) dc_log_msg(kLogFail, "aging seg write failed(0x%x)\n", r);
    }
  }
  if (led != nullptr) {
    s.led_run.store(false);
    // Waiting here ensures that the LED's final switch-off comes before the end callback.
    dc_task_wait(led);
  }
  if (aging_clear_mem_flag() != 0)
    dc_log_msg(kLogFail, "aging clear mem flag failed.\n");
  else
    dc_log_msg(kLogNote, "End aging\n");
  auto end = reinterpret_cast<void (*)(void)>(static_cast<uintptr_t>(s.cfg.end_callback));
  if (end != nullptr) end();
  return 0;
}

BSP_API u32 aging_item_is_finished(u32 id) {
  aging_seg_rec rec;
  u32 index = 0;
  // Record ids are 16 bits wide. An id that cannot be found counts as finished, so callers do not
  // wait for an item that was never configured.
  if (id > 0xFFFF || aging_seg_find(&rec, id, &index) != 0) return 1;
  return rec_finished(rec) ? 1 : 0;
}

BSP_API u32 aging_test_is_finished(void) {
  for (u32 i = 1; i <= AGING_SEG_REC_MAX; i++) {
    aging_seg_rec rec;
    if (aging_seg_read(i, &rec) != 0 || rec.Id == 0xFFFF) break;
    if (!rec_finished(rec)) {
      dc_log_msg(kLogNote, "Aging test is not finished, need reboot for the other test item!\r\n");
      return 0;
    }
  }
  return 1;
}

// Takes the first SRAM record with the same id and a stored status and copies it whole over *rec.
// If there is none, *rec is left untouched.
BSP_API u32 aging_mem_result_handler(aging_seg_rec *rec) {
  if (rec == nullptr) return AGING_ERR_PARAM;
  if (!mem_flag_set()) return AGING_ERR_NOT_FOUND;
  u32 size = 0;
  const u8 *copy = sram_copy(&size);
  if (copy == nullptr) return AGING_ERR_NOT_FOUND;
  for (u32 off = 0; off + AGING_SEG_REC_SIZE <= size; off += AGING_SEG_REC_SIZE) {
    aging_seg_rec r;
    memcpy(&r, copy + off, sizeof r);
    if (r.Id != rec->Id || r.TestStatus == 0xFFFF) continue;
    // Derived from the other two counts: 3 runs with 1 failure give 2. More failures than runs
    // give 0 instead of wrapping around.
    r.success_cnt = static_cast<u16>(r.TestTimes >= r.failure_cnt ? r.TestTimes - r.failure_cnt : 0);
    *rec = r;
    if (rec->Id == AGING_ITEM_DDR) save_ddr_ext(*rec);
    return 0;
  }
  return AGING_ERR_NOT_FOUND;
}

BSP_API u32 aging_l3_result_handler(aging_seg_rec *rec) {
  if (rec == nullptr) return AGING_ERR_PARAM;
  aging_seg_rec l3;
  u32 index = 0;
  // Bit 8 is the L3 item's pending bit and bit 0 its failure bit. Status 0x0001 takes over the L3
  // counts, while 0x0000 credits all of TestTimes as successes.
  if (aging_seg_find(&l3, AGING_ITEM_L3, &index) == 0 && (l3.TestStatus & 0x100) == 0) {
    rec->TestStatus = l3.TestStatus & 1;
    if (l3.TestStatus & 1) {
      rec->success_cnt = l3.success_cnt;
      rec->failure_cnt = l3.failure_cnt;
    } else {
      rec->success_cnt = rec->TestTimes;
      rec->failure_cnt = 0;
    }
  } else {
    rec->TestStatus = 0;
    rec->success_cnt = rec->TestTimes;
    rec->failure_cnt = 0;
  }
  return 0;
}

BSP_API u32 aging_flash_handler(u32 flash, aging_seg_rec *rec, aging_flash_hook_fn hook) {
  if (rec == nullptr) return AGING_ERR_PARAM;
  u8 *p = reinterpret_cast<u8 *>(rec);
  // The limit of 8 comes from the status layout: eight failure bits below eight pending bits, so
  // flash 7 uses bits 7 and 15. It is tested first to keep the shift in range.
  if (flash >= 8 || (get32(p + 48) & (1u << flash)) == 0) {
    dc_log_msg(kLogFail, "Not config flash(0x%x) test\n", flash);
    return AGING_ERR_PARAM;
  }
  const u16 pending = static_cast<u16>(1u << (flash + 8)), fail = static_cast<u16>(1u << flash);
  if ((rec->TestStatus & pending) == 0) {
    dc_log_msg(kLogNote, "flash(0x%x) test have been done!!\n", flash);
    return 0;
  }
  dc_flash_test_handle *h = nullptr;
  u32 r = dc_flash_test_create(flash, &h);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_flash_test_create(%d), rc=0x%x\n", static_cast<int>(flash), r);
    rec->TestStatus = 1;
    return r;
  }
  u32 first_fail = 0;
  {
    // The inner block ends the guard's life before the test handle is deleted, so the marks cover
    // the hook and all passes.
    RunningGuard running;
    if (hook != nullptr) {
      u32 hr = hook(h);
      dc_log_msg(kLogNote, "call user process flash test handle, rc=0x%x\n", hr);
    }
    const u16 times = times_of(*rec);
    // An erased counter must start from 0; otherwise the first increment would wrap 0xFFFF to 0
    // and lose a pass.
    if (rec->success_cnt == 0xFFFF) rec->success_cnt = 0;
    if (rec->failure_cnt == 0xFFFF) rec->failure_cnt = 0;
    for (u16 pass = 0; pass < times; pass++) {
      dc_flash_test_result res;
      u32 tr = dc_flash_test(h, &res);
      if (tr == 0) {
        rec->success_cnt++;
        continue;
      }
      rec->failure_cnt++;
      u8 value[96];
      set32(value, flash);
      set32(value + 4, pass + 1u);
      memcpy(value + 8, &res, sizeof res);
      const u32 code = AGING_RESULT_NOR0 + flash;
      aging_result_add(code, sizeof value, value);
      aging_result_add_to_flash(code, sizeof value, value);
      if ((tr & 0xFFFF) != 1 && first_fail == 0) {
        first_fail = tr;
        // Block details of a later failure do not overwrite these; each failing pass has its own
        // entry in the result lists.
        set16(p + 10, res.err_num);
        set16(p + 12, static_cast<u16>(res.stage));
        for (u32 i = 0; i < DC_FLASH_TEST_MAX_ERR; i++) set16(p + 14 + 2 * i, res.err_block[i]);
      } else if (first_fail == 0) {
        first_fail = tr;
      }
    }
    // Only this flash's bits change. For flash 1, a pass turns 0xFFFF into 0xFDFF here and 0xFDFD
    // below, leaving the other flashes pending.
    rec->TestStatus = static_cast<u16>(rec->TestStatus & ~pending);
    // A pass that failed for a bad parameter tells nothing about the chip;
    // every other failure marks it failed.
    if (first_fail != 0 && (first_fail & 0xFFFF) != 1)
      rec->TestStatus = static_cast<u16>(rec->TestStatus | fail);
    else
      rec->TestStatus = static_cast<u16>(rec->TestStatus & ~fail);
  }
  dc_flash_test_delete(h);
  return first_fail;
}

BSP_API u32 aging_nand_handler(u32 nand, const char *mtd_name, aging_seg_rec *rec) {
  if (rec == nullptr || mtd_name == nullptr) return AGING_ERR_PARAM;
  (void)nand;
  u8 *p = reinterpret_cast<u8 *>(rec);
  RunningGuard running;
  const u16 times = times_of(*rec);
  bool new_bad = false;
  if (rec->success_cnt == 0xFFFF) rec->success_cnt = 0;
  if (rec->failure_cnt == 0xFFFF) rec->failure_cnt = 0;
  // An erased bitmap has all bits set and would hide the chips OR-ed in below. Starting from 0,
  // passes reporting 0x1 and 0x4 add up to 0x5.
  if (get32(p + 12) == 0xFFFFFFFFu) set32(p + 12, 0);
  for (u16 pass = 0; pass < times; pass++) {
    dc_nand_test_result res{};
    const char *names[1] = {mtd_name};
    u32 r = dc_nand_test_by_mtd_name(1, names, &res);
    if (r != 0) {
      dc_log_msg(kLogFail, "Test process fail, rc=0x%x\n", r);
      rec->TestStatus = 1;
      return r;  // the guard clears the running flags
    }
    dc_log_msg(kLogNote, "%d:time[%ds],total[%d],test[%d],bad[%d],new_bad[%d],ecc_fail[%d], bad_bitmap[0x%x]\n",
               pass, static_cast<int>(res.seconds), static_cast<int>(res.total_blocks),
               static_cast<int>(res.tested_blocks), static_cast<int>(res.bad_blocks),
               static_cast<int>(res.new_bad_blocks), static_cast<int>(res.ecc_fail_blocks), res.chip_bitmap);
    if (res.new_bad_blocks != 0) new_bad = true;
    if (res.chip_bitmap != 0) {
      rec->failure_cnt++;
      set32(p + 12, get32(p + 12) | res.chip_bitmap);
      u8 value[32];
      set32(value, pass + 1u);
      memcpy(value + 4, &res, sizeof res);
      aging_result_add(AGING_RESULT_NAND, sizeof value, value);
      aging_result_add_to_flash(AGING_RESULT_NAND, sizeof value, value);
    } else {
      rec->success_cnt++;
    }
  }
  rec->TestStatus = new_bad ? 0xF0F0 : 0;
  return 0;
}

// Copies len bytes from physical memory through a temporary mapping, so buf must have room for len
// bytes and stays valid after the unmap.
BSP_API u32 aging_ddr_err_get(u64 phys, void *buf, u32 len) {
  if (buf == nullptr || len == 0) return AGING_ERR_PARAM;
  void *vb = nullptr;
  u64 off = 0;
  if (uio_get_vaddr_with_phy_addr(phys, len, 0, &vb, &off) != 0) {
    dc_log_msg(kLogFail, "ddr err map 0x%llx fail\n", static_cast<unsigned long long>(phys));
    return AGING_ERR_NOT_FOUND;
  }
  memcpy(buf, static_cast<u8 *>(vb) + off, len);
  bsp::port::munmap(vb, off + len);
  return 0;
}
