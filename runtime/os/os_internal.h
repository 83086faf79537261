// Internal interface of the operating-system services for the rest of the
// library: the log code of their messages and the shared open routine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bsp/types.h"

namespace bsp::os {

// Failures of these services are logged under the runtime-core module at
// level 1.
constexpr u32 kLogFail = 0x100001u;

// Path limits: a path handed to an open function has 1 to kPathMax
// characters; resolved paths are held in kPathMax-byte buffers.
constexpr size_t kPathMax = 4096;

// Opens path refusing symbolic links. A path without any opens in one
// request where the kernel can refuse links itself; otherwise the path is
// resolved first: a symbolic link as the final component of the path as
// given is refused (errno ELOOP), and the resolved path is opened with
// O_NOFOLLOW added to flags. An unresolvable path is opened as written
// only when flags carry O_CREAT. Failures are logged; returns the descriptor
// or -1.
int open_path(const char *path, u32 flags, u32 mode, bool with_mode);

// Reads a decimal number with an optional K/M suffix from the first line of
// a sysfs file. Returns the number, -1 when the file cannot be resolved or
// opened or holds a character that is not part of a number, -2 when it is
// empty.
int64_t sysfs_read_number(const char *path);

// Fills out with len entropy bytes by the rules of dc_entropy_read. Returns
// false when the walk buffers cannot be created or the clock shows no jitter;
// bytes already produced are then cleared to zero.
bool entropy_fill(u8 *out, size_t len);

// The process id, cached (fetched again after fork).
u32 process_id();

}  // namespace bsp::os
