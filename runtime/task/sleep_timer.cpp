// The library's sleeps and the periodic interval timer.
#include <errno.h>
#include <signal.h>
#include <sys/time.h>

#include "bsp/log.h"
#include "bsp/task.h"
#include "port/port.h"

namespace {

constexpr u32 kTimerLogFail = 0x02600001u;  // module 0x026, failure level
constexpr uint64_t kNsPerS = 1000000000ull;

// Sleeps s seconds plus ns nanoseconds through the port (which resumes an
// interrupted sleep with the remaining time).
u32 sleep_for(uint64_t s, uint64_t ns) {
  return bsp::port::sleep_ns(s * kNsPerS + ns) == 0 ? 0 : DC_TASK_ERR_PARAM;
}

}  // namespace

extern "C" {

BSP_API u32 dc_task_sleep_second(i32 s) {
  if (s < 0) return DC_TASK_ERR_PARAM;
  return sleep_for(static_cast<uint64_t>(s), 0);
}

BSP_API u32 dc_task_sleep_milisecond(u32 ms) { return sleep_for(ms / 1000u, (ms % 1000u) * 1000000ull); }

BSP_API u32 dc_task_sleep_microsecond(u32 us) { return sleep_for(us / 1000000u, (us % 1000000u) * 1000ull); }

BSP_API u32 dc_timer_init(i32 sec, i32 usec, void (*handler)(int)) {
  if (handler == nullptr) {
    dc_log_msg(kTimerLogFail, "dc timer handle is NULL!\n");
    return DC_TIMER_ERR_HANDLER;
  }
  struct sigaction sa = {};
  sa.sa_handler = handler;
  int rt = sigemptyset(&sa.sa_mask);
  if (rt != 0) {
    dc_log_msg(kTimerLogFail, "sigemptyset err!rt=%d\n", rt);
    return DC_TIMER_ERR_SIGNAL;
  }
  // Restarting: without it every blocking call of every thread in the
  // process would fail with EINTR at each expiry.
  sa.sa_flags = SA_RESTART;
  rt = sigaction(SIGALRM, &sa, nullptr);
  if (rt != 0) {
    dc_log_msg(kTimerLogFail, "sigaction err! rt=%d\n", rt);
    return DC_TIMER_ERR_SIGNAL;
  }
  struct itimerval it = {};
  it.it_value.tv_sec = sec;
  it.it_value.tv_usec = usec;
  it.it_interval = it.it_value;
  rt = setitimer(ITIMER_REAL, &it, nullptr);
  if (rt != 0) {
    dc_log_msg(kTimerLogFail, "setitimer err!sec=%x,us=%x,rt=%d\n", static_cast<unsigned>(sec),
               static_cast<unsigned>(usec), rt);
    return DC_TIMER_ERR_SETITIMER;
  }
  return 0;
}

}  // extern "C"
