// Vendor functions of the built-in drive models: where each maker keeps its
// wear figures in the SMART READ DATA page, and the SMART threshold verdict.
#include <bsp/log.h>
#include <string.h>

#include "devices/disk/ata_pt.h"
#include "devices/disk/disk_internal.h"
#include "runtime/securec/securec.h"

namespace bsp::disk {
namespace {

// In milliseconds. Only the SMART RETURN STATUS command below passes it; the page reads here take
// no timeout argument.
constexpr u32 kSmartTimeoutMs = 50000;

// The count of size - 1 cuts a longer text short and keeps room for the terminator.
void label(dc_ata_smart_info *info, const char *text) {
  strncpy_s(info->controler, sizeof info->controler, text, sizeof info->controler - 1);
}

// The label and the one-chip layout of the single-chip parsers.
void one_chip(dc_ata_smart_info *info, const char *text) {
  label(info, text);
  info->chips_num = 1;
  info->erase_max_chip_no = 1;
  // Only the block count of entry 0 is cleared. The other chip fields, and whatever a parser does
  // not assign itself, keep the values the caller passed in.
  info->chips[0].blocks = 0;
}

// Reads IDENTIFY into the page, then SMART READ DATA over it (the TDK
// parsers keep only the SMART page in the end).
u32 identify_then_smart(const char *dev, u8 *page) {
  dc_ata_identify id;
  // id is not looked at afterwards; the IDENTIFY read matters here only because its failure ends
  // the call before SMART is read.
  u32 rc = dc_ata_scsi_read_identify_info(dev, &id, page);
  if (rc != 0) return rc;
  return smart_read_data(dev, page);
}

}  // namespace
}  // namespace bsp::disk

using namespace bsp;
using namespace bsp::disk;

extern "C" {

BSP_API u32 dc_vender_tdk_scsi_get_smart_info(const char *dev, dc_ata_smart_info *info) {
  if (dev == nullptr || info == nullptr) {
    dc_log_msg(kLog, "%s: param is NULL\n", __func__);
    return DC_ATA_ERR_PARAM;
  }
  // The page is read straight into the caller's record, so a failed call may have changed raw,
  // while the parsed fields are still untouched.
  u32 rc = identify_then_smart(dev, info->raw);
  if (rc != 0) return rc;
  const u8 *p = info->raw;
  one_chip(info, "TDK");
  info->erase_min_count = static_cast<u32>(le(p, 492, 4));
  info->erase_max_count = static_cast<u32>(le(p, 496, 4));
  info->erase_total_count = le(p, 500, 8);
  info->total_add_and_invalid_blocks = static_cast<u32>(le(p, 420, 4));
  info->total_logical_blocks = static_cast<u32>(le(p, 424, 4));
  info->used_logic_blocks = static_cast<u32>(le(p, 428, 4));
  return 0;
}

BSP_API u32 dc_vender_tdk_scsi_rs2_get_smart_info(const char *dev, dc_ata_smart_info *info) {
  if (dev == nullptr || info == nullptr) {
    dc_log_msg(kLog, "%s: param is NULL\n", __func__);
    return DC_ATA_ERR_PARAM;
  }
  u32 rc = identify_then_smart(dev, info->raw);
  if (rc != 0) return rc;
  const u8 *p = info->raw;
  label(info, "TDK");
  // The wear fields are packed back to back: minimum at 498-500, maximum at 501-503, chip number
  // at 504, total at 505-510. Changing one width shifts its neighbours.
  info->erase_max_chip_no = p[504];
  info->erase_max_count = static_cast<u32>(le(p, 501, 3));
  info->erase_min_count = static_cast<u32>(le(p, 498, 3));
  info->erase_total_count = le(p, 505, 6);
  const u32 per_chip = static_cast<u32>(le(p, 450, 2));
  u32 c = 0;
  for (u32 i = 0; i < DC_ATA_CHIPS_MAX; i++) {
    dc_ata_chip_info &chip = info->chips[i];
    // Two tables of 2-byte entries, 32 bytes apart and followed by the per-chip size at 450, so
    // each has room for 16 chips; a higher index would read into the next field.
    chip.sys_inv = static_cast<u32>(le(p, 386 + 2 * i, 2));
    chip.erased = static_cast<u32>(le(p, 418 + 2 * i, 2));
    chip.blocks = 0;
    // A chip counts as present when either of its figures is non-zero; an absent one keeps blocks
    // at 0.
    if (chip.sys_inv != 0 || chip.erased != 0) {
      chip.blocks = per_chip;
      c++;
    }
  }
  info->chips_num = c;
  info->total_logical_blocks = c * per_chip;
  u32 inv = 0, used = 0;
  // Walks the first c entries, which relies on present chips filling the table from index 0. With
  // 1000 blocks per chip, 20 invalid and 300 erased, a chip adds 680 to used.
  for (u32 i = 0; i < c; i++) {
    inv += info->chips[i].sys_inv;
    used += per_chip - info->chips[i].sys_inv - info->chips[i].erased;
  }
  info->total_add_and_invalid_blocks = inv;
  info->used_logic_blocks = used;
  return 0;
}

BSP_API u32 dc_vender_smart_scsi_get_smart_info(const char *dev, dc_ata_smart_info *info) {
  if (dev == nullptr || info == nullptr) return DC_ATA_ERR_PARAM;
  u32 rc = smart_read_data(dev, info->raw);
  if (rc != 0) return rc;
  const u8 *p = info->raw;
  one_chip(info, "SMART");
  const u32 total = static_cast<u32>(le(p, 79, 2));
  const u32 percent = static_cast<u32>(le(p, 283, 2));
  // Both factors are 16-bit, so the product fits in 32 bits. The division rounds down: 1001 blocks
  // at 33 percent give 330 unused and 671 used.
  const u32 unused = total * percent / 100;
  info->used_logic_blocks = total - unused;
  info->vender_value = unused;
  info->erase_max_count = static_cast<u32>(le(p, 151, 2));
  info->erase_min_count = 0;
  info->erase_total_count = le(p, 103, 5);
  return 0;
}

BSP_API u32 dc_vender_slicon_md65_get_smart_info(const char *dev, dc_ata_smart_info *info) {
  if (dev == nullptr || info == nullptr) return DC_ATA_ERR_PARAM;
  u32 rc = smart_read_data(dev, info->raw);
  if (rc != 0) return rc;
  const u8 *p = info->raw;
  // The label is fixed, so every model registered with this parser reports the same controller
  // text.
  one_chip(info, "MD651GE8JCE3S");
  info->erase_total_count = le(p, 139, 2);
  info->used_logic_blocks = 0;
  info->vender_value = static_cast<u32>(le(p, 103, 2));
  info->erase_max_count = static_cast<u32>(le(p, 151, 2));
  info->erase_min_count = static_cast<u32>(le(p, 163, 2));
  info->total_add_and_invalid_blocks = static_cast<u32>(le(p, 127, 2));
  return 0;
}

BSP_API u32 dc_vender_swissbit_scsi_get_smart_info(const char *dev, dc_ata_smart_info *info) {
  if (dev == nullptr || info == nullptr) return DC_ATA_ERR_PARAM;
  DcBuf raw = dc_buf(512);
  if (!raw) {
    dc_log_msg(kLog, "raw_buff malloc fail\r\n");
    return DC_ATA_ERR_NOMEM;
  }
  dc_ata_identify id;
  // IDENTIFY goes to a separate buffer, so its failure leaves info->raw as it was.
  u32 rc = dc_ata_scsi_read_identify_info(dev, &id, raw.get());
  if (rc != 0) return rc;
  rc = smart_read_data(dev, info->raw);
  if (rc != 0) return rc;
  const u8 *p = info->raw;
  one_chip(info, "SWISSBIT");
  info->erase_max_count = static_cast<u32>(le(p, 86, 4));
  info->erase_min_count = static_cast<u32>(le(p, 94, 4));
  info->erase_total_count = le(p, 78, 4);
  info->total_add_and_invalid_blocks = static_cast<u32>(le(p, 70, 4));
  info->vender_value = static_cast<u32>(le(p, 62, 4));
  return 0;
}

BSP_API u32 dc_vender_tdk_scsi_get_smart_status(const char *dev) {
  if (dev == nullptr) return DC_ATA_ERR_PARAM;
  // SMART RETURN STATUS is a non-data command; the verdict is in LBA mid
  // and high of the answer, so an answer without registers gives none.
  dc_ata_regs r = {0xDA, 1, 0, 0x4F, 0xC2, 0xA0, 0xB0};
  bool have = false;
  u32 rc = non_data(dev, &r, kSmartTimeoutMs, &have);
  if (rc != 0) return rc;
  // r carries the request in and the answer out, and the request already holds 0x4F/0xC2, the
  // passing pair. Without this check an answer lacking registers could be taken for a healthy
  // drive.
  if (!have) {
    dc_log_msg(kLog, "%s: SMART status answer carries no registers\n", dev);
    return DC_ATA_PT_ERR_FAILED;
  }
  // The drive returns the pair unchanged while no threshold is exceeded; any other pair counts as
  // exceeded.
  if (r.lba_mid == 0x4F && r.lba_high == 0xC2) return 0;
  dc_log_msg(kLog, "%s: SMART threshold exceeded (lba mid 0x%02X high 0x%02X)\n", dev, r.lba_mid, r.lba_high);
  // The registry returns this same code when no entry matches, so the log line above is what tells
  // a failing drive apart.
  return DC_ATA_ERR_NOT_SUPPORT;
}

}  // extern "C"
