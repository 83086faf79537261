// What the BIOS security log shares with the secure-boot driver wrappers.
#pragma once

#include <stdint.h>

#include "bsp/secboot.h"

namespace bsp::secboot {

// Secure-boot driver requests used by more than one file.
inline constexpr u32 kSecLogCfgCmd = 0x440F;  // four u32: device and offset of area 0, then area 1

// A request on "/dev/sec_boot" without any message.
struct QuietResult {
  bool opened;  // false: the node could not be opened (err holds errno)
  int ret;      // the request's return value
  int err;      // errno after the open or the request
};
QuietResult quiet_request(u32 cmd, void *arg);

// The record of the driver's own security log.
struct SecLogRecord {
  u8 data[NB_SEC_LOG_LEN];
  u32 size;  // the record's size, 264
  u32 type;
};
static_assert(sizeof(SecLogRecord) == 264);

// Issues the security-log request with its messages.
u32 sec_log_request(SecLogRecord *rec, u32 type);

}  // namespace bsp::secboot
