// Drive firmware (microcode) download with DOWNLOAD MICROCODE: a whole
// image in one command, or in slices with their buffer offsets. The image
// is padded with 0xFF up to whole 512-byte blocks.
#include <bsp/log.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "devices/disk/ata_pt.h"
#include "devices/disk/disk_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::disk {
namespace {

constexpr u8 kCmdDownload = 0x92;
constexpr u8 kModeSaveWhole = 0x07, kModeSaveOffsets = 0x03;
constexpr u32 kBlock = 512;
constexpr u32 kSlice = 16384;
// A drive may spend tens of seconds writing and activating new firmware,
// the last slice above all.
constexpr u32 kDownloadTimeoutMs = 120000;
constexpr u32 kMaxImage = DC_ATA_MCODE_MAX_BLOCKS * kBlock;

u32 rounded(u32 len) { return (len + kBlock - 1) / kBlock * kBlock; }

void report(u32 rc, const dc_ata_regs &r) {
  if (rc != 0) {
    dc_log_msg(kLog, "download error, register status=%02X error=%02X\n", r.command, r.features);
  } else {
    dc_log_msg(kLog, "download success, register : er=%02x sc=%02x sn=%02x cl=%02x ch=%02x dh=%02x st=%02x]\n",
               r.features, r.count, r.lba_low, r.lba_mid, r.lba_high, r.device, r.command);
  }
}

// The whole padded image (size bytes, a multiple of 512) in one command.
u32 send_whole(const char *dev, const u8 *buf, u32 size) {
  const u32 n = size / kBlock;
  dc_ata_regs r = {kModeSaveWhole, static_cast<u8>(n & 0xFF), static_cast<u8>(n >> 8), 0, 0, 0, kCmdDownload};
  u32 rc = dc_ata_pio_data_out(dev, &r, buf, size, kDownloadTimeoutMs);
  report(rc, r);
  return rc;
}

// Copies the image into a padded buffer; 0 or the code to return.
u32 padded_copy(const u8 *image, u32 len, DcBuf *out, u32 *size) {
  *size = rounded(len);
  *out = dc_buf(*size);
  if (!*out) return DC_ERR_NO_MEMORY;
  if (memset_s(out->get(), *size, 0xFF, *size) != 0) {
    dc_log_msg(kLog, "memset_s failed\n");
    return DC_ATA_ERR_PARAM;
  }
  if (memcpy_s(out->get(), *size, image, len) != 0) {
    dc_log_msg(kLog, "memcpy_s failed\n");
    return DC_ATA_ERR_PARAM;
  }
  return 0;
}

// An image of 0 bytes, or of more blocks than the 16-bit block count of
// the command can say, is refused rather than sent cut.
bool image_size_ok(const char *dev, u32 len) {
  if (len != 0 && len <= kMaxImage) return true;
  dc_log_msg(kLog, "%s: microcode image of %u bytes refused (1 to %u bytes)\n", dev, len, kMaxImage);
  return false;
}

}  // namespace
}  // namespace bsp::disk

using namespace bsp;
using namespace bsp::disk;

extern "C" {

BSP_API u32 dc_ata_mcode_download(const char *dev, const char *file) {
  if (dev == nullptr || file == nullptr) return DC_ATA_ERR_PARAM;
  DcBuf path = dc_buf(DC_ATA_PATH_MAX);
  if (!path) {
    dc_log_msg(kLog, "malloc path error.\n");
    return DC_ATA_ERR_PARAM;
  }
  char *real = reinterpret_cast<char *>(path.get());
  if (resolve(file, real, DC_ATA_PATH_MAX) != PathRc::Ok) return DC_ATA_ERR_PARAM;
  port::Fd fd(port::open(real, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    dc_log_msg(kLog, "Open file fail errno<%d>\n", errno);
    return DC_ATA_ERR_DEV;
  }
  off_t end = port::lseek(fd.get(), 0, SEEK_END);
  if (end < 0 || port::lseek(fd.get(), 0, SEEK_SET) != 0) return DC_ATA_ERR_NOMEM;
  if (end == 0) return DC_ATA_ERR_READ;
  if (end > static_cast<off_t>(kMaxImage)) {
    image_size_ok(dev, kMaxImage + 1);
    return DC_ATA_ERR_PARAM;
  }
  const u32 len = static_cast<u32>(end);
  const u32 size = rounded(len);
  DcBuf buf = dc_buf(size);
  if (!buf) return DC_ATA_ERR_NOMEM;
  memset_s(buf.get(), size, 0xFF, size);
  // The whole file must arrive: a short read would send the drive 0xFF in
  // place of the rest of its firmware.
  u32 got = 0;
  while (got < len) {
    ssize_t n = port::read(fd.get(), buf.get() + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<u32>(n);
  }
  if (got != len) {
    if (got != 0) dc_log_msg(kLog, "%s: read %u of %u bytes\n", real, got, len);
    return DC_ATA_ERR_READ;
  }
  return send_whole(dev, buf.get(), size);
}

BSP_API u32 dc_ata_mcode_download_buf(const char *dev, const u8 *image, u32 len) {
  if (dev == nullptr || image == nullptr || len == 0) return DC_ATA_ERR_PARAM;
  const Vender *v = nullptr;
  if (u32 rc = vender_of(dev, &v); rc != 0) return rc;
  if (v->download == nullptr) {
    dc_log_msg(kLog, "DC_ERR_NOT_SUPPORT \n");
    return DC_ATA_ERR_NOT_SUPPORT;
  }
  return v->download(dev, image, len);
}

BSP_API u32 dc_ata_mcode_download_full_slice(const char *dev, const u8 *image, u32 len) {
  if (dev == nullptr || image == nullptr || !image_size_ok(dev, len)) return DC_ATA_ERR_PARAM;
  DcBuf buf;
  u32 size = 0;
  if (u32 rc = padded_copy(image, len, &buf, &size); rc != 0) return rc;
  return send_whole(dev, buf.get(), size);
}

BSP_API u32 dc_ata_mcode_download_offset(const char *dev, const u8 *image, u32 len) {
  if (dev == nullptr || image == nullptr || !image_size_ok(dev, len)) return DC_ATA_ERR_PARAM;
  DcBuf buf;
  u32 size = 0;
  if (u32 rc = padded_copy(image, len, &buf, &size); rc != 0) return rc;
  for (u32 off = 0; off < size; off += kSlice) {
    const u32 l = size - off < kSlice ? size - off : kSlice;
    dc_ata_regs r = {kModeSaveOffsets,
                     static_cast<u8>((l / kBlock) & 0xFF),
                     static_cast<u8>(l >> 17),
                     static_cast<u8>((off / kBlock) & 0xFF),
                     static_cast<u8>(off >> 17),
                     0,
                     kCmdDownload};
    u32 rc = dc_ata_pio_data_out(dev, &r, buf.get() + off, l, kDownloadTimeoutMs);
    report(rc, r);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // extern "C"
