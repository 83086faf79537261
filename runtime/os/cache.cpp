// L1 data-cache queries: sysfs first ("/sys/devices/system/cpu/cpu0/cache/
// index0"), the C library's sysconf values as the fallback.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "bsp/os.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"
#include "runtime/task/cancel.h"

namespace bsp::os {

namespace {

constexpr const char *kL1SizePath = "/sys/devices/system/cpu/cpu0/cache/index0/size";
constexpr const char *kL1LinePath = "/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size";
// One byte less than the buffer in sysfs_read_number, which leaves room for the terminator.
constexpr size_t kLineMax = 63;
// Larger numbers are no cache size; refusing them keeps the arithmetic exact.
constexpr uint64_t kNumberMax = 1ull << 40;

// A sysfs value as a u32, or 0 when it is missing or not positive.
u32 sysfs_u32(const char *path) {
  // An error (-1), an empty file (-2) and a real 0 all become 0, so callers have one value to
  // test. "4096M" is 2^32, just too large, and gives 0 too.
  int64_t v = sysfs_read_number(path);
  return (v < 1 || v > static_cast<int64_t>(UINT32_MAX)) ? 0u : static_cast<u32>(v);
}

u32 sysconf_u32(int name) {
  // sysconf gives -1 for a name it does not support. The upper bound relies on a 64-bit long.
  long v = sysconf(name);
  return (v < 1 || v > static_cast<long>(UINT32_MAX)) ? 0u : static_cast<u32>(v);
}

}  // namespace

// Returns the number, -1 on failure or -2 for an empty file. A K or M suffix scales the digits
// before it and ends the parse, so "48K7" gives 48 * 1024 = 49152; a bare line end gives 0.
int64_t sysfs_read_number(const char *path) {
  char resolved[kPathMax];
  // Links in the path are resolved first, because O_NOFOLLOW makes the open fail if the last
  // component is a link.
  if (port::realpath(path, resolved, sizeof resolved) != 0) return -1;
  port::Fd fd(port::open(resolved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return -1;
  char line[kLineMax + 1];
  ssize_t n;
  do {
    n = port::read(fd.get(), line, kLineMax);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (n == 0) return -2;
  line[n] = '\0';
  uint64_t v = 0;
  for (const char *p = line; *p != '\0' && *p != '\n'; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Checked after every digit, so v * 10 cannot overflow; even 2^40 with an M suffix is 2^60
      // and fits the signed result.
      if (v > kNumberMax) return -1;
    } else if (c == 'K' || c == 'k') {
      return static_cast<int64_t>(v * 1024);
    } else if (c == 'M' || c == 'm') {
      return static_cast<int64_t>(v * 1048576);
    } else {
      return -1;
    }
  }
  return static_cast<int64_t>(v);
}

}  // namespace bsp::os

extern "C" {

// Uses sysfs alone, without the sysconf fallback of the two single queries below. Both values are
// read before either is stored, so a failure leaves both outputs unchanged.
BSP_API u32 dc_l1_dcache_size_get(u32 *size, u32 *line) {
  bsp::NoCancel nc;
  if (size == nullptr || line == nullptr) return DC_CACHE_ERR_PARAM;
  u32 s = bsp::os::sysfs_u32(bsp::os::kL1SizePath);
  if (s == 0) return DC_CACHE_ERR_SIZE;
  u32 l = bsp::os::sysfs_u32(bsp::os::kL1LinePath);
  if (l == 0) return DC_CACHE_ERR_LINE;
  *size = s;
  *line = l;
  return 0;
}

BSP_API u32 dc_get_l1_dcache_size(u32 *size) {
  bsp::NoCancel nc;
  if (size == nullptr) return DC_CACHE_ERR_PARAM;
  u32 s = bsp::os::sysfs_u32(bsp::os::kL1SizePath);
  // The fallback also covers a sysfs file that exists but holds 0 or malformed text.
  if (s == 0) s = bsp::os::sysconf_u32(_SC_LEVEL1_DCACHE_SIZE);
  if (s == 0) return DC_CACHE_ERR_SIZE;
  *size = s;
  return 0;
}

BSP_API u32 dc_get_l1_dcache_line_size(u32 *line) {
  bsp::NoCancel nc;
  if (line == nullptr) return DC_CACHE_ERR_PARAM;
  u32 l = bsp::os::sysfs_u32(bsp::os::kL1LinePath);
  if (l == 0) l = bsp::os::sysconf_u32(_SC_LEVEL1_DCACHE_LINESIZE);
  if (l == 0) return DC_CACHE_ERR_SIZE;
  *line = l;
  return 0;
}

}  // extern "C"
