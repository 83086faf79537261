// ATA PASS-THROUGH (16) over SG_IO. Every command opens the node, sends one
// request and closes it again. The answer is judged in layers: the request
// itself (ioctl result, host and driver status), the SCSI status and sense
// key, then the drive's own status and error registers, which come back in
// the sense data when the command block asks for them (CK_COND) and with
// every error. The kernel answers CHECK CONDITION for a CK_COND command even
// when it succeeded; a clean ATA status there is a success.
#include "devices/disk/ata_pt.h"

#include <bsp/log.h>
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <string.h>

#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::disk {
namespace {

constexpr u8 kAtaPassThrough16 = 0x85;
// Byte 2 of the command block: CK_COND (answer registers wanted), T_DIR
// (transfer from the device), BYT_BLOK (length in blocks), T_LENGTH = 2
// (length in the sector count field). PIO data-in leaves CK_COND clear: on
// AHCI its answer registers come from the PIO Setup FIS, whose status
// still shows DRQ, and the translation layer then reports the transfer as
// aborted. An error still comes back with sense data and the registers.
constexpr u8 kCkCond = 0x20, kTDirIn = 0x08, kBytBlok = 0x04, kTLenCount = 0x02;
constexpr size_t kSenseLen = 32;
constexpr u8 kStatusGood = 0x00, kStatusCheckCondition = 0x02;
constexpr u8 kKeyNoSense = 0x00, kKeyRecovered = 0x01;
// The driver status says "sense data follows" in bit 3; the low bits name a
// failure of the driver (busy, error, timeout, ...).
constexpr u16 kDriverFailMask = 0x07;

void fill_ff(dc_ata_regs *regs) { memset_s(regs, sizeof *regs, 0xFF, sizeof *regs); }

}  // namespace

void build_cdb(Dir dir, const dc_ata_regs &regs, u8 cdb[16]) {
  memset_s(cdb, 16, 0, 16);
  cdb[0] = kAtaPassThrough16;
  switch (dir) {
    case Dir::In:
      cdb[1] = kProtoPioIn << 1;
      cdb[2] = kTDirIn | kBytBlok | kTLenCount;
      break;
    case Dir::Out:
      cdb[1] = kProtoPioOut << 1;
      cdb[2] = kCkCond | kBytBlok | kTLenCount;
      break;
    case Dir::None:
      cdb[1] = kProtoNonData << 1;
      cdb[2] = kCkCond;
      break;
  }
  cdb[4] = regs.features;
  cdb[6] = regs.count;
  cdb[8] = regs.lba_low;
  cdb[10] = regs.lba_mid;
  cdb[12] = regs.lba_high;
  cdb[13] = regs.device;
  cdb[14] = regs.command;
}

SenseAnswer parse_sense(const u8 *sb, size_t len) {
  SenseAnswer a;
  if (sb == nullptr || len < 8) return a;
  u8 code = sb[0] & 0x7F;
  if (code == 0x72 || code == 0x73) {
    a.valid = true;
    a.key = sb[1] & 0x0F;
    a.asc = sb[2];
    a.ascq = sb[3];
    size_t end = 8 + static_cast<size_t>(sb[7]);
    if (end > len) end = len;
    // Walk the descriptors for the ATA Status Return descriptor (type 9).
    for (size_t off = 8; off + 2 <= end;) {
      const u8 *d = sb + off;
      size_t dlen = 2 + static_cast<size_t>(d[1]);
      if (d[0] == 0x09 && d[1] >= 0x0C && off + 14 <= end) {
        a.have_regs = true;
        a.regs = {d[3], d[5], d[7], d[9], d[11], d[12], d[13]};
        break;
      }
      off += dlen;
    }
  } else if (code == 0x70 || code == 0x71) {
    if (len < 14) return a;
    a.valid = true;
    a.key = sb[2] & 0x0F;
    a.asc = sb[12];
    a.ascq = sb[13];
    // The registers stand in the information and command-specific
    // information fields: on success with "ATA pass through information
    // available", and whenever the translation layer reports an ATA error
    // (the sense key and code then describe that error).
    const bool info = a.asc == 0x00 && a.ascq == 0x1D;
    const bool error = a.key != kKeyNoSense && a.key != kKeyRecovered;
    if ((info || error) && sb[7] >= 6) {
      a.have_regs = true;
      if (sb[4] == 0 && sb[9] != 0) {
        // Older kernels write error, status, device and count from byte 8
        // on and LBA low at byte 17; LBA mid and high are lost. A status of
        // 0 where the layout puts it marks that form: a drive's status is
        // never 0.
        a.regs = {sb[8], sb[11], len > 17 ? sb[17] : u8{0xFF}, 0xFF, 0xFF, sb[10], sb[9]};
      } else {
        a.regs = {sb[3], sb[6], sb[9], sb[10], sb[11], sb[5], sb[4]};
      }
    }
  }
  return a;
}

u32 judge(const Reply &r, dc_ata_regs *regs, bool *have_regs) {
  bool have = false;
  u32 rc = 0;
  SenseAnswer s;
  if (r.host_status != 0 || (r.driver_status & kDriverFailMask) != 0) {
    rc = DC_ATA_PT_ERR_FAILED;
  } else if (r.status != kStatusGood && r.status != kStatusCheckCondition) {
    rc = DC_ATA_PT_ERR_FAILED;
  } else {
    s = parse_sense(r.sense, r.sense_len);
    if (r.status == kStatusCheckCondition && !s.valid) rc = DC_ATA_PT_ERR_FAILED;
    if (s.valid && s.key != kKeyNoSense && s.key != kKeyRecovered) rc = DC_ATA_PT_ERR_FAILED;
    if (s.have_regs) {
      have = true;
      if ((s.regs.command & (DC_ATA_STATUS_ERR | DC_ATA_STATUS_DF | DC_ATA_STATUS_BSY)) != 0)
        rc = DC_ATA_PT_ERR_FAILED;
    }
    // A transfer that moved fewer bytes than asked for is incomplete.
    if (r.resid != 0) rc = DC_ATA_PT_ERR_FAILED;
  }
  if (have) {
    *regs = s.regs;
  } else {
    fill_ff(regs);
  }
  if (have_regs != nullptr) *have_regs = have;
  return rc;
}

PathRc resolve(const char *dev, char *out, size_t out_len) {
  if (strnlen_s(dev, DC_ATA_PATH_MAX + 1) > DC_ATA_PATH_MAX) return PathRc::TooLong;
  if (port::realpath(dev, out, out_len) != 0) return PathRc::Unresolvable;
  return PathRc::Ok;
}

long send(const char *resolved, Dir dir, dc_ata_regs *regs, void *buf, u32 len, u32 timeout_ms,
          bool *have_regs) {
  // Data-out writes to the drive, so its node is opened for writing.
  int flags = (dir == Dir::Out ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  port::Fd fd(port::open(resolved, flags));
  if (have_regs != nullptr) *have_regs = false;
  if (!fd.ok()) return -1;
  u8 cdb[16];
  build_cdb(dir, *regs, cdb);
  u8 sense[kSenseLen] = {};
  sg_io_hdr_t h;
  memset_s(&h, sizeof h, 0, sizeof h);
  h.interface_id = 'S';
  h.dxfer_direction = dir == Dir::In ? SG_DXFER_FROM_DEV : dir == Dir::Out ? SG_DXFER_TO_DEV : SG_DXFER_NONE;
  h.cmd_len = sizeof cdb;
  h.mx_sb_len = sizeof sense;
  h.dxfer_len = dir == Dir::None ? 0 : len;
  h.dxferp = dir == Dir::None ? nullptr : buf;
  h.cmdp = cdb;
  h.sbp = sense;
  h.timeout = timeout_ms;
  if (port::ioctl(fd.get(), static_cast<uint32_t>(SG_IO), &h) != 0) {
    int err = errno;
    dc_log_msg(kLog, "SG_IO on %s failed, errno<%d>\n", resolved, err);
    fill_ff(regs);
    return DC_ATA_PT_ERR_FAILED;
  }
  Reply r;
  r.status = h.status;
  r.host_status = h.host_status;
  r.driver_status = h.driver_status;
  r.resid = h.resid;
  r.sense = sense;
  r.sense_len = h.sb_len_wr > sizeof sense ? sizeof sense : h.sb_len_wr;
  u32 rc = judge(r, regs, have_regs);
  if (rc != 0) {
    // The sense bytes as hex, for the log line.
    char hex[2 * kSenseLen + 1] = {};
    for (size_t i = 0; i < r.sense_len; i++) snprintf_s(hex + 2 * i, sizeof hex - 2 * i, 2, "%02x", sense[i]);
    dc_log_msg(kLog, "ATA command 0x%02X on %s failed: scsi status 0x%02X host 0x%X driver 0x%X resid %d, ata status 0x%02X error 0x%02X, sense %s\n",
               cdb[14], resolved, h.status, h.host_status, h.driver_status, h.resid, regs->command,
               regs->features, hex);
  }
  return rc;
}

namespace {

u32 in_or_none(const char *dev, Dir dir, dc_ata_regs *regs, void *buf, i32 len, u32 timeout_ms, bool *have_regs) {
  if (have_regs != nullptr) *have_regs = false;
  if (dev == nullptr || regs == nullptr) return DC_ATA_ERR_PARAM;
  if (dir == Dir::In && (buf == nullptr || len <= 0)) return DC_ATA_ERR_PARAM;
  char real[DC_ATA_PATH_MAX + 1];
  if (resolve(dev, real, sizeof real) != PathRc::Ok) return DC_ATA_ERR_DEV;
  if (dir == Dir::In) memset_s(buf, static_cast<size_t>(len), 0, static_cast<size_t>(len));
  long rc = send(real, dir, regs, buf, dir == Dir::In ? static_cast<u32>(len) : 0, timeout_ms, have_regs);
  if (rc < 0) return DC_ATA_ERR_DEV;
  return static_cast<u32>(rc);
}

}  // namespace

u32 non_data(const char *dev, dc_ata_regs *regs, u32 timeout_ms, bool *have_regs) {
  return in_or_none(dev, Dir::None, regs, nullptr, 0, timeout_ms, have_regs);
}

u32 data_in(const char *dev, dc_ata_regs *regs, void *buf, i32 len, u32 timeout_ms, bool *have_regs) {
  return in_or_none(dev, Dir::In, regs, buf, len, timeout_ms, have_regs);
}

}  // namespace bsp::disk

using namespace bsp;
using namespace bsp::disk;

extern "C" {

BSP_API u32 dc_ata_scsi_pio_data_in(const char *dev, dc_ata_regs *regs, void *buf, i32 len, u32 timeout_ms) {
  return data_in(dev, regs, buf, len, timeout_ms, nullptr);
}

BSP_API u32 dc_ata_pio_data_out(const char *dev, dc_ata_regs *regs, const void *buf, u32 len, u32 timeout_ms) {
  if (dev == nullptr || regs == nullptr || buf == nullptr || len == 0) return DC_ATA_PT_ERR_ARG;
  char real[DC_ATA_PATH_MAX + 1];
  if (resolve(dev, real, sizeof real) != PathRc::Ok) return DC_ATA_PT_ERR_PATH;
  // The request header takes a non-const pointer; the data is only read.
  long rc = send(real, Dir::Out, regs, const_cast<void *>(buf), len, timeout_ms, nullptr);
  if (rc < 0) return DC_ATA_PT_ERR_ARG;
  return static_cast<u32>(rc);
}

}  // extern "C"
