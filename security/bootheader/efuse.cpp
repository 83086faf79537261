// Provisioning of the one-time-programmable efuse through "/dev/efuse_ctrl0":
// the board's root-certificate digest and non-secure-world lock, the chip
// version and the boot flag.
//
// The efuse image is 300 bytes; data is placed in it in reversed order (the
// bytes of each 4-byte word swapped and the words of the range reversed).
// Efuse contents are never shown: the dumps keep their layout but print
// "**" for every byte, and buffers that held efuse data are cleared.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "bsp/bootheader.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "nbdrv/sysctl.h"
#include "port/port.h"
#include "security/bootheader/efuse_internal.h"
#include "runtime/securec/securec.h"
#include "security/digest/sha256_impl.h"

namespace bsp::bootheader {
namespace {

constexpr const char *kEfuseNode = "/dev/efuse_ctrl0";

// One request on the efuse node; DC_HDR_ERR_NODE when it cannot be opened.
u32 efuse_request(u32 cmd, void *buf) {
  port::Fd fd(port::open(kEfuseNode, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    printf("open /dev/efuse_ctrl0 fail errno<%d>\n", errno);
    return DC_HDR_ERR_NODE;
  }
  return static_cast<u32>(port::ioctl(fd.get(), cmd, buf));
}

// The dump form of n efuse bytes (at most the 304 read), each byte masked:
// a line "\r\n0x%02x:" every 16 bytes, a space before every group of 4,
// "**" per byte, a final "\n".
struct MaskedDump {
  char text[1024];
  explicit MaskedDump(u32 n) {
    size_t len = 0;
    text[0] = '\0';
    for (u32 i = 0; i < n && i < DC_EFUSE_READ_LEN; i++) {
      int w = 0;
      if (i % 16 == 0) w = snprintf_s(text + len, sizeof text - len, sizeof text - len - 1, "\r\n0x%02x:", i);
      if (w > 0) len += static_cast<size_t>(w);
      if (i % 4 == 0 && len + 1 < sizeof text) text[len++] = ' ';
      if (len + 2 < sizeof text) {
        text[len++] = '*';
        text[len++] = '*';
      }
      text[len] = '\0';
    }
    if (len + 1 < sizeof text) {
      text[len++] = '\n';
      text[len] = '\0';
    }
  }
};

// The print channel bounds one call's text; a long dump goes in pieces.
void print_in_pieces(const char *text) {
  constexpr int kPiece = 256;
  for (size_t len = strlen(text), at = 0; at < len; at += kPiece)
    dc_mml_scmd_printf("%.*s", kPiece, text + at);
}

bool all_zero(const u8 *p, size_t n) {
  u8 acc = 0;
  for (size_t i = 0; i < n; i++) acc |= p[i];
  return acc == 0;
}

}  // namespace

// The 300-byte record of a secure board: non-secure world forbidden, the
// secure mark and the root-certificate digest.
u32 burn_safe_board(const u8 (&digest)[DC_CA_HASH_LEN]) {
  if (all_zero(digest, sizeof digest)) {
    printf("root certificate digest not configured, burn refused\n");
    return DC_EFUSE_ERR_NO_DIGEST;
  }
  u8 rec[DC_EFUSE_IMAGE_LEN] = {};
  rec[DC_EFUSE_NS_FORBID_OFF] = 0xFF;
  rec[DC_EFUSE_SAFE_MARK_OFF] = 1;
  memcpy(rec + DC_EFUSE_CA_HASH_OFF, digest, sizeof digest);
  u32 r = dc_write_private_key_to_efuse(0, rec, sizeof rec);
  digest::secure_clear(rec, sizeof rec);
  if (r != 0) printf("write private key and ns forbid fail, ret 0x%x\n", r);
  return r;
}

}  // namespace bsp::bootheader

using namespace bsp::bootheader;

extern "C" {

BSP_API u32 dc_read_private_key_from_efuse(u8 *buf, u32 len) {
  if (buf == nullptr) return DC_EFUSE_ERR_PARAM;
  if (len != DC_EFUSE_READ_LEN) return DC_EFUSE_ERR_ALIGN;
  return efuse_request(DC_EFUSE_READ_CMD, buf);
}

BSP_API u32 dc_write_private_key_to_efuse(u32 offset, const u8 *data, u32 len) {
  if (data == nullptr) return DC_EFUSE_ERR_PARAM;
  if (offset % 4 != 0) return DC_EFUSE_ERR_ALIGN;
  if (offset > DC_EFUSE_IMAGE_LEN || len > DC_EFUSE_IMAGE_LEN - offset) return DC_EFUSE_ERR_RANGE;
  u8 image[DC_EFUSE_IMAGE_LEN] = {};
  // Word k of the data (missing bytes 0) goes byte-swapped to word n-1-k of
  // the range; offset + 4n stays within the image as both are multiples of 4.
  const u32 words = (len + 3) / 4;
  for (u32 k = 0; k < words; k++)
    for (u32 j = 0; j < 4; j++) {
      u32 src = 4 * k + j;
      image[offset + 4 * (words - 1 - k) + (3 - j)] = src < len ? data[src] : 0;
    }
  printf("efuse to write is\n");
  printf("%s", MaskedDump(DC_EFUSE_IMAGE_LEN).text);
  fflush(stdout);
  u32 r = efuse_request(DC_EFUSE_WRITE_CMD, image);
  bsp::digest::secure_clear(image, sizeof image);
  return r;
}

BSP_API u32 dc_show_private_key_form_efuse(void) {
  u8 buf[DC_EFUSE_READ_LEN] = {};
  u32 r = dc_read_private_key_from_efuse(buf, sizeof buf);
  bsp::digest::secure_clear(buf, sizeof buf);
  if (r != 0) {
    dc_mml_scmd_printf("get private key from efuse failed\n");
    return 0;
  }
  print_in_pieces(MaskedDump(DC_EFUSE_READ_LEN).text);
  return 0;
}

BSP_API u32 dc_burn_safe_board(void) { return burn_safe_board(g_ca_hash); }

BSP_API u32 dc_xtn_burn_safe_board(void) { return burn_safe_board(g_ca_xtn_hash); }

BSP_API u32 dc_burn_chip_version(void) {
  u8 rec[DC_EFUSE_IMAGE_LEN] = {};
  rec[DC_EFUSE_CHIP_VERSION_OFF] = 16;
  u32 r = dc_write_private_key_to_efuse(0, rec, sizeof rec);
  if (r != 0) printf("burn chip version fail, ret 0x%x\n", r);
  return r;
}

BSP_API u32 dc_burn_bt_flag(void) {
  if (dc_cpu_is_sec_boot() != 1) {
    printf("not sec boot burn bt flag fail\n");
    return DC_EFUSE_ERR_NOT_SEC_BOOT;
  }
  // The boot flag is byte 298 of the 300-byte record, placed like every
  // other provisioning record: the whole record, zero but for the flag, is
  // written at offset 0 (a single byte at 298 is not on a word boundary and
  // the efuse write would refuse it). Zero bytes burn nothing.
  u8 rec[DC_EFUSE_IMAGE_LEN] = {};
  rec[DC_EFUSE_BT_FLAG_OFF] = 1;
  u32 r = dc_write_private_key_to_efuse(0, rec, sizeof rec);
  if (r != 0) printf("write private key and ns forbid fail, ret 0x%x\n", r);
  return r;
}

BSP_API u32 dc_acquire_bt_flag(void) {
  if (dc_cpu_is_sec_boot() != 1) {
    printf("cpu not sec boot, get bt flag fail\n");
    return 0xFFFFFFFFu;
  }
  u32 v = 0;
  bsp::nb::sysctl::Result q = bsp::nb::sysctl::request(bsp::nb::sysctl::kGetBootFlag, &v, O_RDWR);
  if (!q.opened || q.ret != 0) return 0xFFFFFFFFu;
  return v;
}

}  // extern "C"
