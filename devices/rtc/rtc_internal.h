// Pieces the RTC drivers share: the field ranges, the self test and the
// time part of the show.
#pragma once

#include "bsp/rtc.h"

namespace bsp::rtc {

// Whether the fields a set writes lie in their ranges (sec, min 0..59, hour
// 0..23, mday 1..31, mon 1..12, year 0..99, wday 1..7): mask 0 all fields,
// DC_RTC_MASK_TIME the time fields, DC_RTC_MASK_DATE the date fields; any
// other mask is refused.
bool fields_ok(const dc_rtc_time *t, u32 mask);

// The driver's lines of the self test and the show.
struct Texts {
  const char *get_err;  // "..._get_time err,rc=0x%x\n"
  const char *broken;   // "... does not work well!,sec[0]=%d,sec[1]=%d\n"
  const char *working;  // "... work well!\n"
  const char *banner;   // "----------this is ...----------\n"
};

// get_time, two seconds' sleep, get_time: broken_code when the seconds did
// not change, else 0; a failing read or sleep prints get_err and returns
// its code.
u32 self_test(dc_rtc_interf *o, const Texts &x, u32 broken_code);
// get_time (failure: get_err, its code), then the banner, the time and the
// day of week. 0 when shown.
u32 show_time(dc_rtc_interf *o, const Texts &x);

}  // namespace bsp::rtc
