// The software clock: time kept in the caller's state record as
// ticks + offset seconds since the start of year 0 (1988), advanced by the
// process's one-second interval timer.
//
// Each clock has its own semaphore (share id 0x1520001, so processes using
// one record exclude each other) and its own record. The tick is a signal
// handler: it only adds to `ticks` of the records of the clocks that run
// the timer, with atomic increments, so it needs no lock and a get_time
// never sees a torn count. The timer is disarmed when the last clock that
// runs it is destroyed.
#include <sched.h>
#include <string.h>

#include <atomic>

#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/rtc.h"
#include "bsp/sem.h"
#include "bsp/task.h"
#include "devices/registry/registry.h"
#include "devices/rtc/rtc_internal.h"
#include "runtime/securec/securec.h"

namespace {

constexpr u32 kLogFail = 0x1520001u;
constexpr u32 kLogNotice = 0x1520003u;
constexpr u32 kDay = 86400u;
constexpr u32 kBaseYear = 1988;  // the clock's year 0
constexpr unsigned kTicked = 16; // clocks that can run the tick at once
constexpr u32 kMaxYear = 135;    // the last year whose seconds fit in 32 bits

struct SoftObj {
  dc_rtc_interf ops;
  dc_rtc_softsim_param param;
  void *sem;
  int tick_slot;  // index in g_ticked, -1 when this clock does not tick
};

// Records the tick advances, and the number of handlers running.
std::atomic<dc_rtc_softsim_state *> g_ticked[kTicked];
std::atomic<int> g_in_tick{0};
std::atomic<int> g_timer_users{0};

u32 &ticks_of(dc_rtc_softsim_state *s) { return s->ticks; }

void on_tick(int) {
  g_in_tick.fetch_add(1);
  for (auto &slot : g_ticked) {
    dc_rtc_softsim_state *s = slot.load();
    if (s != nullptr) std::atomic_ref<u32>(ticks_of(s)).fetch_add(1, std::memory_order_relaxed);
  }
  g_in_tick.fetch_sub(1);
}

u32 load_ticks(dc_rtc_softsim_state *s) { return std::atomic_ref<u32>(ticks_of(s)).load(std::memory_order_relaxed); }

bool leap(u32 y) {
  const u32 year = kBaseYear + y;
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}
u32 year_days(u32 y) { return leap(y) ? 366u : 365u; }
u32 month_days(u32 m, u32 y) {
  static const u8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29u : kDays[m - 1];
}

// Seconds since the start of year 0 of the state's date and time (month
// 1..12, checked by the callers).
u32 seconds_of(const dc_rtc_softsim_state &s) {
  u32 days = 0;
  for (u32 y = 0; y < s.year; y++) days += year_days(y);
  for (u32 m = 1; m < s.month; m++) days += month_days(m, s.year);
  days += s.day - 1u;
  return ((days * 1440u) + s.hour * 60u + s.min) * 60u + s.sec;
}

SoftObj *self(dc_rtc_interf *p) { return reinterpret_cast<SoftObj *>(p); }

// The clock's semaphore for a scope; a failing take is logged.
struct Locked : bsp::dev::SemHold {
  explicit Locked(SoftObj *o) : SemHold(o->sem) {
    if (!ok()) dc_log_msg(kLogFail, "sem down err!rt=%x\n", result());
  }
};

u32 get_time(dc_rtc_interf *p, dc_rtc_time *t) {
  if (t == nullptr) return DC_RTC_SOFT_ERR_PARAM;
  SoftObj *o = self(p);
  Locked lock(o);
  if (!lock.ok()) return DC_RTC_SOFT_ERR_SEM_DOWN;
  dc_rtc_softsim_state *st = o->param.state;
  const u32 s = load_ticks(st) + st->offset;
  u32 n = s / kDay + 1;  // day number, 1 = the first day of year 0
  u32 year = 0;
  while (n > year_days(year)) {
    n -= year_days(year);
    year++;
  }
  u32 mon = 1;
  while (n > month_days(mon, year)) {
    n -= month_days(mon, year);
    mon++;
  }
  const u32 tod = s % kDay;
  st->year = static_cast<u8>(year);
  st->month = static_cast<u8>(mon);
  st->day = static_cast<u8>(n);
  st->wday = 0;
  st->hour = static_cast<u8>(tod / 3600);
  st->min = static_cast<u8>(tod / 60 % 60);
  st->sec = static_cast<u8>(tod % 60);
  st->zero = 0;
  *t = dc_rtc_time{st->sec, st->min, st->hour, st->day, st->month, st->year, 0, 0, 0};
  return 0;
}

// Stores the fields mask selects (0: all) and recomputes the offset. The
// stored fields are range-checked first: a month outside 1..12 would index
// past the month table.
u32 store(SoftObj *o, const dc_rtc_time *t, u32 mask) {
  if (t == nullptr) return DC_RTC_SOFT_ERR_PARAM;
  dc_rtc_time v = *t;
  if (v.mon == 0) v.mon = 1;
  if (v.mday == 0) v.mday = 1;
  // Years count from 1988 and reach as far as the 32-bit second count
  // does (2123); the other fields have their usual ranges.
  const u32 year = v.year;
  v.year = 0;
  if (!bsp::rtc::fields_ok(&v, mask) || (mask != DC_RTC_MASK_TIME && year > kMaxYear)) return DC_RTC_SOFT_ERR_PARAM;
  v.year = year;
  Locked lock(o);
  if (!lock.ok()) return DC_RTC_SOFT_ERR_SEM_DOWN;
  dc_rtc_softsim_state *st = o->param.state;
  if (mask != DC_RTC_MASK_TIME) {
    st->year = static_cast<u8>(v.year);
    st->month = static_cast<u8>(v.mon);
    st->day = static_cast<u8>(v.mday);
    st->wday = static_cast<u8>(v.wday);
  }
  if (mask != DC_RTC_MASK_DATE) {
    st->hour = static_cast<u8>(v.hour);
    st->min = static_cast<u8>(v.min);
    st->sec = static_cast<u8>(v.sec);
  }
  // Fields kept from the state may be anything the record held.
  if (st->month < 1 || st->month > 12 || st->day < 1 || st->day > 31 || st->hour > 23 || st->min > 59 ||
      st->sec > 59)
    return DC_RTC_SOFT_ERR_PARAM;
  st->offset = seconds_of(*st) - load_ticks(st);
  return 0;
}

u32 set_time(dc_rtc_interf *p, const dc_rtc_time *t) { return store(self(p), t, 0); }

u32 set_time_with_mask(dc_rtc_interf *p, const dc_rtc_time *t, u32 mask) {
  if (mask != DC_RTC_MASK_TIME && mask != DC_RTC_MASK_DATE) return DC_RTC_SOFT_ERR_PARAM;
  return store(self(p), t, mask);
}

const bsp::rtc::Texts kTexts = {"rtc_softsim_get_time err,rc=0x%x\n",
                                "softsim does not work well!,sec[0]=%d,sec[1]=%d\n", "rtc softsim work well!\n",
                                "----------this is softsim----------\n"};

u32 self_test(dc_rtc_interf *p) { return bsp::rtc::self_test(p, kTexts, DC_RTC_SOFT_ERR_BROKEN); }
u32 show(dc_rtc_interf *p) { return bsp::rtc::show_time(p, kTexts); }

void stop_ticking(SoftObj *o) {
  if (o->tick_slot < 0) return;
  g_ticked[o->tick_slot].store(nullptr);
  o->tick_slot = -1;
  // A handler running on another thread may still hold the record.
  while (g_in_tick.load() != 0) sched_yield();
  if (g_timer_users.fetch_sub(1) == 1) dc_timer_init(0, 0, on_tick);  // a zero period disarms
}

u32 destroy(dc_rtc_interf *p) {
  SoftObj *o = self(p);
  stop_ticking(o);
  if (o->sem != nullptr) dc_sem_delete(o->sem);
  dc_free(o);
  return 0;
}

u32 init(dc_rtc_interf *p, void *param) {
  SoftObj *o = self(p);
  o->tick_slot = -1;
  if (param == nullptr || bsp::memcpy_s(&o->param, sizeof o->param, param, sizeof o->param) != bsp::EOK ||
      o->param.state == nullptr) {
    dc_log_msg(kLogFail, "memcpy_s error!");
    return DC_RTC_SOFT_ERR_CREATE;
  }
  o->sem = dc_sem_create(DC_SEM_SHARED, 1, DC_RTC_SOFT_SHARE_ID);
  if (o->sem == nullptr) {
    dc_log_msg(kLogFail, "create sem err!");
    return DC_RTC_SOFT_ERR_CREATE;
  }
  dc_rtc_softsim_state *st = o->param.state;
  {
    Locked lock(o);
    if (!lock.ok()) return DC_RTC_SOFT_ERR_SEM_DOWN;
    const u8 zero[4] = {};
    if (memcmp(st, zero, sizeof zero) == 0) {
      st->year = 2;
      st->month = 1;
      st->day = 1;
      st->wday = 2;
      st->hour = st->min = st->sec = st->zero = 0;
      std::atomic_ref<u32>(ticks_of(st)).store(63158400u);
      dc_log_msg(kLogNotice, "init softsim rtc to 1990-1-1!\n");
    }
  }
  if (o->param.run_timer != 1) return 0;
  for (unsigned i = 0; i < kTicked && o->tick_slot < 0; i++) {
    dc_rtc_softsim_state *expected = nullptr;
    if (g_ticked[i].compare_exchange_strong(expected, st)) o->tick_slot = static_cast<int>(i);
  }
  if (o->tick_slot < 0) {
    dc_log_msg(kLogFail, "init dc timer err!rt=%x\n", 0u);
    return DC_RTC_SOFT_ERR_TIMER;
  }
  if (g_timer_users.fetch_add(1) == 0) {
    u32 r = dc_timer_init(1, 0, on_tick);
    if (r != 0) {
      dc_log_msg(kLogFail, "init dc timer err!rt=%x\n", r);
      g_ticked[o->tick_slot].store(nullptr);
      o->tick_slot = -1;
      g_timer_users.fetch_sub(1);
      return DC_RTC_SOFT_ERR_TIMER;
    }
  }
  return 0;
}

}  // namespace

BSP_API u32 dc_rtc_softsim_install(dc_rtc_interf **obj) {
  return bsp::dev::install_driver<SoftObj>(obj, DC_RTC_SOFT_ERR_PARAM, DC_RTC_SOFT_ERR_NOMEM, [](SoftObj *o) {
    o->ops = {init, destroy, self_test, show, set_time, get_time, nullptr, set_time_with_mask};
    o->tick_slot = -1;
  });
}
