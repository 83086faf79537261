// The clock class: one clock source in slot 0 of the device registry, and
// on top of it counts converted into seconds and nanoseconds and a busy
// wait. The count of the clock in slot 0 also appears in every log prefix.
#include <bsp/clock.h>
#include <bsp/error.h>
#include <bsp/log.h>
#include <stdio.h>

#include "devices/registry/registry.h"
#include "port/port.h"
#include "runtime/log/log_core.h"

extern "C" {
BSP_API dc_clock_interf *g_clock_interf = nullptr;
}

namespace {

constexpr u32 kLogFail = 0x2100001;

struct ClockClass {
  using Obj = dc_clock_interf;
  static constexpr bsp::dev::ClassInfo kInfo = {DC_MID_CLOCK, 1, false, bsp::dev::SlotLock::None, 0};
  static bool complete(const Obj &o) { return o.get_freq != nullptr && o.get_count != nullptr; }
  static void init_failed(u32 code) {
    printf("clock init fail 0x%x\n", code);
    fflush(stdout);
  }
};
using ClockRegistry = bsp::dev::Registry<ClockClass>;

ClockRegistry &clocks() {
  static ClockRegistry r(&g_clock_interf, nullptr);
  return r;
}

u32 code(u32 n) { return ClockRegistry::code(n); }

// Source of the clock count in log prefixes: false while slot 0 is empty.
bool clock0_count(uint64_t *count) {
  u64 c = 0;
  if (clocks().call(0, &dc_clock_interf::get_count, &c) != 0) return false;
  *count = c;
  return true;
}

// Looks up the clock of index for a query with an output; checks in the
// order the class reports them: argument, presence, operation.
template <class Op, class... A>
u32 query(i32 index, const void *out, Op op, A... args) {
  if (index != 0 || out == nullptr) return code(DC_ERR_INVALID_PARAM);
  return clocks().call(0, op, args...);
}

}  // namespace

extern "C" {

BSP_API u32 dc_new_clock(u32 index, const dc_dev_desc *desc) {
  u32 r = clocks().create(index, desc);
  if (r == 0) bsp::logcore::set_clock0_source(clock0_count);
  return r;
}

BSP_API u32 dc_delete_clock(u32 index) { return clocks().remove(index); }
BSP_API u32 dc_clock_self_test(u32 index) { return clocks().self_test(index); }
BSP_API u32 dc_clock_show(u32 index) { return clocks().show(index); }

BSP_API u32 dc_clock_get_freq(i32 index, u32 *hz) {
  return query(index, hz, &dc_clock_interf::get_freq, hz);
}

BSP_API u32 dc_clock_get_64(i32 index, u64 *count) {
  return query(index, count, &dc_clock_interf::get_count, count);
}

BSP_API u32 dc_clock_get_max_val(i32 index, u64 *max) {
  return query(index, max, &dc_clock_interf::get_max_val, max);
}

BSP_API u32 dc_clock_get_32(i32 index, u32 *count) {
  return query(index, count, [&](dc_clock_interf *o) {
    if (o->get_count == nullptr) return code(DC_ERR_NO_OPERATION);
    u64 c = 0;
    u32 r = o->get_count(o, &c);
    if (r == 0) *count = static_cast<u32>(c);
    return r;
  });
}

BSP_API u32 dc_clock_get_time(i32 index, u64 *sec, u32 *nsec) {
  if (sec == nullptr) return code(DC_ERR_INVALID_PARAM);
  return query(index, nsec, [&](dc_clock_interf *o) {
    if (o->get_freq == nullptr || o->get_count == nullptr) return code(DC_ERR_NO_OPERATION);
    u32 f = 0;
    u64 c = 0;
    if (u32 r = o->get_freq(o, &f)) return r;
    if (u32 r = o->get_count(o, &c)) return r;
    if (f == 0) {
      dc_log_msg(kLogFail, "g_clock_interf[%d] freq 0 error\n", 0);
      return static_cast<u32>(DC_CLOCK_ERR_NO_FREQ);
    }
    // Exact for every frequency, whole MHz or not.
    *sec = c / f;
    *nsec = static_cast<u32>((c % f) * 1000000000ull / f);
    return 0u;
  });
}

BSP_API u32 dc_clock_delay_us(u32 index, u32 us) {
  if (index != 0 || us > DC_CLOCK_DELAY_MAX_US) {
    dc_log_msg(1, "para(%u, %u) error\n", index, us);
    return code(DC_ERR_INVALID_PARAM);
  }
  ClockRegistry::Ref ref;
  if (clocks().acquire(0, ref) != 0) {
    dc_log_msg(kLogFail, "g_clock_interf[%d] null\n", 0);
    return code(DC_ERR_NOT_CREATED);
  }
  if (us == 0) return 0;
  dc_clock_interf *o = ref.get();
  if (o->get_max_val == nullptr || o->get_count == nullptr || o->get_freq == nullptr) {
    dc_log_msg(kLogFail, "g_clock_interf[%u] init error\n", 0u);
    return code(DC_ERR_NOT_CREATED);
  }
  u64 max = 0, start = 0;
  u32 f = 0;
  if (u32 r = o->get_max_val(o, &max)) return r;
  if (u32 r = o->get_freq(o, &f)) return r;
  if (f == 0) {
    // Without a frequency no tick count stands for any time.
    dc_log_msg(kLogFail, "g_clock_interf[%u] freq 0 error\n", 0u);
    return DC_CLOCK_ERR_NO_FREQ;
  }
  if (u32 r = o->get_count(o, &start)) return r;
  // Ticks for us microseconds, rounded up, exact for every frequency.
  const u64 ticks = (static_cast<u64>(us) * f + 999999u) / 1000000u;
  // Ticks elapsed since start on a counter that runs from 0 to max and
  // wraps to 0.
  auto elapsed = [&](u64 now) { return now >= start ? now - start : (max - start) + now + 1; };
  // A counter that does not advance (a gated clock) must not hold the
  // caller for ever: no wait lasts longer than the longest one allowed,
  // measured in real time (looked at every few polls).
  const u64 deadline = bsp::port::monotonic_ns() + static_cast<u64>(DC_CLOCK_DELAY_MAX_US) * 1000u;
  for (u32 polls = 1;; polls++) {
    u64 now = 0;
    if (u32 r = o->get_count(o, &now)) return r;
    if (elapsed(now) >= ticks) return 0;
    if (polls % 64 == 0 && bsp::port::monotonic_ns() > deadline) {
      dc_log_msg(kLogFail, "g_clock_interf[%u] count stalled, %u us not reached\n", 0u, us);
      return DC_CLOCK_ERR_STALLED;
    }
  }
}

}  // extern "C"
