// The RTC class: 8 slots of the device registry (g_rtc_interf), no class
// lock, destroy the only required operation; the time values of a full set
// are range-checked here, a masked set leaves that to its driver.
#include "bsp/rtc.h"

#include <stdio.h>

#include "bsp/mml.h"
#include "bsp/task.h"
#include "devices/registry/registry.h"
#include "devices/rtc/rtc_internal.h"

BSP_API dc_rtc_interf *g_rtc_interf[DC_RTC_NUM];

namespace bsp::rtc {

bool fields_ok(const dc_rtc_time *t, u32 mask) {
  const bool time_ok = t->sec <= 59 && t->min <= 59 && t->hour <= 23;
  const bool date_ok = t->mday >= 1 && t->mday <= 31 && t->mon >= 1 && t->mon <= 12 && t->year <= 99 &&
                       t->wday >= 1 && t->wday <= 7;
  if (mask == 0) return time_ok && date_ok;
  if (mask == DC_RTC_MASK_TIME) return time_ok;
  if (mask == DC_RTC_MASK_DATE) return date_ok;
  return false;
}

u32 self_test(dc_rtc_interf *o, const Texts &x, u32 broken_code) {
  dc_rtc_time t[2] = {};
  u32 r = o->get_time(o, &t[0]);
  if (r == 0) r = dc_task_sleep_second(2);
  if (r == 0) r = o->get_time(o, &t[1]);
  if (r != 0) {
    dc_mml_scmd_printf(x.get_err, r);
    return r;
  }
  if (t[0].sec == t[1].sec) {
    dc_mml_scmd_printf(x.broken, static_cast<int>(t[0].sec), static_cast<int>(t[1].sec));
    return broken_code;
  }
  dc_mml_scmd_printf("%s", x.working);
  return 0;
}

u32 show_time(dc_rtc_interf *o, const Texts &x) {
  dc_rtc_time t = {};
  if (u32 r = o->get_time(o, &t)) {
    dc_mml_scmd_printf(x.get_err, r);
    return r;
  }
  dc_mml_scmd_printf("%s", x.banner);
  dc_mml_scmd_printf("current time is     :%02d-%02d-%02d,%02d:%02d:%02d\n", static_cast<int>(t.year),
                     static_cast<int>(t.mon), static_cast<int>(t.mday), static_cast<int>(t.hour),
                     static_cast<int>(t.min), static_cast<int>(t.sec));
  dc_mml_scmd_printf("day in week         :%d\n", static_cast<int>(t.wday));
  return 0;
}

}  // namespace bsp::rtc

namespace {

struct RtcClass {
  using Obj = dc_rtc_interf;
  static constexpr bsp::dev::ClassInfo kInfo = {DC_MID_RTC, DC_RTC_NUM, false, bsp::dev::SlotLock::None, 0};
};

bsp::dev::Registry<RtcClass> &rtc() {
  static bsp::dev::Registry<RtcClass> r(g_rtc_interf, nullptr);
  return r;
}

}  // namespace

BSP_API u32 dc_new_rtc(u32 index, const dc_dev_desc *desc) { return rtc().create(index, desc); }
BSP_API u32 dc_delete_rtc(u32 index) { return rtc().remove(index); }
BSP_API u32 dc_rtc_self_test(u32 index) { return rtc().self_test(index); }
BSP_API u32 dc_rtc_show(u32 index) { return rtc().show(index); }

BSP_API u32 dc_rtc_set_time(u32 index, const dc_rtc_time *t) {
  if (t == nullptr || index >= DC_RTC_NUM || !bsp::rtc::fields_ok(t, 0)) return DC_RTC_ERR_PARAM;
  return rtc().call(index, &dc_rtc_interf::set_time, t);
}

BSP_API u32 dc_rtc_get_time(u32 index, dc_rtc_time *t) {
  if (t == nullptr || index >= DC_RTC_NUM) return DC_RTC_ERR_PARAM;
  return rtc().call(index, &dc_rtc_interf::get_time, t);
}

BSP_API u32 dc_rtc_get_battery_lowlevel(u32 index, u32 *low) {
  if (low == nullptr || index >= DC_RTC_NUM) return DC_RTC_ERR_PARAM;
  return rtc().call(index, &dc_rtc_interf::get_battery_lowlevel, low);
}

BSP_API u32 dc_rtc_set_time_with_mask(u32 index, const dc_rtc_time *t, u32 mask) {
  if (!bsp::dev::args_ok("dc_rtc_set_time_with_mask", t, index, DC_RTC_NUM)) return DC_RTC_ERR_PARAM;
  return rtc().call(index, &dc_rtc_interf::set_time_with_mask, t, mask);
}
