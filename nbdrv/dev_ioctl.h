// The open/ioctl/close routine of the nb_ layer.
//
// Every nb_ wrapper opens its device node, issues one request and closes the
// node again. The nodes differ only in whether the path is resolved first,
// in the message logged when the node cannot be opened and in the message
// logged when the request returns non-zero; one generic routine reads those
// differences from a table of variants (dev_ioctl.cpp).
//
// Every variant opens read-write, close-on-exec and without following a
// symbolic link. The result is the request's return value as u32 (0
// success), or 0xFFFFFFFF when the node cannot be resolved or opened. errno
// is left as the failing open or request set it, even after the log line.
#pragma once

#include <stdint.h>

#include "bsp/types.h"

namespace bsp::nb {

enum class Dev : uint8_t {
  CpuMisc,            // "/dev/cpu_misc" family (and any node given by path): resolved first
  CpuMiscResetCount,  // "/dev/cpu_misc", reset-count requests
  NetRtc,             // "/dev/net_rtc"
  SecBoot,            // "/dev/sec_boot"
  ArmbspDrv,          // "/dev/armbsp_drv", silent open failure
  ArmbspLog,          // "/dev/armbsp_log" (usr_dev_ioctl)
};

// The node a variant stands for.
const char *dev_path(Dev v);

// The generic routine: issues cmd on path with the behaviour of variant v.
u32 dev_ioctl_as(Dev v, const char *path, u32 cmd, unsigned long arg);

// The routine of the CPU and board family: path resolved with realpath,
// a symbolic link refused, the resolved path opened without following links.
inline u32 dev_ioctl(const char *path, u32 cmd, unsigned long arg) {
  return dev_ioctl_as(Dev::CpuMisc, path, cmd, arg);
}
inline u32 dev_ioctl(const char *path, u32 cmd, const void *arg) {
  return dev_ioctl(path, cmd, reinterpret_cast<unsigned long>(arg));
}

// The routine of the board-support log driver.
inline u32 usr_dev_ioctl(u32 cmd, const void *arg) {
  return dev_ioctl_as(Dev::ArmbspLog, dev_path(Dev::ArmbspLog), cmd, reinterpret_cast<unsigned long>(arg));
}

// Per-node routines of the other families.
inline u32 cpu_misc_reset_ioctl(u32 cmd, const void *arg) {
  return dev_ioctl_as(Dev::CpuMiscResetCount, dev_path(Dev::CpuMiscResetCount), cmd,
                      reinterpret_cast<unsigned long>(arg));
}
inline u32 net_rtc_ioctl(u32 cmd, const void *arg) {
  return dev_ioctl_as(Dev::NetRtc, dev_path(Dev::NetRtc), cmd, reinterpret_cast<unsigned long>(arg));
}
inline u32 sec_boot_ioctl(u32 cmd, const void *arg) {
  return dev_ioctl_as(Dev::SecBoot, dev_path(Dev::SecBoot), cmd, reinterpret_cast<unsigned long>(arg));
}
inline u32 armbsp_drv_ioctl(u32 cmd, const void *arg) {
  return dev_ioctl_as(Dev::ArmbspDrv, dev_path(Dev::ArmbspDrv), cmd, reinterpret_cast<unsigned long>(arg));
}

}  // namespace bsp::nb
