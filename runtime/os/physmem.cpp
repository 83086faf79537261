// Physical memory through "/dev/mem": a shared, readable and writable
// mapping of len bytes at the physical address. The descriptor is closed at
// once; the mapping stays valid on its own.
#include <fcntl.h>
#include <sys/mman.h>

#include "bsp/os.h"
#include "port/port.h"
#include "runtime/task/cancel.h"

extern "C" {

BSP_API u32 dc_mmap(u64 phys, u32 len, void **out) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  if (out == nullptr) return DC_OS_ERR_PARAM;
  if (len == 0) return 1;
  int fd = dc_open2("/dev/mem", O_RDWR | O_SYNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return DC_OS_ERR_DEVMEM;
  void *p = bsp::port::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                            static_cast<off_t>(phys));
  (void)bsp::port::close(fd);  // a failing close leaves the mapping valid
  if (p == MAP_FAILED) return DC_OS_ERR_MMAP;
  *out = p;
  return 0;
}

BSP_API u32 dc_munmap(void *addr, u32 len) {
  if (addr == nullptr) return DC_OS_ERR_PARAM;
  if (len == 0) return 1;
  if (bsp::port::munmap(addr, len) != 0) return DC_OS_ERR_MUNMAP;
  return 0;
}

}  // extern "C"
