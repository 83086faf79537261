// DDR ECC device layer: one driver table for the process, and the
// reference-voltage training values of the DDR units.
//
// The table is installed, used and removed under one lock, so a count read
// in one thread never runs on a window that another thread's delete has
// unmapped. A driver whose init fails is not left installed.
#include <bsp/ddr_ecc.h>
#include <bsp/log.h>
#include <bsp/uio.h>

#include <mutex>

#include "port/port.h"
#include "runtime/task/cancel.h"

namespace {

std::recursive_mutex g_mu;
dc_ddr_ecc_ops g_ops;
bool g_installed = false;

using Op = u32 (*)(u32, u32, u32 *);

u32 call(Op dc_ddr_ecc_ops::*op, u32 ctrl, u32 ch, u32 *out) {
  if (out == nullptr) return DC_DDR_ECC_ERR_PARAM;
  bsp::NoCancel nc;
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Op fn = g_installed ? g_ops.*op : nullptr;
  if (fn == nullptr) return DC_DDR_ECC_ERR_NO_OP;
  return fn(ctrl, ch, out);
}

// Register pair of DDR unit n (1..10): units n and n + 5 share one pair; 0
// marks a unit without a second register.
struct VerfRegs {
  u32 first, second;
};
constexpr VerfRegs kVerf[5] = {{0x718, 0x818}, {0x918, 0xA18}, {0xB18, 0}, {0xC18, 0xD18}, {0xE18, 0xF18}};
constexpr u32 kVerfWindow = 4096;
constexpr u32 kVerfMask = 63;

}  // namespace

extern "C" {

BSP_API u32 dc_new_ddr_ecc(const dc_ddr_ecc_ops *ops) {
  if (ops == nullptr || ops->init == nullptr) return DC_DDR_ECC_ERR_PARAM;
  bsp::NoCancel nc;
  std::lock_guard<std::recursive_mutex> g(g_mu);
  if (g_installed) return DC_DDR_ECC_ERR_EXIST;
  g_ops = *ops;
  g_installed = true;
  u32 r = g_ops.init();
  if (r != 0) {
    g_ops = dc_ddr_ecc_ops{};
    g_installed = false;
  }
  return r;
}

BSP_API u32 dc_delete_ddr_ecc(void) {
  bsp::NoCancel nc;
  std::lock_guard<std::recursive_mutex> g(g_mu);
  if (!g_installed) return 0;
  u32 r = g_ops.exit != nullptr ? g_ops.exit() : 0;
  g_ops = dc_ddr_ecc_ops{};
  g_installed = false;
  return r;
}

BSP_API u32 dc_ddr_ecc_get_merr_count(u32 ctrl, u32 ch, u32 *count) {
  return call(&dc_ddr_ecc_ops::get_merr_count, ctrl, ch, count);
}
BSP_API u32 dc_ddr_ecc_get_serr_count(u32 ctrl, u32 ch, u32 *count) {
  return call(&dc_ddr_ecc_ops::get_serr_count, ctrl, ch, count);
}
BSP_API u32 dc_ddr_ecc_get_merr_data(u32 ctrl, u32 ch, u32 *data) {
  return call(&dc_ddr_ecc_ops::get_merr_data, ctrl, ch, data);
}
BSP_API u32 dc_ddr_ecc_get_serr_data(u32 ctrl, u32 ch, u32 *data) {
  return call(&dc_ddr_ecc_ops::get_serr_data, ctrl, ch, data);
}

BSP_API u32 dc_get_ddr_verf_value(u32 unit, u32 out[2]) {
  if (unit > DC_DDR_VERF_UNITS || out == nullptr) {
    dc_log_msg(DC_DDR_ECC_CHIP1_ERR_PARAM, "Invalid parameter.ddrUnit:%u\n", unit);
    return DC_DDR_ECC_CHIP1_ERR_PARAM;
  }
  bsp::NoCancel nc;
  void *base = nullptr;
  i32 r = uio_get_vaddr_by_name(DC_DDR_VERF_DEV, DC_DDR_VERF_MAP, kVerfWindow, 0, &base);
  if (r != 0) {
    dc_log_msg(DC_DDR_ECC_CHIP1_ERR_PARAM, "dc mmap ddr pub base addr err.\n");
    return static_cast<u32>(r);
  }
  bsp::port::Mapping map(base, kVerfWindow);
  auto reg = [&](u32 off) { return *reinterpret_cast<volatile const u32 *>(static_cast<const u8 *>(base) + off); };
  u32 a = 0, b = 0;
  if (unit != 0) {
    const VerfRegs &v = kVerf[(unit - 1) % 5];
    a = reg(v.first) & kVerfMask;
    b = v.second != 0 ? reg(v.second) & kVerfMask : 0;
  }
  out[0] = a;
  out[1] = b;
  return 0;
}

}  // extern "C"
