// Flash test handles and their configuration, the address-bus test, the
// wear statistics read-out and the abort stubs.
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "bsp/flash.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "hwtest/flashtest/flashtest_internal.h"
#include "hwtest/test_abort.h"
#include "port/port.h"

namespace bsp::flashtest {

namespace {

// Sets up a flash test handle, probes the chip for aliasing address lines and condenses the
// driver's wear table into statistics. A handle starts in dc_flash_test_create, collects settings
// through the config calls, goes to run_test or addr_bus_test, and ends in dc_flash_test_delete.
// The config calls check their input against the block geometry stored at creation, so later code
// can index by block without asking the chip again. The exported functions check pointers and then
// hand over to the inner functions, which dereference them unchecked.
constexpr u32 kLogStat = 0x3E00001u;

u32 read_byte(u32 flash, u32 addr, u8 *v) { return dc_flash_read(flash, addr, 1, v); }

// One probe of the address-bus test: the lines among [low, high] whose
// address reads back the byte at base, confirmed by writing the inverted
// byte at base. *bitmap receives the aliasing lines. line_byte[k] holds
// the byte at 2^k, read once for all probes (every probe that writes puts
// the byte back before it ends).
u32 probe(dc_flash_test_handle *h, u32 base, u32 low, u32 high, u32 skip_line, const u8 *line_byte, u32 *bitmap) {
  *bitmap = 0;
  u8 saved = 0;
  // A skip_line below 32 means base is 2^skip_line, whose byte is already in line_byte. The probe
  // of address 0 passes 0xFFFFFFFF, so it reads its byte here and skips no line.
  u32 r = skip_line < 32 ? 0 : read_byte(h->flash, base, &saved);
  if (skip_line < 32) saved = line_byte[skip_line];
  if (r != 0) return r;
  u32 noted = 0;
  for (u32 k = low; k <= high; k++) {
    if (k == skip_line) continue;
    // Shifting a u32 by 32 or more is undefined in C++. addr_bus_test keeps high at 31 or below,
    // so this guards other ranges.
    if (k >= 32) {
      printf("left shift overflow\n");
      break;
    }
    // An equal byte only makes the line a candidate, since two separate cells may hold the same
    // value. Without a candidate the probe returns before it writes anything.
    if (line_byte[k] == saved) noted |= 1u << k;
  }
  if (noted == 0) return 0;
  // The byte is written by rewriting its whole block: the range handed to
  // the backup routine starts at that block and covers it.
  const u32 from = base - base % h->block_size;
  // The range is at least 0x20000 bytes, cut at the chip end. With 8 blocks of 4096 bytes and base
  // 0x4000, from is 0x4000 and the span shrinks from 0x20000 to 0x4000.
  u64 span = 0x20000u < h->block_size ? h->block_size : 0x20000u;
  if (from + span > u64(h->block_num) * h->block_size) span = u64(h->block_num) * h->block_size - from;
  const u32 len = static_cast<u32>(span);
  // The backup has to succeed before the first write. If it fails, the flash is still unchanged
  // and restore is not called.
  if (h->backup != nullptr) {
    r = h->backup(h->flash, from, len);
    if (r != 0) return r;
  }
  const u8 inv = static_cast<u8>(~saved);
  r = dc_flash_write(h->flash, base, 1, &inv);
  u8 back = 0;
  if (r == 0) r = read_byte(h->flash, base, &back);
  // From here a failure is kept in outcome instead of returned, because the saved byte must first
  // be written back.
  u32 outcome = r;
  if (r == 0 && back != inv) {
    printf("flash bus test: addr 0x%x write 0x%2x but read 0x%2x\n", base, inv, back);
    outcome = 129;
  }
  u32 kept = 0;
  if (outcome == 0) {
    // A candidate counts as an alias only if it now reads the inverted byte too: it followed the
    // write at base, so both addresses reach the same cell.
    for (u32 k = low; k <= high && k < 32; k++) {
      if ((noted & (1u << k)) == 0) continue;
      u8 v = 0;
      if (read_byte(h->flash, 1u << k, &v) == 0 && v == inv) kept |= 1u << k;
    }
  }
  // Runs after a failed write or compare as well. Its own error is reported only if no earlier one
  // is held.
  u32 wr = dc_flash_write(h->flash, base, 1, &saved);
  if (wr != 0) {
    printf("flash bus test: write backup data fail,rc = 0x%x\n", wr);
    if (outcome == 0) outcome = wr;
  }
  // Called after the write-back, so a caller that drops its copy here does so once the saved byte
  // has been written again.
  if (h->restore != nullptr) h->restore(h->flash, from, len);
  *bitmap = kept;
  return outcome;
}

}  // namespace

// Probes address 0 against the lines low to high, then each line's address against the other
// lines. Only aliases of address 0 go into out->bitmap and decide the result; aliases between
// other lines are printed. The first flash error ends the test.
u32 addr_bus_test(dc_flash_test_handle *h, dc_flash_test_addr_result *out) {
  out->bitmap = 0;
  out->reserved = 0;
  u32 size = 0, bs = 0;
  u32 r = dc_flash_get_size(h->flash, &size);
  if (r == 0) r = dc_flash_get_block_size(h->flash, &bs);
  if (r != 0) return r;
  if (size < 2) return DC_FLASH_TEST_ERR_PARAM;
  const u32 low = bs >> 17;
  // The largest line whose address lies inside the chip (a smaller chip
  // than 0x20000 bytes has fewer lines than 16).
  u32 top = 0;
  while (top + 1 < 32 && (u64(1) << (top + 1)) < size) top++;
  // The upper line is 16 for chips up to 0x20000 bytes and at least 17 above that, then cut to
  // top. A 32 KiB chip has top 14, so 16 becomes 14; a 16 MiB chip gives 23.
  u32 high = size <= 0x20000 ? 16 : (top < 17 ? 17 : top);
  if (high > top) high = top;
  printf("flash test addr line: %u ~ %u\n", low, high);
  u8 line_byte[32] = {};
  for (u32 k = low; k <= high && k < 32; k++)
    if ((r = read_byte(h->flash, 1u << k, &line_byte[k])) != 0) return r;
  u32 bitmap0 = 0;
  r = probe(h, 0, low, high, 0xFFFFFFFFu, line_byte, &bitmap0);
  if (r != 0) return r;
  if (bitmap0 != 0) printf("flash bus test: addr bitmap 0x%08x has same value with addr0\n", bitmap0);
  for (u32 line = low; line <= high && line < 32; line++) {
    u32 bm = 0;
    r = probe(h, 1u << line, low, high, line, line_byte, &bm);
    if (r != 0) return r;
    if (bm != 0) printf("flash bus test: addr bitmap 0x%08x has same value\n", bm | (1u << line));
  }
  out->bitmap = bitmap0;
  return bitmap0 != 0 ? DC_FLASH_TEST_ERR_ADDR : 0;
}

// Lets the driver fill info, turns each record's erase and write totals into means in place, and
// prints min, max, mean and deviation over the blocks. The table starts with a header whose first
// word is the record count; each record is eight words, four for erase and four for write.
u32 monitor_analyse(void *info, u32 max_blocks) {
  int fd = port::open("/dev/cfi_info0", O_RDWR);
  if (fd < 0) {
    dc_log_msg(kLogStat, "open %s error!\n", "/dev/cfi_info0");
    return DC_FLASH_STAT_ERR_OPEN;
  }
  int rc = port::ioctl(fd, DC_FLASH_TEST_MONITOR_IOCTL, info);
  port::close(fd);
  if (rc < 0) {
    dc_log_msg(kLogStat, "flash stat ioctl(get monitor info) error![0x%x]\n", static_cast<u32>(rc));
    return DC_FLASH_STAT_ERR_IOCTL;
  }
  u32 *hdr = static_cast<u32 *>(info);
  u32 n = hdr[0];
  // The driver's count is bounded by the records the table can hold.
  if (n > max_blocks) n = max_blocks;
  u32 *rec = hdr + DC_FLASH_TEST_MONITOR_HDR / 4;
  // Words 2 and 6 are the operation counts, words 3 and 7 the totals that become means. A block
  // with count 0 gets mean 0 instead of a division by zero.
  for (u32 i = 0; i < n; i++) {
    u32 *e = rec + 8 * i;
    if (e[2] == 0) {
      printf("\r\n erase_count div zero:i=%u,blk_num=%u", i, n);
      e[3] = 0;
    } else {
      e[3] /= e[2];
    }
    if (e[6] == 0) {
      printf("\r\n write_count div zero:i=%u,blk_num=%u", i, n);
      e[7] = 0;
    } else {
      e[7] /= e[6];
    }
  }
  // An empty table has nothing to print, and sum / n below would divide by zero.
  if (n == 0) return 0;
  static const char *const kKind[2] = {"Erase", "Write"};
  static const char *const kCol[3] = {"min", "max", "mean"};
  // Word offsets of min, max and mean in a record, erase first. Offsets 2 and 6 are left out
  // because they hold counts.
  static const u32 kField[2][3] = {{0, 1, 3}, {4, 5, 7}};
  for (int k = 0; k < 2; k++) {
    for (int c = 0; c < 3; c++) {
      const u32 f = kField[k][c];
      u32 mn = 0xFFFFFFFFu, mx = 0;
      u64 sum = 0;
      for (u32 i = 0; i < n; i++) {
        u32 v = rec[8 * i + f];
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
        sum += v;
      }
      const u32 mean = static_cast<u32>(sum / n);
      double dev = 0;
      for (u32 i = 0; i < n; i++) {
        double d = double(rec[8 * i + f]) - double(mean);
        dev += d * d;
      }
      // Deviations are taken from the truncated mean and the root is truncated too. For 5, 10 and
      // 6 the mean is 7, the squares add up to 14, and the root of 14/3 prints as 2.
      const u32 std = static_cast<u32>(sqrt(dev / n));
      printf("\r\n[statistics.%s] In %u blocks of %s, min=%u,max=%u,mean=%u,std=%u.%s", kKind[k], n, kCol[c], mn,
             mx, mean, std, c == 2 ? "\n" : "");
    }
  }
  return 0;
}

}  // namespace bsp::flashtest

using namespace bsp::flashtest;

namespace {

constexpr u32 kTagHandle = 0x2710001u;
constexpr u32 kTagSkip = 0x2710002u;
constexpr u32 kTagTable = 0x2710004u;
// Records of the wear table an exported read-out accepts at most (block
// numbers are 16-bit throughout the test).
constexpr u32 kMonitorMaxBlocks = 0x10000u;

}  // namespace

// Reads the geometry and allocates the handle with a segment table of one entry per block. *handle
// is written only on success, so a failed call leaves the caller's pointer as it was. The caller
// ends the handle with dc_flash_test_delete.
BSP_API u32 dc_flash_test_create(u32 flash, dc_flash_test_handle **handle) {
  if (handle == nullptr) {
    printf("handle test error\n");
    return DC_FLASH_TEST_ERR_NO_MEM;
  }
  u32 bn = 0, bs = 0;
  u32 r = dc_flash_get_block_num(flash, &bn);
  if (r != 0) {
    printf("dc_flash_get_block_num error, ret:0x%0x\n", r);
    return r;
  }
  r = dc_flash_get_block_size(flash, &bs);
  if (r != 0) {
    printf("dc_flash_get_block_size error, ret:0x%0x\n", r);
    return r;
  }
  // The 64-bit product keeps an overflow visible. Past this check the chip's byte size fits in a
  // u32, and so does the start address of each block.
  if (bn == 0 || bs == 0 || u64(bn) * bs > 0xFFFFFFFFull) return DC_FLASH_TEST_ERR_PARAM;
  auto *h = static_cast<dc_flash_test_handle *>(dc_malloc_zero(sizeof(dc_flash_test_handle), kTagHandle));
  auto *segs = static_cast<dc_flash_test_seg *>(dc_malloc_zero(bn * sizeof(dc_flash_test_seg), kTagTable));
  // One allocation may succeed while the other fails, so both pointers are released.
  if (h == nullptr || segs == nullptr) {
    dc_free(h);
    dc_free(segs);
    printf("flash test error\n");
    return DC_FLASH_TEST_ERR_NO_MEM;
  }
  h->segs = segs;
  h->flash = flash;
  h->block_num = bn;
  h->block_size = bs;
  h->seg_cap = bn;
  h->blocks_per_group = bn < 128 ? bn : 128;
  *handle = h;
  return 0;
}

BSP_API u32 dc_flash_test_config_crc_err_policy(dc_flash_test_handle *handle, u32 policy) {
  if (handle == nullptr || policy > 1) return DC_FLASH_TEST_ERR_PARAM;
  handle->crc_err_policy = policy;
  return 0;
}

BSP_API u32 dc_flash_test_config_prev_process(dc_flash_test_handle *handle, dc_flash_test_prev_fn fn) {
  if (handle == nullptr || fn == nullptr) return DC_FLASH_TEST_ERR_PARAM;
  handle->prev = fn;
  return 0;
}

BSP_API u32 dc_flash_test_config_backup_func(dc_flash_test_handle *handle, dc_flash_test_backup_fn backup,
                                             dc_flash_test_restore_fn restore) {
  if (handle == nullptr || backup == nullptr || restore == nullptr) return DC_FLASH_TEST_ERR_PARAM;
  handle->backup = backup;
  handle->restore = restore;
  return 0;
}

BSP_API u32 dc_flash_test_config_msg_buffer(dc_flash_test_handle *handle, char *buf, u32 size) {
  if (handle == nullptr || buf == nullptr || size == 0) return DC_FLASH_TEST_ERR_PARAM;
  buf[0] = '\0';
  handle->msg = buf;
  handle->msg_size = size;
  return 0;
}

// Marks add up over calls, and no config call clears them. The map is allocated on the first valid
// call, so a null skip means no block is skipped.
BSP_API u32 dc_flash_test_config_skip_block(dc_flash_test_handle *handle, u32 first, u32 count) {
  // The sum is taken in 64 bits: first 1 with count 0xFFFFFFFF would wrap to 0 in 32 bits and
  // pass.
  if (handle == nullptr || first >= handle->block_num || count == 0 ||
      u64(first) + count > handle->block_num)
    return DC_FLASH_TEST_ERR_PARAM;
  if (handle->skip == nullptr) {
    handle->skip = static_cast<u8 *>(dc_malloc_zero(handle->block_num, kTagSkip));
    if (handle->skip == nullptr) return DC_FLASH_TEST_ERR_NO_MEM;
  }
  memset(handle->skip + first, 1, count);
  return 0;
}

// Appends to the segments already stored. A segment outside the chip is printed and left out while
// the others are kept, and the call still returns 0.
BSP_API u32 dc_flash_test_config_segment(dc_flash_test_handle *handle, const dc_flash_test_seg *segs, u32 seg_num) {
  if (handle == nullptr || segs == nullptr || seg_num == 0) {
    printf("%s: param is NULL or uiseg_num(%u) equals 0\n", "dc_flash_test_config_segment", seg_num);
    return DC_FLASH_TEST_ERR_PARAM;
  }
  // Counts all offered segments before their ranges are checked, so a call that might not fit
  // stores none of them.
  if (u64(handle->seg_num) + seg_num > handle->seg_cap) {
    printf("flash test config seg num %u is too big\n", seg_num);
    return DC_FLASH_TEST_ERR_SEG_FULL;
  }
  const u64 chip = u64(handle->block_num) * handle->block_size;
  for (u32 i = 0; i < seg_num; i++) {
    if (segs[i].start >= chip || u64(segs[i].start) + segs[i].length > chip) {
      printf("block_num:0x%x block_size:0x%x\n", handle->block_num, handle->block_size);
      printf("seg start:0x%x length:0x%x invalid\n", segs[i].start, segs[i].length);
      continue;
    }
    handle->segs[handle->seg_num++] = segs[i];
  }
  return 0;
}

BSP_API u32 dc_flash_test_config_algorithm(dc_flash_test_handle *handle, dc_flash_test_alg alg) {
  if (handle == nullptr) return DC_FLASH_TEST_ERR_PARAM;
  handle->alg_mask = alg.mask;
  handle->alg_param = alg.param;
  return 0;
}

BSP_API u32 dc_flash_test_config_block_num_per_group(dc_flash_test_handle *handle, u32 n) {
  if (handle == nullptr || n == 0) return DC_FLASH_TEST_ERR_PARAM;
  handle->blocks_per_group = n < handle->block_num ? n : handle->block_num;
  return 0;
}

// Frees the segment table, the skip map and the handle. The buffer given to
// dc_flash_test_config_msg_buffer stays with the caller.
BSP_API u32 dc_flash_test_delete(dc_flash_test_handle *handle) {
  if (handle == nullptr) return DC_FLASH_TEST_ERR_PARAM;
  dc_free(handle->segs);
  dc_free(handle->skip);
  dc_free(handle);
  return 0;
}

BSP_API u32 dc_flash_test(dc_flash_test_handle *handle, dc_flash_test_result *result) {
  if (handle == nullptr || result == nullptr) {
    printf("%s: param is NULL\n", "dc_flash_test");
    return DC_FLASH_TEST_ERR_PARAM;
  }
  return run_test(handle, result);
}

BSP_API u32 dc_flash_test_addr_bus(dc_flash_test_handle *handle, dc_flash_test_addr_result *out) {
  if (handle == nullptr || out == nullptr) return DC_FLASH_TEST_ERR_PARAM;
  return addr_bus_test(handle, out);
}

// The driver gets only the pointer, so info must have room for the header and all records it
// writes. The limit passed on bounds only the records evaluated afterwards.
BSP_API u32 dc_test_monitor_info_analyse(void *info) {
  if (info == nullptr) {
    printf("%s: param is NULL\n", "dc_test_monitor_info_analyse");
    return 1;
  }
  return monitor_analyse(info, kMonitorMaxBlocks);
}

// Registers the stub below as the abort query; it returns 0 on each call, so it never asks for an
// abort.
BSP_API u32 dc_test_abort_init(void) {
  bsp::hwtest::set_abort_query(dc_test_is_abort);
  return 0;
}

BSP_API u32 dc_test_abort_exit(void) { return 0; }

BSP_API u32 dc_test_is_abort(void) { return 0; }
