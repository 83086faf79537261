// ATA PASS-THROUGH (16) over the SCSI generic request (SG_IO): the command
// block, the request, and the judgement of the answer. Internal to the disk
// family.
#pragma once

#include <bsp/disk.h>
#include <bsp/error.h>
#include <bsp/os.h>
#include <stddef.h>

#include <memory>

namespace bsp::disk {

enum class Dir : u8 { None, In, Out };

// Protocols of the command block (byte 1, bits 4..1).
constexpr u8 kProtoNonData = 3, kProtoPioIn = 4, kProtoPioOut = 5;

// Builds the 16-byte command block of one ATA command.
void build_cdb(Dir dir, const dc_ata_regs &regs, u8 cdb[16]);

// What the sense data says about the command.
struct SenseAnswer {
  bool valid = false;      // a sense record of a known format
  u8 key = 0;              // sense key
  u8 asc = 0, ascq = 0;
  bool have_regs = false;  // the ATA registers came back
  dc_ata_regs regs{};      // features = error, command = status
};
// Reads the sense record (descriptor format with its ATA Status Return
// descriptor, or fixed format with the pass-through information).
SenseAnswer parse_sense(const u8 *sb, size_t len);

// The request's status words as the kernel returns them.
struct Reply {
  u8 status = 0;          // SCSI status
  u16 host_status = 0;
  u16 driver_status = 0;
  int resid = 0;
  const u8 *sense = nullptr;
  size_t sense_len = 0;
};
// Judges a finished request: 0 when the drive completed the command, else
// DC_ATA_PT_ERR_FAILED. regs receives the returned registers when the
// answer carries them (have_regs), else 0xFF in every register.
u32 judge(const Reply &r, dc_ata_regs *regs, bool *have_regs);

// How a path resolves.
enum class PathRc { Ok, TooLong, Unresolvable };
PathRc resolve(const char *dev, char *out, size_t out_len);

// One command on the resolved node: opens, sends, closes. Returns 0,
// DC_ATA_PT_ERR_FAILED (request failed, drive refused) or -1 when the node
// does not open. have_regs may be nullptr.
long send(const char *resolved, Dir dir, dc_ata_regs *regs, void *buf, u32 len, u32 timeout_ms,
          bool *have_regs);

// A non-data command (SMART ENABLE, DISABLE, RETURN STATUS) with the codes
// of the data-in routine.
u32 non_data(const char *dev, dc_ata_regs *regs, u32 timeout_ms, bool *have_regs);
// A data-in command whose answer registers matter to the caller.
u32 data_in(const char *dev, dc_ata_regs *regs, void *buf, i32 len, u32 timeout_ms, bool *have_regs);

// A buffer from dc_malloc, released with dc_free.
struct DcFree {
  void operator()(void *p) const { dc_free(p); }
};
using DcBuf = std::unique_ptr<u8, DcFree>;
inline DcBuf dc_buf(u32 n) { return DcBuf(static_cast<u8 *>(dc_malloc(n, DC_MID_RUNTIME))); }

constexpr u32 kLog = DC_ATA_LOG;

}  // namespace bsp::disk
