// Shared pieces of the disk family: IDENTIFY decoding, the SMART page read,
// the registry of drive models.
#pragma once

#include <bsp/disk.h>

namespace bsp::disk {

// Word n of a 512-byte IDENTIFY page (little-endian).
inline u16 word(const u8 *raw, unsigned n) { return static_cast<u16>(raw[2 * n] | (raw[2 * n + 1] << 8)); }
// Little-endian value of n bytes (n <= 8) at off.
u64 le(const u8 *p, unsigned off, unsigned n);

// Fills id from a 512-byte IDENTIFY page.
void decode_identify(const u8 *raw, dc_ata_identify *id);

// SMART READ DATA into a 512-byte page.
u32 smart_read_data(const char *dev, u8 *page);

// One entry of the registry of drive models.
struct Vender {
  char name[32];
  dc_ata_smart_parse_fn parser;
  dc_ata_smart_status_fn status;
  dc_ata_mcode_download_fn download;
};
static_assert(sizeof(void *) != 8 || sizeof(Vender) == 56, "a registry entry is 56 bytes");

// The registry entry that recognises the drive at dev. Logs "rc %d
// dc_ata_scsi_get_vender fail" and returns the lookup's failure, or
// DC_ATA_ERR_NOT_SUPPORT for a drive no entry recognises.
struct Vender;
u32 vender_of(const char *dev, const Vender **v);
// Entry idx (0..DC_ATA_VENDER_MAX-1).
const Vender &vender(unsigned idx);
// The registry entry that recognises model (the longest entry name with a
// SMART parser that begins the model number), or DC_ATA_VENDER_NONE.
u8 match_model(const char *model);
// Empties the registry and fills it with the built-in drive models (the
// load-time constructor; tests call it again to start over). Returns 0 when
// every registration succeeded.
u32 fill_registry();

}  // namespace bsp::disk
