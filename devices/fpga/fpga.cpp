// FPGA slots: three slots, each empty or holding a copy of the caller's
// operation table, and the load sequence over it. A slot is filled once (a
// compare-and-swap, so two concurrent configurations cannot both fill it)
// and read whole by every call.
#include <bsp/fpga.h>
#include <bsp/mml.h>
#include <bsp/os.h>

#include <atomic>

#include "runtime/securec/securec.h"

namespace {

std::atomic<dc_fpga_ops *> g_slot[DC_FPGA_SLOTS];

// The slot's table, or the code for a bad index or an empty slot.
u32 slot(u32 index, const dc_fpga_ops **ops) {
  if (index >= DC_FPGA_SLOTS) return DC_FPGA_ERR_PARAM;
  *ops = g_slot[index].load(std::memory_order_acquire);
  return *ops == nullptr ? DC_FPGA_ERR_NO_DEV : 0;
}

bool complete(const dc_fpga_ops *o) {
  return o->load != nullptr && o->clear != nullptr && o->is_load != nullptr && o->reg_check != nullptr &&
         o->is_need_clear != nullptr;
}

}  // namespace

extern "C" {

BSP_API u32 dc_fpga_config(u32 index, const dc_fpga_ops *ops) {
  if (index >= DC_FPGA_SLOTS || ops == nullptr || !complete(ops)) return DC_FPGA_ERR_PARAM;
  if (g_slot[index].load(std::memory_order_acquire) != nullptr) return DC_FPGA_ERR_EXIST;
  auto *copy = static_cast<dc_fpga_ops *>(dc_malloc_zero(sizeof(dc_fpga_ops), DC_FPGA_ERR_PARAM));
  if (copy == nullptr) return DC_FPGA_ERR_NOMEM;
  *copy = *ops;
  dc_fpga_ops *empty = nullptr;
  if (!g_slot[index].compare_exchange_strong(empty, copy, std::memory_order_acq_rel)) {
    dc_free(copy);
    return DC_FPGA_ERR_EXIST;
  }
  return 0;
}

BSP_API u32 dc_fpga_load(u32 index, const u8 *image, u32 len, u32 msb_first) {
  if (image == nullptr) return DC_FPGA_ERR_PARAM;
  const dc_fpga_ops *ops;
  if (u32 r = slot(index, &ops)) return r;
  u32 prepared = ops->prepare != nullptr ? ops->prepare(index) : 0;
  if (ops->load(index, image, len, msb_first, ops) != 0) return DC_FPGA_ERR_LOAD;
  if (ops->finish != nullptr) ops->finish(index, prepared);
  return dc_fpga_self_test(index);
}

BSP_API u32 dc_fpga_self_test(u32 index) {
  const dc_fpga_ops *ops;
  if (u32 r = slot(index, &ops)) return r;
  if (ops->is_load(index) == 0) return DC_FPGA_ERR_NOT_DONE;
  return ops->reg_check(index);
}

BSP_API u32 dc_fpga_clear(u32 index) {
  const dc_fpga_ops *ops;
  if (u32 r = slot(index, &ops)) return r;
  return ops->clear(index);
}

BSP_API u32 dc_fpga_reg_check(u32 index) {
  const dc_fpga_ops *ops;
  if (u32 r = slot(index, &ops)) return r;
  return ops->reg_check(index);
}

BSP_API u32 dc_fpga_is_load(u32 index) {
  const dc_fpga_ops *ops;
  if (slot(index, &ops) != 0) return 0;
  return ops->is_load(index);
}

BSP_API u32 dc_fpga_is_need_clear(u32 index) {
  const dc_fpga_ops *ops;
  if (slot(index, &ops) != 0) return 0;
  return ops->is_need_clear(index);
}

// Which slots hold a table (nothing is asked of the FPGAs themselves).
BSP_API u32 dc_fpga_show(void) {
  for (u32 i = 0; i < DC_FPGA_SLOTS; i++)
    dc_mml_scmd_printf("fpga[%u]: %s\n", i,
                       g_slot[i].load(std::memory_order_acquire) != nullptr ? "configured" : "not configured");
  return 0;
}

}  // extern "C"
