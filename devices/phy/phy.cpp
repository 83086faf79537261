// The Ethernet PHY class: 16 slots of the device registry (g_phy_interf),
// no class lock, destroy the only required operation. Every class function
// checks its output pointers and dispatches with its arguments unchanged.
#include "bsp/phy.h"

#include "devices/registry/registry.h"

// Forwards the exported PHY calls to the driver object in the slot given by index. One Registry
// fills and empties this table, and for a call it finds the object, holds it so that a delete in
// another thread waits, and runs the operation picked by a member pointer. dc_new_phy has to fill
// a slot before the other functions can reach a driver there.
BSP_API dc_phy_interf *g_phy_interf[DC_PHY_NUM];

namespace {

struct PhyClass {
  using Obj = dc_phy_interf;
  // The first false lets a driver without init be installed. With SlotLock::None the registry
  // keeps an object alive during a call but does not put concurrent calls on one slot in order.
  static constexpr bsp::dev::ClassInfo kInfo = {DC_MID_PHY, DC_PHY_NUM, false, bsp::dev::SlotLock::None, 0};
  // The init member takes three arguments, so the registry's default call with two would not fit;
  // finding this hook, it uses it instead. It runs only when the driver's init is not NULL.
  static u32 init(Obj *o, void *param) { return o->init(o, param, o); }
};

// Built on first use, which C++ makes thread-safe for a local static. The nullptr means there is
// no semaphore table.
bsp::dev::Registry<PhyClass> &phy() {
  static bsp::dev::Registry<PhyClass> r(g_phy_interf, nullptr);
  return r;
}

// Dispatch of a function with output pointers: NULL ones are refused.
template <class Op, class... Out>
u32 query(u32 index, Op op, Out *...out) {
  // This test runs before the slot lookup, so a NULL output on an empty slot gives
  // DC_PHY_ERR_PARAM and not DC_PHY_ERR_NO_DEV.
  if (((out == nullptr) || ...)) return DC_PHY_ERR_PARAM;
  return phy().call(index, op, out...);
}

using P = dc_phy_interf;

}  // namespace

BSP_API u32 dc_new_phy(u32 index, const dc_dev_desc *desc) { return phy().create(index, desc); }
BSP_API u32 dc_delete_phy(u32 index) { return phy().remove(index); }
BSP_API u32 dc_phy_self_test(u32 index) { return phy().self_test(index); }
BSP_API u32 dc_phy_show(u32 index) { return phy().show(index); }
BSP_API u32 dc_phy_reset(u32 index) { return phy().call(index, &P::reset); }
BSP_API u32 dc_phy_get_devid(u32 index, u32 *id) { return query(index, &P::get_devid, id); }
BSP_API u32 dc_phy_set_intf_mode(u32 index, u32 mode) { return phy().call(index, &P::set_intf_mode, mode); }
BSP_API u32 dc_phy_get_intf_mode(u32 index, u32 *mode) { return query(index, &P::get_intf_mode, mode); }
BSP_API u32 dc_phy_set_auto_neg(u32 index, u32 speed, u32 enable) {
  return phy().call(index, &P::set_auto_neg, speed, enable);
}
BSP_API u32 dc_phy_get_auto_neg(u32 index, u32 *speed, u32 *enable) {
  return query(index, &P::get_auto_neg, speed, enable);
}
BSP_API u32 dc_phy_set_loopback(u32 index, u32 mode) { return phy().call(index, &P::set_loopback, mode); }
BSP_API u32 dc_phy_get_loopback(u32 index, u32 *mode) { return query(index, &P::get_loopback, mode); }
BSP_API u32 dc_phy_set_speed(u32 index, u32 speed) { return phy().call(index, &P::set_speed, speed); }
BSP_API u32 dc_phy_get_speed(u32 index, u32 *speed) { return query(index, &P::get_speed, speed); }
BSP_API u32 dc_phy_set_duplex(u32 index, u32 duplex) { return phy().call(index, &P::set_duplex, duplex); }
BSP_API u32 dc_phy_get_duplex(u32 index, u32 *duplex) { return query(index, &P::get_duplex, duplex); }
BSP_API u32 dc_phy_set_mdix(u32 index, u32 mode) { return phy().call(index, &P::set_mdix, mode); }
BSP_API u32 dc_phy_get_mdix(u32 index, u32 *mode) { return query(index, &P::get_mdix, mode); }
BSP_API u32 dc_phy_set_flowctrl(u32 index, u32 mode) { return phy().call(index, &P::set_flowctrl, mode); }
BSP_API u32 dc_phy_get_flowctrl(u32 index, u32 *mode) { return query(index, &P::get_flowctrl, mode); }
// With the mvl1512 driver this is the speed the link resolved, while dc_phy_get_speed returns the
// forced setting in register 0.
BSP_API u32 dc_phy_query_speed(u32 index, u32 *speed) { return query(index, &P::query_speed, speed); }
BSP_API u32 dc_phy_query_linkstat(u32 index, u32 *up) { return query(index, &P::query_linkstat, up); }
BSP_API u32 dc_phy_query_duplex(u32 index, u32 *duplex) { return query(index, &P::query_duplex, duplex); }
BSP_API u32 dc_phy_query_flowctrl(u32 index, u32 *mode) { return query(index, &P::query_flowctrl, mode); }
BSP_API u32 dc_phy_query_powerstat(u32 index, u32 *stat) { return query(index, &P::query_powerstat, stat); }
BSP_API u32 dc_phy_read_reg(u32 index, u32 reg, u32 page, u16 *value) {
  // Checked by hand because query accepts output pointers only, and reg and page come before value
  // here.
  if (value == nullptr) return DC_PHY_ERR_PARAM;
  return phy().call(index, &P::read_reg, reg, page, value);
}
BSP_API u32 dc_phy_write_reg(u32 index, u32 reg, u32 page, u16 value) {
  return phy().call(index, &P::write_reg, reg, page, value);
}
BSP_API u32 dc_phy_show_reg(u32 index, u32 reg, u32 page) { return phy().call(index, &P::show_reg, reg, page); }
