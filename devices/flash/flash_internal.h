// Internal routines of the flash layer (used by the flash API and its tests).
#pragma once

#include "bsp/flash.h"

namespace bsp::flash {

// Reads [addr, addr + len) back and compares it with buf. Returns the
// driver's read code when a read fails (cmp then 0), else 0 with cmp the
// byte-comparison result of the first differing chunk (0 when equal).
// obj or buf NULL logs "mem_addr is NULL\n" and gives 0x2000001.
u32 flash_verify(dc_flash_interf *obj, u32 addr, u32 len, const void *buf, int *cmp);
// Reads the range and sets blank to whether every byte is 0xFF. Returns the
// driver's read code when a read fails, else 0.
u32 flash_blank_check(dc_flash_interf *obj, u32 addr, u32 len, bool *blank);
// Programs and verifies: the driver's write code, a read code, 0x2000060 on
// a difference, or 0.
u32 flash_write_verify(dc_flash_interf *obj, u32 addr, u32 len, const void *buf);
// Erases one block and checks it blank: the driver's code, a read code,
// 0x2000060 when not blank, or 0.
u32 flash_erase_verify(dc_flash_interf *obj, u32 block);

}  // namespace bsp::flash
