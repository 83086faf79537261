// Byte access to the TPM through its driver node, opened and closed for
// each call. The driver may be busy for a moment (the TPM holds its bus), so
// a request is tried up to DC_TPM_TRIES times. Diagnostics go to standard
// output.
#include <bsp/os.h>
#include <bsp/tpm.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "port/port.h"
#include "runtime/task/cancel.h"

namespace {

// Sends req with the record {word0, addr} until it succeeds; the record as
// the driver left it goes back through rec. Returns 0, DC_TPM_ERR when the
// node cannot be opened, or DC_TPM_ERR_IO after the last failure (logged
// with what_fmt).
u32 request(u32 cmd, u32 word0, u32 addr, dc_tpm_req *rec, const char *what_fmt) {
  bsp::NoCancel nc;
  bsp::port::Fd fd(dc_open2(DC_TPM_DEV_PATH, O_RDWR | O_NOFOLLOW));
  if (!fd.ok()) {
    printf("open dev err(0x%x)\r\n", static_cast<unsigned>(errno));
    return DC_TPM_ERR;
  }
  int r = 0;
  for (u32 i = 0; i < DC_TPM_TRIES; i++) {
    *rec = dc_tpm_req{word0, addr};
    r = dc_ioctl3(fd.get(), cmd, reinterpret_cast<u64>(rec));
    if (r == 0) return 0;
  }
  printf(what_fmt, static_cast<unsigned>(r));
  return DC_TPM_ERR_IO;
}

}  // namespace

extern "C" {

BSP_API u32 dc_tpm_read_byte(u32 addr, u8 *value) {
  if (value == nullptr) {
    printf("val ptr null.\r\n");
    return DC_TPM_ERR;
  }
  dc_tpm_req rec;
  u32 r = request(DC_TPM_CMD_READ, DC_TPM_READ_TAG, addr, &rec, "ioctl read err(0x%x)\r\n");
  if (r == 0) *value = static_cast<u8>(rec.word0 & 0xFFu);
  return r;
}

BSP_API u32 dc_tpm_write_byte(u32 addr, u8 value) {
  dc_tpm_req rec;
  return request(DC_TPM_CMD_WRITE, value, addr, &rec, "ioctl write err(0x%x)\r\n");
}

}  // extern "C"
