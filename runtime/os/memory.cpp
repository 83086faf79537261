// Heap memory of the library: every allocation that other modules make goes
// through these wrappers so that a failure is logged in one place.
#include <stdlib.h>

#include "bsp/log.h"
#include "bsp/os.h"
#include "runtime/os/os_internal.h"

extern "C" {

BSP_API void *dc_malloc(u32 size, u32 module_id) {
  // The caller's module code is accepted for bookkeeping only.
  (void)module_id;
  if (size == 0) return nullptr;
  void *p = malloc(size);
  if (p == nullptr) dc_log_msg(bsp::os::kLogFail, "malloc(0x%x=%d)\n", size, size);
  return p;
}

BSP_API void *dc_malloc_zero(u32 size, u32 module_id) {
  (void)module_id;
  if (size == 0) return nullptr;
  void *p = calloc(1, size);
  if (p == nullptr) dc_log_msg(bsp::os::kLogFail, "calloc(0x%x=%d)\n", size, size);
  return p;
}

BSP_API void dc_free(void *p) {
  if (p != nullptr) free(p);
}

}  // extern "C"
