// The externally registered Ethernet switch driver: the switch driver
// hands the library its operations table once; each wrapper checks its
// port and data, then calls the operation, or answers 0 while no driver or
// no such operation is there.
#include <stddef.h>

#include <atomic>

#include "bsp/board.h"

namespace bsp::nb::lsw {
namespace {

static_assert(offsetof(nb_lsw_ops, probe) == 0 && offsetof(nb_lsw_ops, enable_bcast) == 16 &&
                  offsetof(nb_lsw_ops, enable_mcast) == 24 && offsetof(nb_lsw_ops, set_onoff) == 48 &&
                  offsetof(nb_lsw_ops, set_link_cfg) == 56 && offsetof(nb_lsw_ops, get_link_stat) == 64 &&
                  offsetof(nb_lsw_ops, get_port_statics) == 168,
              "operation slots at the driver's byte offsets");

std::atomic<const nb_lsw_ops *> g_ops{nullptr};

// The operations a port wrapper calls, by slot.
using Slot = nb_lsw_op nb_lsw_ops::*;

u32 port_op(Slot slot, u32 port, u32 a, u64 b, bool data, bool data_null) {
  if (data && data_null) return NB_LSW_ERR_ARG;
  if (port >= NB_LSW_PORT_MAX) return NB_LSW_ERR_PORT;
  const nb_lsw_ops *ops = g_ops.load(std::memory_order_acquire);
  if (ops == nullptr || ops->*slot == nullptr) return 0;
  return (ops->*slot)(port, a, b);
}

u32 with_data(Slot slot, u32 port, u32 a, void *data) {
  return port_op(slot, port, a, reinterpret_cast<uintptr_t>(data), true, data == nullptr);
}

}  // namespace
}  // namespace bsp::nb::lsw

extern "C" {

BSP_API u32 nb_lsw_register_driver(const void *ops) {
  if (ops == nullptr) return NB_LSW_ERR_NO_DRIVER;
  const nb_lsw_ops *none = nullptr;
  bsp::nb::lsw::g_ops.compare_exchange_strong(none, static_cast<const nb_lsw_ops *>(ops), std::memory_order_acq_rel);
  return 0;
}

BSP_API u32 nb_lsw_dev_probe(u64 arg) {
  if (arg == 0) return NB_LSW_ERR_ARG;
  const nb_lsw_ops *ops = bsp::nb::lsw::g_ops.load(std::memory_order_acquire);
  if (ops == nullptr || ops->probe == nullptr) return 0;
  return ops->probe(arg, 0, 0);
}

BSP_API u32 nb_lsw_port_enable_bcast(u32 port, u32 a, u32 b) {
  return bsp::nb::lsw::port_op(&nb_lsw_ops::enable_bcast, port, a, b, false, false);
}
BSP_API u32 nb_lsw_port_enable_mcast(u32 port, u32 a, u32 b) {
  return bsp::nb::lsw::port_op(&nb_lsw_ops::enable_mcast, port, a, b, false, false);
}
BSP_API u32 nb_lsw_port_set_onoff(u32 port, u32 a, u32 b) {
  return bsp::nb::lsw::port_op(&nb_lsw_ops::set_onoff, port, a, b, false, false);
}
BSP_API u32 nb_lsw_port_set_link_cfg(u32 port, u32 a, void *data) {
  return bsp::nb::lsw::with_data(&nb_lsw_ops::set_link_cfg, port, a, data);
}
BSP_API u32 nb_lsw_port_get_link_stat(u32 port, u32 a, void *data) {
  return bsp::nb::lsw::with_data(&nb_lsw_ops::get_link_stat, port, a, data);
}
BSP_API u32 nb_lsw_get_port_statics(u32 port, u32 a, void *data) {
  return bsp::nb::lsw::with_data(&nb_lsw_ops::get_port_statics, port, a, data);
}

}  // extern "C"
