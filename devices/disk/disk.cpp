// Disk identity and SMART: IDENTIFY DEVICE decoded into the identity
// record, the SMART switch and its state, the model lookup and the generic
// SMART functions that dispatch to the drive model's vendor functions.
#include <bsp/log.h>
#include <bsp/mml.h>
#include <string.h>

#include "devices/disk/ata_pt.h"
#include "devices/disk/disk_internal.h"
#include "runtime/securec/securec.h"

namespace bsp::disk {
namespace {

// Reads a drive's 512-byte identify page through the ATA pass-through, decodes it into a record,
// and uses the model number to pick the registry entry whose functions parse SMART data and judge
// health. Nothing is cached here: every lookup sends a new IDENTIFY, so one SMART information
// request costs an IDENTIFY for the model, another for the SMART state, an enable command if
// needed, and then the parser's own commands. The lookup and the state query turn a failed
// IDENTIFY into DC_ATA_ERR_NOT_SUPPORT, while the direct identify call passes the transport's code
// on. The print functions work on filled records and send nothing.
constexpr u32 kIdentifyTimeoutMs = 100;
constexpr u32 kSmartTimeoutMs = 50000;
constexpr u8 kCmdIdentify = 0xEC, kCmdSmart = 0xB0;
constexpr u8 kSmartEnable = 0xD8, kSmartDisable = 0xD9, kSmartReadData = 0xD0;

// An ATA string of n characters from the page at word first: the bytes of
// each pair swapped (an odd last byte stays), trailing spaces cut.
void ata_string(const u8 *raw, unsigned first, unsigned n, char *out) {
  const u8 *src = raw + 2 * first;
  // The bound leaves an unpaired last character to the line after the loop. With n = 20 the loop
  // covers pairs 0-1 to 18-19 and nothing is left over.
  for (unsigned i = 0; i + 1 < n; i += 2) {
    out[i] = static_cast<char>(src[i + 1]);
    out[i + 1] = static_cast<char>(src[i]);
  }
  if (n % 2 == 1) out[n - 1] = static_cast<char>(src[n - 1]);
  // The terminator goes to index n, so out must have room for n + 1 characters.
  out[n] = '\0';
  // Cutting from the end keeps spaces inside a model number, and a field of nothing but spaces
  // becomes an empty string.
  for (unsigned i = n; i > 0 && out[i - 1] == ' '; i--) out[i - 1] = '\0';
}

}  // namespace

u64 le(const u8 *p, unsigned off, unsigned n) {
  u64 v = 0;
  // Starting at the highest byte lets each shift push it further up: the bytes 34 12 give 0x12
  // first, then 0x1234. With n = 0 the result is 0.
  for (unsigned i = n; i > 0; i--) v = (v << 8) | p[off + i - 1];
  return v;
}

void decode_identify(const u8 *raw, dc_ata_identify *id) {
  // Clearing first means that whatever the assignments below leave alone reads as zero, even when
  // the caller passes a record used before.
  memset_s(id, sizeof *id, 0, sizeof *id);
  id->cylinders = word(raw, 1);
  id->heads = word(raw, 3);
  id->sectors_per_track = word(raw, 6);
  // Two characters fit in a word, so the three strings take words 10-19, 23-26 and 27-46.
  ata_string(raw, 10, 20, id->serial_no);
  ata_string(raw, 23, 8, id->firmware_ver);
  ata_string(raw, 27, 40, id->model_no);
  id->sector_num_per_rwm = static_cast<u8>(word(raw, 47) & 0xFF);
  // The two flags are only recorded here. The fields they vouch for are filled in either way, so a
  // reader has to test the flag itself, as the print function does for the cycle times.
  id->current_valid = word(raw, 53) & 1;
  id->cycle_time_valid = (word(raw, 53) >> 1) & 1;
  id->current_cylinders = word(raw, 54);
  id->current_heads = word(raw, 55);
  id->current_sectors_per_track = word(raw, 56);
  // Word 57 is the low half: word 57 = 0 with word 58 = 1 gives 65536. Each half is widened to u32
  // before the shift so that a high half of 0x8000 or more is not shifted into a signed int's top
  // bit.
  id->current_total_sectors = static_cast<u32>(word(raw, 57)) | static_cast<u32>(word(raw, 58)) << 16;
  id->multiple_sector_valid = (word(raw, 59) >> 8) & 1;
  id->setting_sector_num_per_rwm = static_cast<u8>(word(raw, 59) & 0xFF);
  id->user_addrable_sectors = static_cast<u32>(word(raw, 61)) << 16 | word(raw, 60);
  id->multi_dma_support = static_cast<u8>(word(raw, 63) & 0xFF);
  id->multi_dma_active = static_cast<u8>(word(raw, 63) >> 8);
  id->advanced_pio_support = word(raw, 64);
  id->multi_dma_cycle_time_min = word(raw, 65);
  id->multi_dma_cycle_time_suggest = word(raw, 66);
  id->pio_cycle_time_min = word(raw, 67);
  id->pio_cycle_time_min_with_fc = word(raw, 68);
  id->major_ver = word(raw, 80);
  id->minor_ver = word(raw, 81);
  id->command_support = word(raw, 82);
  // The highest word read, at bytes 256 and 257, so raw has to reach at least that far.
  id->security_status = word(raw, 128);
}

// Joins the two ways a lookup can come up empty. A drive that answers but matches no entry has rc
// 0, which is logged as such and then turned into an error. *v is written only on success, so
// callers must test the return code before using it.
u32 vender_of(const char *dev, const Vender **v) {
  u8 idx = DC_ATA_VENDER_NONE;
  u32 rc = dc_ata_scsi_get_vender(dev, &idx);
  if (rc != 0 || idx == DC_ATA_VENDER_NONE) {
    dc_log_msg(kLog, "rc %d dc_ata_scsi_get_vender fail\n", static_cast<int>(rc));
    return rc != 0 ? rc : DC_ATA_ERR_NOT_SUPPORT;
  }
  *v = &vender(idx);
  return 0;
}

u32 smart_read_data(const char *dev, u8 *page) {
  // The fields run features, sector count, LBA low, mid, high, device, command. The values 0x4F
  // and 0xC2 in LBA mid and high are the key every ATA SMART command must carry, or the drive
  // aborts it.
  dc_ata_regs r = {kSmartReadData, 0x6B, 0x94, 0x4F, 0xC2, 0xA0, kCmdSmart};
  return dc_ata_scsi_pio_data_in(dev, &r, page, 512, kSmartTimeoutMs);
}

}  // namespace bsp::disk

using namespace bsp;
using namespace bsp::disk;

extern "C" {

// A caller that needs words the record does not hold passes its own 512-byte raw buffer and finds
// the page there afterwards. With a null raw the page exists only during the call.
BSP_API u32 dc_ata_scsi_read_identify_info(const char *dev, dc_ata_identify *id, void *raw) {
  if (dev == nullptr || id == nullptr) {
    dc_log_msg(kLog, "%s: param is NULL\n", __func__);
    return DC_ATA_ERR_PARAM;
  }
  // Declared outside the branch because page points into it until decoding is done.
  DcBuf own;
  u8 *page = static_cast<u8 *>(raw);
  if (page == nullptr) {
    own = dc_buf(512);
    if (!own) {
      dc_log_msg(kLog, "buff malloc fail\r\n");
      return DC_ATA_ERR_NOMEM;
    }
    page = own.get();
  }
  dc_ata_regs r = {0, 1, 0, 0, 0, 0, kCmdIdentify};
  u32 rc = dc_ata_scsi_pio_data_in(dev, &r, page, 512, kIdentifyTimeoutMs);
  // The record is decoded only after a good transfer, so on failure the caller's id keeps its
  // earlier contents.
  if (rc != 0) return rc;
  decode_identify(page, id);
  return 0;
}

BSP_API u32 dc_ata_printf_identify_info(const dc_ata_identify *id) {
  if (id == nullptr) return DC_ATA_ERR_PARAM;
  dc_mml_scmd_printf("                    cylinders : %u = 0x%x\n", id->cylinders, id->cylinders);
  dc_mml_scmd_printf("                        heads : %u\n", id->heads);
  dc_mml_scmd_printf("            sectors_per_track : %u\n", id->sectors_per_track);
  dc_mml_scmd_printf("                    serial_no : %s\n", id->serial_no);
  dc_mml_scmd_printf("                 firmware_ver : %s\n", id->firmware_ver);
  dc_mml_scmd_printf("                     model_no : %s\n", id->model_no);
  dc_mml_scmd_printf("           sector_num_per_rwm : %u\n", id->sector_num_per_rwm);
  dc_mml_scmd_printf("                current_valid : %u\n", id->current_valid);
  dc_mml_scmd_printf("             cycle_time_valid : %u\n", id->cycle_time_valid);
  dc_mml_scmd_printf("            current_cylinders : %u = 0x%x\n", id->current_cylinders, id->current_cylinders);
  dc_mml_scmd_printf("                current_heads : %u\n", id->current_heads);
  dc_mml_scmd_printf("    current_sectors_per_track : %u\n", id->current_sectors_per_track);
  dc_mml_scmd_printf("        current_total_sectors : %u = 0x%x\n", id->current_total_sectors,
                     id->current_total_sectors);
  dc_mml_scmd_printf("        multiple_sector_valid : %u\n", id->multiple_sector_valid);
  dc_mml_scmd_printf("   setting_sector_num_per_rwm : %u\n", id->setting_sector_num_per_rwm);
  dc_mml_scmd_printf("     user_addrable_sectors : %u = 0x%x\n", id->user_addrable_sectors, id->user_addrable_sectors);
  dc_mml_scmd_printf("            multi_dma_support : 0x%x\n", id->multi_dma_support);
  dc_mml_scmd_printf("             multi_dma_active : 0x%x\n", id->multi_dma_active);
  // These five values have meaning only if the drive vouches for them, so without the flag the
  // lines are left out instead of printing doubtful numbers.
  if (id->cycle_time_valid) {
    dc_mml_scmd_printf("         advanced_pio_support : %u\n", id->advanced_pio_support);
    dc_mml_scmd_printf("     multi_dma_cycle_time_min : %u\n", id->multi_dma_cycle_time_min);
    dc_mml_scmd_printf(" multi_dma_cycle_time_suggest : %u\n", id->multi_dma_cycle_time_suggest);
    dc_mml_scmd_printf("           pio_cycle_time_min : %u\n", id->pio_cycle_time_min);
    dc_mml_scmd_printf("   pio_cycle_time_min_with_fc : %u\n", id->pio_cycle_time_min_with_fc);
  }
  dc_mml_scmd_printf("                    major_ver : 0x%x = %u\n", id->major_ver, id->major_ver);
  dc_mml_scmd_printf("                    minor_ver : 0x%x = %u\n", id->minor_ver, id->minor_ver);
  const u16 cs = id->command_support;
  dc_mml_scmd_printf("        command_support_smart : %u\n", (cs & DC_ATA_CMD_SUPPORT_SMART) ? 1u : 0u);
  dc_mml_scmd_printf("     command_support_security : %u\n", (cs & DC_ATA_CMD_SUPPORT_SECURITY) ? 1u : 0u);
  dc_mml_scmd_printf("       command_support_remove : %u\n", (cs & DC_ATA_CMD_SUPPORT_REMOVE) ? 1u : 0u);
  dc_mml_scmd_printf("command_support_power_manange : %u\n", (cs & DC_ATA_CMD_SUPPORT_POWER_MANAGE) ? 1u : 0u);
  dc_mml_scmd_printf("              security_status : 0x%x\n", id->security_status);
  return 0;
}

// *enabled is written only on success. Callers that go on after an error, as
// dc_ata_scsi_get_smart_info does, must set it beforehand.
BSP_API u32 dc_ata_is_smart_enabled(const char *dev, u8 *enabled) {
  if (dev == nullptr || enabled == nullptr) {
    dc_log_msg(kLog, "%s: param is NULL\n", __func__);
    return DC_ATA_ERR_PARAM;
  }
  // The raw page is needed because words 85 and 87 are not copied into the identity record.
  DcBuf raw = dc_buf(512);
  if (!raw) {
    dc_log_msg(kLog, "raw_buff malloc fail\r\n");
    return DC_ATA_ERR_NOMEM;
  }
  dc_ata_identify id;
  if (dc_ata_scsi_read_identify_info(dev, &id, raw.get()) != 0) return DC_ATA_ERR_NOT_SUPPORT;
  // Word 87 holds valid command-set words when its bits 15-14 read 01.
  if ((word(raw.get(), 87) >> 14) != 1) return DC_ATA_ERR_NOT_SUPPORT;
  *enabled = word(raw.get(), 85) & 1;
  return 0;
}

BSP_API u32 dc_ata_enable_smart(const char *dev, u8 enable) {
  if (dev == nullptr) return DC_ATA_ERR_PARAM;
  // A non-data command: sent as PIO data-in, the SAT layer would wait for a
  // data block that never comes (and AHCI returns stale registers).
  dc_ata_regs r = {enable ? kSmartEnable : kSmartDisable, 0x6B, 0x94, 0x4F, 0xC2, 0xA0, kCmdSmart};
  return non_data(dev, &r, kSmartTimeoutMs, nullptr);
}

// An unknown model is not an error here: the call returns 0 with *index at DC_ATA_VENDER_NONE, so
// callers have to check both. The index is set to that value before any command goes out, which
// covers the failure paths too.
BSP_API u32 dc_ata_scsi_get_vender(const char *dev, u8 *index) {
  if (dev == nullptr || index == nullptr) return DC_ATA_ERR_PARAM;
  *index = DC_ATA_VENDER_NONE;
  DcBuf raw = dc_buf(512);
  if (!raw) {
    dc_log_msg(kLog, "raw_buff malloc fail\r\n");
    return DC_ATA_ERR_NOMEM;
  }
  dc_ata_identify id;
  if (dc_ata_scsi_read_identify_info(dev, &id, raw.get()) != 0) return DC_ATA_ERR_NOT_SUPPORT;
  *index = match_model(id.model_no);
  return 0;
}

BSP_API u32 dc_ata_scsi_get_smart_info(const char *dev, dc_ata_smart_info *info) {
  if (dev == nullptr || info == nullptr) return DC_ATA_ERR_PARAM;
  u8 idx = DC_ATA_VENDER_NONE;
  u32 rc = dc_ata_scsi_get_vender(dev, &idx);
  if (rc != 0) return rc;
  if (idx == DC_ATA_VENDER_NONE) {
    dc_log_msg(kLog, "venderid is out of white list, terminate parsing\n");
    return DC_ATA_ERR_NOT_SUPPORT;
  }
  u8 enabled = 0;
  rc = dc_ata_is_smart_enabled(dev, &enabled);
  // A failed state query is treated like SMART being off. Enabling is only an attempt: if it
  // fails, that is logged and the parser runs all the same, so the caller gets the parser's own
  // result.
  if (rc != 0 || enabled == 0) {
    dc_log_msg(kLog, "rc %d isenable %d\n", static_cast<int>(rc), enabled);
    if (dc_ata_enable_smart(dev, 1) != 0) dc_log_msg(kLog, "%s enable smart failed\n", dev);
  }
  // Cleared just before parsing so that figures a vendor does not supply read as zero. The earlier
  // returns leave info untouched.
  memset_s(info, sizeof *info, 0, sizeof *info);
  const Vender &v = vender(idx);
  if (v.parser == nullptr) return DC_ATA_ERR_NOT_SUPPORT;
  return v.parser(dev, info);
}

BSP_API u32 dc_ata_printf_smart_info(const dc_ata_smart_info *info) {
  if (info == nullptr) return DC_ATA_ERR_PARAM;
  static const char kSeparator[] = "----------------------------------------\n";
  dc_mml_scmd_printf("                   controler : %s\n", info->controler);
  dc_mml_scmd_printf("%s", kSeparator);
  dc_mml_scmd_printf("           erase_max_chip_no : %u\n", info->erase_max_chip_no);
  dc_mml_scmd_printf("             erase_max_count : %u\n", info->erase_max_count);
  dc_mml_scmd_printf("             erase_min_count : %u\n", info->erase_min_count);
  dc_mml_scmd_printf("           erase_total_count : %llu\n", static_cast<unsigned long long>(info->erase_total_count));
  dc_mml_scmd_printf("%s", kSeparator);
  dc_mml_scmd_printf("total_add_and_invalid_blocks : %u\n", info->total_add_and_invalid_blocks);
  dc_mml_scmd_printf("        total_logical_blocks : %u\n", info->total_logical_blocks);
  dc_mml_scmd_printf("           used_logic_blocks : %u\n", info->used_logic_blocks);
  dc_mml_scmd_printf("%s", kSeparator);
  dc_mml_scmd_printf("chips_num : %u\n", info->chips_num);
  dc_mml_scmd_printf("---------------------------\n");
  // The count is checked after the summary is printed, so an oversized one still shows up in the
  // output. Returning 1 here keeps the loop below inside the chips array.
  if (info->chips_num > DC_ATA_CHIPS_MAX) return 1;
  for (u32 i = 0; i < info->chips_num; i++)
    dc_mml_scmd_printf("chip:%2u  sys.inv:%6u   erased:%6u     blocks:%6u\n", i, info->chips[i].sys_inv,
                       info->chips[i].erased, info->chips[i].blocks);
  return 0;
}

BSP_API u32 dc_ata_scsi_get_smart_status(const char *dev) {
  if (dev == nullptr) return DC_ATA_ERR_PARAM;
  const Vender *v = nullptr;
  if (u32 rc = vender_of(dev, &v); rc != 0) return rc;
  // A model can be registered with a parser and no status function, so being recognised does not
  // mean a verdict can be given.
  if (v->status == nullptr) {
    dc_log_msg(kLog, "DC_ERR_NOT_SUPPORT \n");
    return DC_ATA_ERR_NOT_SUPPORT;
  }
  return v->status(dev);
}

}  // extern "C"
