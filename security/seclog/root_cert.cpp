// The root certificate through the system-control node "/dev/tovi_sysctl0".
//
// The two functions share the exported descriptor g_bt_fd: each opens it
// when it is closed, issues its request and closes it again. The descriptor
// carries no lock; the functions are not to run in two threads at once.
#include <errno.h>
#include <fcntl.h>

#include "bsp/error.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/secboot.h"
#include "nbdrv/sysctl.h"

extern "C" {
BSP_API i32 g_bt_fd = -1;
}

namespace bsp::seclog {
namespace {

constexpr u32 kLogFail = DC_LOG_CODE(DC_MID_ROOT_CERT, 0, 1);    // 0x4600001
constexpr u32 kLogNotice = DC_LOG_CODE(DC_MID_ROOT_CERT, 0, 3);  // 0x4600003

u32 bt_fd_init() {
  if (g_bt_fd >= 0) {
    dc_log_msg(kLogNotice, "init had ok\n");
    return 0;
  }
  g_bt_fd = dc_open2(nb::sysctl::kNode, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (g_bt_fd < 0) {
    g_bt_fd = -1;
    dc_log_msg(kLogFail, "open /dev/tovi_sysctl0 fail\n");
    return NB_ROOT_CERT_ERR_OPEN;
  }
  return 0;
}

void bt_fd_uninit() {
  if (g_bt_fd < 0) return;
  int r = dc_close(g_bt_fd);
  g_bt_fd = -1;
  if (r != 0) {
    dc_log_msg(kLogFail, "close %s error,ret %d!\n", nb::sysctl::kNode, r);
    dc_log_msg(kLogFail, "bt fd uninit error!\n");
  }
}

}  // namespace
}  // namespace bsp::seclog

using namespace bsp::seclog;

extern "C" {

BSP_API u32 nb_get_cms_root_cert_len(u32 *len) {
  if (len == nullptr) {
    dc_log_msg(kLogFail, "para is null\n");
    return NB_ROOT_CERT_ERR_PARAM;
  }
  u32 r = bt_fd_init();
  if (r != 0) {
    dc_log_msg(kLogFail, "fd init error![0x%x]\n", r);
    return r;
  }
  u32 value = 0;
  r = static_cast<u32>(dc_ioctl3(g_bt_fd, bsp::nb::sysctl::kGetRootCertLen, reinterpret_cast<uintptr_t>(&value)));
  if (r != 0)
    dc_log_msg(kLogFail, "get ioctl error![0x%x]\n", r);
  else
    *len = value;
  bt_fd_uninit();
  return r;
}

BSP_API u32 nb_get_cms_root_cert_info(u8 *buf, u32 buf_len) {
  if (buf == nullptr) {
    dc_log_msg(kLogFail, "para is null\n");
    return NB_ROOT_CERT_ERR_PARAM;
  }
  u32 len = 0;
  u32 r = nb_get_cms_root_cert_len(&len);
  if (r != 0) {
    dc_log_msg(kLogFail, "get ioctl error![0x%x]\n", r);
    bt_fd_uninit();
    return r;
  }
  if (len > buf_len) {
    dc_log_msg(kLogFail, "len %d > aclen %d.\n", static_cast<int>(buf_len), static_cast<int>(len));
    bt_fd_uninit();
    return NB_ROOT_CERT_ERR_SHORT_BUF;
  }
  r = bt_fd_init();
  if (r != 0) {
    dc_log_msg(kLogFail, "fd init error![0x%x]\n", r);
    return r;
  }
  r = static_cast<u32>(dc_ioctl3(g_bt_fd, bsp::nb::sysctl::kGetRootCert, reinterpret_cast<uintptr_t>(buf)));
  if (r != 0) {
    buf[0] = 0;
    dc_log_msg(kLogFail, "get ioctl error![0x%x]\n", r);
  }
  bt_fd_uninit();
  return r;
}

}  // extern "C"
