// NAND bad-block test over the NAND device API: read, erase, 0x55, erase,
// 0xAA, erase and write back every good block; a block that fails is
// marked bad and its data moved to the next usable block of its device.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/nand.h"
#include "bsp/nand_test.h"
#include "bsp/nandt.h"
#include "bsp/os.h"
#include "hwtest/test_abort.h"
#include "port/port.h"


namespace {

// The code runs a write-and-erase pattern pass over NAND blocks while their contents wait in RAM,
// then puts the contents back or moves them. The configuration calls, the test and the event
// readers share one process-wide state, so chip layout and file system type must be set before a
// run to affect it. A run sizes its devices, builds the chip table, tests device by device and
// fills the caller's result from running sums. Its events stay readable until a later run passes
// its checks and clears them. The entry points that take partition names open a temporary device
// on an unused slot and delete it before returning.
constexpr u32 kLogFail = 0x2700001u;
constexpr u32 kLogInfo = 0x2700003u;

// Event codes.
enum : u16 {
  // An event code names the step that recorded the event. The dump prints it as line[...] and
  // callers read it from the copied table, so changing a value changes visible output.
  kEvAlreadyBad = 325,
  kEvReadFail = 190,
  kEvErase1 = 203,
  kEvWrite55 = 213,
  kEvErase2 = 223,
  kEvWriteAA = 233,
  kEvErase3 = 243,
  kEvWriteBack = 254,
  kEvMoveRead = 140,
  kEvMoveErase = 154,
  kEvMoveWrite = 159,
  kEvMoved = 162,
};

// first and count are in global block numbers, which run on across the devices of one test. bad
// grows during the run and is compared with count at its end.
struct Chip {
  u32 first, count, bad;
};

// Only the first nevents entries of events are meaningful. The table is rebuilt by each run that
// passes the size queries, while chips, chip_size and fs_type persist between runs.
struct State {
  dc_nand_test_event events[DC_NAND_TEST_EVENT_MAX];
  u32 nevents = 0;
  u32 chips = 0;  // configured chip count (0: not configured)
  u64 chip_size = 0;
  u32 fs_type = 0;
  std::vector<Chip> table;
};
// The function-local static is built on first use. Nothing locks it, so two runs, or a run and a
// dump, must not overlap.
State &st() {
  static State s;
  return s;
}

// Once the table is full, further events are dropped and the earliest ones stay. The counters in
// Sums are kept apart from it, so they go on counting past that limit.
void event(u32 kind, u32 nand, u16 code, u32 block, u32 block2 = 0) {
  State &s = st();
  if (s.nevents >= DC_NAND_TEST_EVENT_MAX) return;
  s.events[s.nevents++] = {kind, static_cast<u16>(nand), code, static_cast<u16>(block), static_cast<u16>(block2)};
}

// An erased NAND block reads as 0xFF, so this is the test for a block without data. With n == 0 it
// returns true.
bool all_ff(const u8 *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != 0xFF) return false;
  return true;
}

// One instance collects the figures of all devices in a run. newly is a subset of bad, and ecc
// counts unreadable blocks, which are in tested but not in bad.
struct Sums {
  u32 total = 0, tested = 0, bad = 0, newly = 0, ecc = 0;
};

// With chips of 100 blocks, global block 150 falls in the second entry. A block past the last
// range goes to the last chip, which can happen when chip_size is not a multiple of the block size
// and the division in dc_nand_test rounds down.
Chip *chip_of(u64 global_block) {
  for (Chip &c : st().table)
    if (global_block >= c.first && global_block < static_cast<u64>(c.first) + c.count) return &c;
  return st().table.empty() ? nullptr : &st().table.back();
}

void count_bad(Sums &s, u64 global_block, bool newly) {
  if (Chip *c = chip_of(global_block)) c->bad++;
  s.bad++;
  if (newly) s.newly++;
}

// Moves the data of failing block b to the next usable block of the device.
// Returns whether a block took it.
bool move_data(u32 nand, u32 b, u32 nblocks, u32 bsize, u32 psize, const u8 *data, u8 *scratch, Sums &s,
               u64 global_base) {
  // The search goes forward only, so the main loop still reaches the chosen block later and runs
  // the same cycle on it, with the moved data as its contents.
  for (u32 t = b + 1; t < nblocks; t++) {
    // Starting from 1 means a block counts as unusable unless the query succeeds and reports 0.
    u32 status = 1;
    if (dc_nand_get_block_status(nand, t, &status) != 0 || status != 0) continue;
    // scratch is overwritten here, so it must not be the buffer that data points to; the caller
    // passes its pattern buffer, which it no longer needs at this point.
    if (dc_nand_read_block(nand, t, scratch) != 0) {
      event(DC_NAND_TEST_EV_READ, nand, kEvMoveRead, t);
      continue;
    }
    // With file system type 1 the first page is left out of the emptiness check, so a block with
    // content only in that page still counts as free. If the page size is unknown, psize is 0 and
    // the whole block must read 0xFF.
    size_t skip = st().fs_type == 1 ? psize : 0;
    if (skip > bsize || !all_ff(scratch + skip, bsize - skip)) continue;
    // The erase is needed even for a block judged empty, because its first page may have been
    // skipped above. A target that fails here or in the write is itself marked bad, and the search
    // goes on.
    if (dc_nand_erase_block(nand, t) != 0) {
      event(DC_NAND_TEST_EV_BAD, nand, kEvMoveErase, t);
      dc_nand_mark_block_bad(nand, t);
      count_bad(s, global_base + t, true);
      continue;
    }
    if (dc_nand_write_block(nand, t, data) != 0) {
      event(DC_NAND_TEST_EV_BAD, nand, kEvMoveWrite, t);
      dc_nand_mark_block_bad(nand, t);
      count_bad(s, global_base + t, true);
      continue;
    }
    dc_mml_scmd_printf("->%u", t);
    event(DC_NAND_TEST_EV_MOVED, nand, kEvMoved, b, t);
    return true;
  }
  return false;
}

// Tests every block of one device; returns 0 or a code.
u32 test_device(u32 nand, u64 global_base, Sums &s) {
  u32 nblocks = 0, bsize = 0, psize = 0;
  u32 rc = dc_nand_get_block_num(nand, &nblocks);
  if (rc != 0) {
    dc_log_msg(kLogFail, "get block num fail, ret = 0x%x\n", rc);
    return rc;
  }
  rc = dc_nand_get_block_size(nand, &bsize);
  if (rc != 0 || bsize == 0) {
    dc_log_msg(kLogFail, "get block size fail, ret = 0x%x\n", rc);
    return rc ? rc : DC_NAND_TEST_ERR_PARAM;
  }
  // The page size only serves the emptiness check in move_data, so failing to get it does not stop
  // the test.
  if (dc_nand_get_page_size(nand, &psize) != 0) psize = 0;
  std::vector<u8> saved, pattern;
  saved.resize(bsize);
  pattern.resize(bsize);
  if (saved.size() != bsize || pattern.size() != bsize) return DC_NAND_TEST_ERR_NO_MEM;
  s.total += nblocks;
  u32 kept = 0;
  for (u32 b = 0; b < nblocks; b++) {
    // Here the default is 0, the reverse of move_data: a block whose status query fails is still
    // tested.
    u32 status = 0;
    if (dc_nand_get_block_status(nand, b, &status) == 0 && status != 0) {
      if (Chip *c = chip_of(global_base + b)) c->bad++;
      event(DC_NAND_TEST_EV_BAD, nand, kEvAlreadyBad, b);
      s.bad++;
      continue;
    }
    s.tested++;
    dc_mml_scmd_printf("[%04d", b);
    // From the first erase until the write-back, this buffer is the only copy of the block's data.
    // A failed read therefore has to leave the loop body before any erase.
    if (dc_nand_read_block(nand, b, saved.data()) != 0) {
      // An unreadable block is left as it is: its data is still there.
      event(DC_NAND_TEST_EV_READ, nand, kEvReadFail, b);
      s.ecc++;
      dc_mml_scmd_printf(" ECC FAIL]\n");
      continue;
    }
    // Programming NAND only turns 1 bits into 0, so each pattern needs an erase before it. 0x55 is
    // 01010101 and 0xAA is 10101010, so between them every bit is programmed once. The last erase
    // leaves the block ready for the write-back.
    struct Step {
      int fill;  // -1 erase, else the byte to write
      u16 code;
    } const steps[] = {{-1, kEvErase1}, {0x55, kEvWrite55}, {-1, kEvErase2}, {0xAA, kEvWriteAA}, {-1, kEvErase3}};
    u16 failed = 0;
    for (const Step &st_ : steps) {
      dc_mml_scmd_printf(".");
      u32 r;
      if (st_.fill < 0) {
        r = dc_nand_erase_block(nand, b);
      } else {
        memset(pattern.data(), st_.fill, bsize);
        r = dc_nand_write_block(nand, b, pattern.data());
      }
      if (r != 0) {
        failed = st_.code;
        break;
      }
    }
    if (failed == 0) {
      // The block has just been erased, so contents that were all 0xFF are already in place and
      // need no write.
      if (all_ff(saved.data(), bsize) || dc_nand_write_block(nand, b, saved.data()) == 0) {
        dc_mml_scmd_printf("OK]\n");
        continue;
      }
      failed = kEvWriteBack;
    }
    // This is recorded before the move, so the bad-block event precedes the moved event of the
    // same block. It is also recorded for a block that ends up kept, although the bad counters
    // then stay unchanged.
    event(DC_NAND_TEST_EV_BAD, nand, failed, b);
    // The data goes to another block before this one is marked bad (which
    // erases it). With no block to take it, the block is not marked: its
    // data is written back and the test reports the failure.
    if (!all_ff(saved.data(), bsize) &&
        !move_data(nand, b, nblocks, bsize, psize, saved.data(), pattern.data(), s, global_base)) {
      dc_log_msg(kLogFail, "nand block %u failed, no block to move its data to: kept\n", b);
      if (dc_nand_erase_block(nand, b) != 0 || dc_nand_write_block(nand, b, saved.data()) != 0)
        dc_log_msg(kLogFail, "nand block %u: data could not be written back\n", b);
      dc_mml_scmd_printf(" FAIL]\n");
      // The code is remembered rather than returned at once, so the remaining blocks are still
      // tested and a later good block does not clear it.
      kept = DC_NAND_TEST_ERR_DATA_KEPT;
      continue;
    }
    dc_nand_mark_block_bad(nand, b);
    dc_mml_scmd_printf(" FAIL]\n");
    count_bad(s, global_base + b, true);
  }
  return kept;
}

// The MTD device path of a partition named exactly name.
bool mtd_path(const char *name, char *path, size_t len) {
  int num = -1;
  if (nandt_mtd_get_dev_num(name, &num) != 0) return false;
  snprintf(path, len, "/dev/mtd%d", num);
  return true;
}

// Creates a NAND device for a partition on a slot the host does not use.
u32 new_nand_by_name(const char *name, u32 *slot, const std::vector<u32> &taken) {
  char path[64];
  if (!mtd_path(name, path, sizeof path)) return DC_NAND_TEST_ERR_PARAM;
  for (u32 i = DC_NAND_NUM; i-- > 0;) {
    if (g_nand_interf[i] != nullptr) continue;
    bool used = false;
    for (u32 t : taken) used |= t == i;
    if (used) continue;
    const char *p = path;
    // The install argument is the address of the path pointer, not the path itself.
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_nand_mtd_install), &p};
    u32 rc = dc_new_nand(i, &d);
    if (rc == 0) *slot = i;
    return rc;
  }
  return DC_NAND_TEST_ERR_TOO_MANY;
}

}  // namespace

extern "C" {

// Both values are stored together or not at all, so a rejected call leaves the earlier layout in
// force. The layout is used only if n * chip_size equals the summed size of the tested devices.
BSP_API u32 dc_nand_test_config_chip_info(u32 n, u64 chip_size) {
  // The per-chip verdict is a 32-bit bitmap: more chips cannot be judged.
  if (n == 0 || chip_size == 0 || n > DC_NAND_TEST_MAX_CHIPS) return DC_NAND_TEST_ERR_PARAM;
  st().chips = n;
  st().chip_size = chip_size;
  return 0;
}

// Any value is accepted, but only 1 changes behaviour, in the search for a block to move data to.
BSP_API u32 dc_nand_test_config_fs_type(u32 type) {
  st().fs_type = type;
  return 0;
}

BSP_API u32 dc_nand_test(u32 count, const u32 *nand_indexes, dc_nand_test_result *result) {
  if (count == 0 || nand_indexes == nullptr || result == nullptr) return DC_NAND_TEST_ERR_PARAM;
  if (count > DC_NAND_TEST_MAX_DEVICES) return DC_NAND_TEST_ERR_TOO_MANY;
  State &s = st();
  u64 total_size = 0, total_blocks = 0;
  std::vector<u64> bases(count);
  u32 bsize0 = 0;
  // This pass only queries sizes, so a bad index is reported before any block is erased. Devices
  // of 100 and 50 blocks get bases 0 and 100, which makes block 7 of the second one global block
  // 107.
  for (u32 i = 0; i < count; i++) {
    u32 n = 0, bs = 0;
    u32 rc = dc_nand_get_block_num(nand_indexes[i], &n);
    if (rc != 0) {
      dc_log_msg(kLogFail, "get block num fail, ret = 0x%x\n", rc);
      return rc;
    }
    rc = dc_nand_get_block_size(nand_indexes[i], &bs);
    if (rc != 0) {
      dc_log_msg(kLogFail, "get block size fail, ret = 0x%x\n", rc);
      return rc;
    }
    if (i == 0) bsize0 = bs;
    bases[i] = total_blocks;
    total_blocks += n;
    total_size += static_cast<u64>(n) * bs;
  }
  s.table.clear();
  if (s.chips != 0 && total_size == static_cast<u64>(s.chips) * s.chip_size && bsize0 != 0) {
    // Blocks per chip come from the first device's block size, so the ranges fit only if the
    // devices share that size.
    u32 per = static_cast<u32>(s.chip_size / bsize0);
    for (u32 c = 0; c < s.chips; c++) s.table.push_back({c * per, per, 0});
  } else {
    if (s.chips != 0)
      dc_log_msg(kLogFail, "all nand parts size 0x%llx != all chips size 0x%llx\n",
                 static_cast<unsigned long long>(total_size),
                 static_cast<unsigned long long>(static_cast<u64>(s.chips) * s.chip_size));
    s.table.push_back({0, static_cast<u32>(total_blocks), 0});
  }
  // Result and events are cleared only after the size queries succeed; an earlier error return
  // leaves both as they were.
  memset(result, 0, sizeof *result);
  s.nevents = 0;
  time_t start = bsp::port::active().time_now();
  Sums sums;
  u32 rc = 0;
  for (u32 i = 0; i < count; i++) {
    // An abort request takes effect between devices, not inside one. The figures gathered so far
    // are still reported.
    if (bsp::hwtest::abort_requested()) break;
    u32 r = test_device(nand_indexes[i], bases[i], sums);
    if (r == DC_NAND_TEST_ERR_DATA_KEPT) {
      if (rc == 0) rc = r;  // the other devices are still tested
      continue;
    }
    if (r != 0) {
      rc = r;
      break;
    }
  }
  result->total_blocks = sums.total;
  result->tested_blocks = sums.tested;
  result->bad_blocks = sums.bad;
  result->new_bad_blocks = sums.newly;
  result->ecc_fail_blocks = sums.ecc;
  for (size_t c = 0; c < s.table.size() && c < DC_NAND_TEST_MAX_CHIPS; c++)
    if (s.table[c].bad > s.table[c].count / 50) {
      result->chip_bitmap |= 1u << c;
      dc_log_msg(kLogInfo, "nand chip%d bad block %u num more than %%2\n", static_cast<int>(c), s.table[c].bad);
    }
  result->seconds = static_cast<u32>(bsp::port::active().time_now() - start);
  return rc;
}

BSP_API u32 dc_nand_test_by_mtd_name(u32 count, const char **mtd_names, dc_nand_test_result *result) {
  if (count == 0 || mtd_names == nullptr || result == nullptr) return DC_NAND_TEST_ERR_PARAM;
  std::string line = "aging nand mtd info: ";
  // The names are checked before any device is created, so a null among them needs no cleanup.
  for (u32 i = 0; i < count && i < DC_NAND_TEST_MAX_DEVICES; i++) {
    if (mtd_names[i] == nullptr) return DC_NAND_TEST_ERR_PARAM;
    line += mtd_names[i];
    line += ' ';
  }
  dc_log_msg(kLogInfo, "%s\n", line.c_str());
  if (count > DC_NAND_TEST_MAX_DEVICES) return DC_NAND_TEST_ERR_TOO_MANY;
  std::vector<u32> slots;
  u32 rc = 0;
  for (u32 i = 0; i < count && rc == 0; i++) {
    u32 slot = 0;
    rc = new_nand_by_name(mtd_names[i], &slot, slots);
    if (rc == 0)
      slots.push_back(slot);
    else
      dc_log_msg(kLogFail, "new nand {%s} fail, rc=0x%x\n", mtd_names[i], rc);
  }
  if (rc == 0) rc = dc_nand_test(count, slots.data(), result);
  // This runs on failure too: if the third device cannot be created, the first two are still
  // deleted.
  for (u32 slot : slots) dc_delete_nand(slot);
  return rc;
}

BSP_API u32 dc_nand_test_get_dfx_info(void *buf) {
  if (buf == nullptr) {
    dc_log_msg(kLogFail, "%s: para is NULL\n", "dc_nand_test_get_dfx_info");
    return 1;
  }
  // No buffer size is passed, so buf must have room for DC_NAND_TEST_EVENT_MAX entries.
  memcpy(buf, st().events, st().nevents * sizeof(dc_nand_test_event));
  return st().nevents;
}

BSP_API u32 dc_nand_test_show_dfx(void) {
  const State &s = st();
  for (u32 i = 0; i < s.nevents; i++) {
    const dc_nand_test_event &e = s.events[i];
    dc_mml_scmd_printf("%03u: nand[%u], line[%u], ", i, e.nand, e.code);
    if (e.kind == DC_NAND_TEST_EV_BAD)
      dc_mml_scmd_printf("bb[%u]\n", e.block);
    else if (e.kind == DC_NAND_TEST_EV_MOVED)
      dc_mml_scmd_printf("b[%u]->b[%u]\n", e.block, e.block2);
    else
      dc_mml_scmd_printf("rf[%u]\n", e.block);
  }
  return 0;
}

BSP_API u32 dc_nand_test_show_bad_block(const char *mtd_name) {
  if (mtd_name == nullptr) {
    dc_mml_scmd_printf("%s: param is NULL\n", "dc_nand_test_show_bad_block");
    return DC_NAND_TEST_ERR_PARAM;
  }
  u32 slot = 0;
  // The taken list is empty because only one temporary device exists at a time here.
  u32 rc = new_nand_by_name(mtd_name, &slot, {});
  if (rc != 0) {
    dc_mml_scmd_printf("new nand {%s} fail, rc=0x%x\n", mtd_name, rc);
    return rc;
  }
  u32 n = 0, bad = 0;
  rc = dc_nand_get_block_num(slot, &n);
  for (u32 b = 0; rc == 0 && b < n; b++) {
    u32 status = 0;
    if (dc_nand_get_block_status(slot, b, &status) == 0 && status != 0) {
      dc_mml_scmd_printf("block[%d] is bad\n", static_cast<int>(b));
      bad++;
    }
  }
  if (rc == 0) dc_mml_scmd_printf("Total block : %d\nBad block   : %d\n", static_cast<int>(n), static_cast<int>(bad));
  dc_delete_nand(slot);
  return rc;
}

// out is one flat array of size entries, with the partitions laid end to end in the order of
// names. After a 1-block partition, block 3 of the next one is entry 1 + 3 = 4. On an error
// return, entries already set stay set.
BSP_API u32 dc_nand_get_badblock_mtd(const char **names, u32 count, u32 *out, u32 size) {
  if (names == nullptr || out == nullptr) {
    dc_log_msg(kLogFail, "para is NULL\n");
    return DC_NAND_TEST_ERR_PARAM;
  }
  if (count == 0 || count > 20 || (st().chips != 0 && count > st().chips)) {
    dc_log_msg(kLogFail, "para size[0x%x] err\n", count);
    return DC_NAND_TEST_ERR_PARAM;
  }
  memset(out, 0, static_cast<size_t>(size) * sizeof *out);
  u32 index = 0;
  for (u32 i = 0; i < count; i++) {
    if (names[i] == nullptr) {
      dc_log_msg(kLogFail, "para is NULL\n");
      return DC_NAND_TEST_ERR_PARAM;
    }
    u32 slot = 0;
    u32 rc = new_nand_by_name(names[i], &slot, {});
    if (rc != 0) {
      dc_log_msg(kLogFail, "new nand {%s} fail block_index 0x%x, rc=0x%x\n", names[i], index, rc);
      return rc;
    }
    u32 n = 0, bs = 0;
    rc = dc_nand_get_block_num(slot, &n);
    if (rc != 0) dc_log_msg(kLogFail, "get block num fail, ret = 0x%x\n", rc);
    if (rc == 0 && (rc = dc_nand_get_block_size(slot, &bs)) != 0)
      dc_log_msg(kLogFail, "get block size fail, ret = 0x%x\n", rc);
    // index is not reset per partition, which is what joins their ranges.
    for (u32 b = 0; rc == 0 && b < n; b++, index++) {
      if (index >= size) {
        dc_log_msg(kLogFail, "index(%d) is too large!\n", static_cast<int>(index));
        rc = DC_NAND_TEST_ERR_PARAM;
        break;
      }
      u32 status = 0;
      if (dc_nand_get_block_status(slot, b, &status) == 0 && status != 0) out[index] = 1;
    }
    // Deleting the device before looking at rc releases the slot on the error paths as well.
    dc_delete_nand(slot);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // extern "C"
