// Whole-buffer requests to the board's MTD service driver "/dev/nb_mtd":
// erase, write and read of a named partition at an offset.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "bsp/log.h"
#include "bsp/nand.h"
#include "bsp/os.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"
#include "runtime/securec/securec.h"

namespace {

// Sends one request record per call to the driver by ioctl and keeps no state between calls. The
// exported functions refuse NULL pointers first, then fits() checks the ranges and measures the
// name, then the node is opened and the record filled. Writes funnel from dc_mtd_update_buf
// through dc_mtd_write_buf and dc_mtd_write_buf_ext into buf_request, which reads share, while
// erase fills its own bufferless record.
constexpr u32 kLogFail = 0x2800001u;
constexpr u32 kLogNotice = 0x2800003u;
constexpr const char *kNode = "/dev/nb_mtd";

// The records carry 32-bit offsets and lengths: a range they cannot hold
// is refused instead of being cut to another place on the flash.
bool fits(const char *name, i64 offset, u64 len, u32 *name_len) {
  // 0xFFFFFFFF still passes; an offset of 0x100000000 is refused, since its cast to u32 would give
  // 0, the start of the partition.
  if (offset < 0 || static_cast<u64>(offset) > 0xFFFFFFFFull || len > 0xFFFFFFFFull) {
    dc_log_msg(kLogFail, "%s: offset 0x%llx or length 0x%llx out of range\n", name,
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len));
    return false;
  }
  // The scan may go one past DC_PATH_MAX, so a name of exactly that length passes and a longer one
  // is told apart without reading to its end. The length handed back counts the terminating NUL:
  // "data" gives 5.
  size_t n = bsp::strnlen_s(name, DC_PATH_MAX + 1);
  if (n > DC_PATH_MAX) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return false;
  }
  *name_len = static_cast<u32>(n + 1);
  return true;
}

// Opens the service node; logs a failure at the given log code.
bsp::port::Fd open_service(u32 log_code) {
  // O_NOFOLLOW asks the open to fail if the node's last path component is a symbolic link.
  bsp::port::Fd fd(bsp::os::open_path(kNode, static_cast<u32>(O_RDWR | O_NOFOLLOW), 0, false));
  if (!fd.ok()) dc_log_msg(log_code, "Open %s failed, errno=%d\n", kNode, errno);
  return fd;
}

// Shared by write and read. The callers have already refused a NULL name or buf. The const on buf
// is only for the write side: a read passes its output buffer here, and the record carries just
// the address.
u32 buf_request(u32 req_code, const char *name, i64 offset, const u8 *buf, u64 len, u32 flag, u32 open_log,
                u32 outcome_log, const char *verb) {
  u32 name_len = 0;
  if (!fits(name, offset, len, &name_len)) return DC_NAND_ERR_PARAM;
  bsp::port::Fd fd = open_service(open_log);
  if (!fd.ok()) return DC_NB_MTD_OPEN_FAILED;
  dc_mtd_buf_req req{};
  // The record holds plain addresses, so name and buf must stay valid until the ioctl returns.
  req.name = reinterpret_cast<uintptr_t>(name);
  req.name_len = name_len;
  req.offset = static_cast<u32>(offset);
  req.buf = reinterpret_cast<uintptr_t>(buf);
  req.length = static_cast<u32>(len);
  req.flag = flag;
  int r = bsp::port::ioctl(fd.get(), req_code, &req);
  if (r != 0)
    dc_log_msg(outcome_log, "%s %s failed with %d\n", verb, name, errno);
  else
    dc_log_msg(outcome_log, "%s %s success\n", verb, name);
  // 0 means success; a result of -1 reaches the caller as 0xFFFFFFFF.
  return static_cast<u32>(r);
}

}  // namespace

BSP_API u32 dc_mtd_erase(const char *name, i64 offset, u64 len) {
  // Must come before fits(), which prints and measures the name.
  if (name == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_NAND_ERR_PARAM;
  }
  u32 name_len = 0;
  if (!fits(name, offset, len, &name_len)) return DC_NAND_ERR_PARAM;
  bsp::port::Fd fd = open_service(kLogFail);
  if (!fd.ok()) return DC_NB_MTD_OPEN_FAILED;
  dc_mtd_erase_req req{};
  req.name = reinterpret_cast<uintptr_t>(name);
  req.name_len = name_len;
  req.offset = static_cast<u32>(offset);
  req.length = static_cast<u32>(len);
  int r = bsp::port::ioctl(fd.get(), DC_NB_MTD_REQ_ERASE, &req);
  if (r != 0)
    dc_log_msg(kLogNotice, "Erase %s failed with %d\n", name, errno);
  else
    dc_log_msg(kLogNotice, "Erase %s success\n", name);
  return static_cast<u32>(r);
}

BSP_API u32 dc_mtd_write_buf_ext(const char *name, i64 offset, const u8 *buf, u64 len, u32 flag) {
  if (name == nullptr || buf == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_NAND_ERR_PARAM;
  }
  return buf_request(DC_NB_MTD_REQ_WRITE, name, offset, buf, len, flag, kLogNotice, kLogNotice, "Write");
}

BSP_API u32 dc_mtd_write_buf(const char *name, i64 offset, const u8 *buf, u64 len) {
  if (name == nullptr || buf == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_NAND_ERR_PARAM;
  }
  // Fixes the flag at 1; callers that need another value use dc_mtd_write_buf_ext.
  return dc_mtd_write_buf_ext(name, offset, buf, len, 1);
}

BSP_API u32 dc_mtd_update_buf(const char *name, i64 offset, const u8 *buf, u64 len) {
  if (name == nullptr || buf == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_NAND_ERR_PARAM;
  }
  // Behaves as a plain write: nothing is erased or read back here.
  return dc_mtd_write_buf(name, offset, buf, len);
}

BSP_API u32 dc_mtd_read_buf(const char *name, i64 offset, u8 *buf, u64 len) {
  // A NULL buffer would have the driver write through a NULL address.
  if (name == nullptr || buf == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_NAND_ERR_PARAM;
  }
  return buf_request(DC_NB_MTD_REQ_READ, name, offset, buf, len, 0, kLogFail, kLogFail, "Read");
}
