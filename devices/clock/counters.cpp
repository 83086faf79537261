// Counter drivers of the clock class: the SoC's 64-bit counters read from a
// register window mapped with the UIO routines. One driver object type
// serves all six; a table row per driver gives where the count lies, how it
// is started and where the frequency comes from.
#include <bsp/clock.h>
#include <bsp/log.h>
#include <bsp/os.h>
#include <bsp/uio.h>
#include <errno.h>
#include <fcntl.h>

#include "port/port.h"

namespace {

constexpr u32 kWindow = 0x1000;
constexpr u32 kSysCounterWindow = 0x2000;
constexpr u32 kToviLog = 0x2110001, kToviNotice = 0x2110003;
constexpr u32 kT64Log = 0x2E00001, kT64Notice = 0x2E00003;
constexpr u32 kModule = 0x21;

enum class Kind { Tovi, SysCounter, V2, V3, Timer64, Ext };

// One register write of a start-up sequence (offset relative to the
// timer's register offset t).
struct Write {
  u32 off;
  u32 value;
};

struct Driver {
  Kind kind;
  u32 code_base;     // the driver's codes: base | number
  u32 lo, hi;        // count words, relative to t
  bool invert;       // down counter: count = NOT(register value)
  u32 ctl;           // control word checked before the start-up writes
  u32 ctl_running;   // bit that says the counter already runs
  const Write *start;
  u32 start_len;
};

constexpr Write kToviStart[] = {{0x200, 0}, {0x204, 0}, {0x208, 1}};
constexpr Write kV2Start[] = {{0x10, 0x42}, {0x04, 0xFFFFFFFF}, {0x00, 0xFFFFFFFF}, {0x24, 0xFFFFFFFF},
                              {0x20, 0xFFFFFFFF}, {0x0C, 0xFFFFFFFF}, {0x08, 0xFFFFFFFF}, {0x10, 0xC2}};
constexpr Write kV3Start[] = {{0x10, 0x1E}, {0x04, 0xFFFFFFFF}, {0x00, 0xFFFFFFFF},
                              {0x0C, 0xFFFFFFFF}, {0x08, 0xFFFFFFFF}, {0x10, 0x0F}};
constexpr Write kT64Start[] = {{0x10, 0x42}, {0x04, 0xFFFFFFFF}, {0x00, 0xFFFFFFFF}, {0x0C, 0xFFFFFFFF},
                               {0x08, 0xFFFFFFFF}, {0x24, 0xFFFFFFFF}, {0x20, 0xFFFFFFFF}, {0x10, 0xC2}};

template <size_t N>
constexpr u32 len(const Write (&)[N]) {
  return N;
}

constexpr Driver kDrivers[] = {
    {Kind::Tovi, 0x2110000, 0x200, 0x204, false, 0x208, 0x1, kToviStart, len(kToviStart)},
    {Kind::SysCounter, 0x2110000, 0x1008, 0x100C, false, 0, 0, nullptr, 0},
    {Kind::V2, 0x2E00000, 0x20, 0x24, true, 0x10, 0x80, kV2Start, len(kV2Start)},
    {Kind::V3, 0x2E00000, 0x08, 0x0C, true, 0x10, 0x01, kV3Start, len(kV3Start)},
    {Kind::Timer64, 0x2E00000, 0x08, 0x0C, true, 0x10, 0x80, kT64Start, len(kT64Start)},
    {Kind::Ext, 0x2E00000, 0x08, 0x0C, true, 0x10, 0x80, kT64Start, len(kT64Start)},
};

// Highest register offset (exclusive) a start-up sequence or count reaches.
constexpr u32 kTimerSpan = 0x28;

struct CounterObj {
  dc_clock_interf ops;  // first: the registry sees a dc_clock_interf
  const Driver *drv;
  void *map_base;  // the whole mapping, unmapped by destroy
  size_t map_len;
  volatile u8 *regs;  // register block (window data + t)
  u32 freq;
};

CounterObj *self(dc_clock_interf *o) { return reinterpret_cast<CounterObj *>(o); }

u32 rd(const CounterObj *c, u32 off) { return *reinterpret_cast<volatile const u32 *>(c->regs + off); }
void wr(CounterObj *c, u32 off, u32 v) { *reinterpret_cast<volatile u32 *>(c->regs + off) = v; }

// Reads the two halves high, low, high until the high word is stable, so a
// carry between the two reads cannot make the value jump by 2^32.
u64 read64(const CounterObj *c) {
  const Driver &d = *c->drv;
  u32 h1 = rd(c, d.hi), lo = 0, h2 = 0;
  for (int tries = 0; tries < 1000; tries++) {
    lo = rd(c, d.lo);
    h2 = rd(c, d.hi);
    if (h1 == h2) break;
    h1 = h2;
  }
  u64 raw = (static_cast<u64>(h2) << 32) | lo;
  return d.invert ? ~raw : raw;
}

u32 get_freq(dc_clock_interf *o, u32 *hz) {
  CounterObj *c = self(o);
  if (c == nullptr || hz == nullptr) return c == nullptr ? kT64Log : c->drv->code_base | 1;
  *hz = c->freq;
  return 0;
}

u32 get_count(dc_clock_interf *o, u64 *count) {
  CounterObj *c = self(o);
  if (c == nullptr || count == nullptr || c->regs == nullptr) return c == nullptr ? kT64Log : c->drv->code_base | 1;
  if (c->drv->kind == Kind::SysCounter && ((rd(c, 0x004) & 0x2) != 0 || (rd(c, 0x000) & 0x1) == 0)) {
    *count = 0;  // halted or not enabled
    return DC_CLOCK_TOVI_ERR_STOPPED;
  }
  *count = read64(c);
  return 0;
}

u32 get_max_val(dc_clock_interf *o, u64 *max) {
  CounterObj *c = self(o);
  if (c == nullptr || max == nullptr) return c == nullptr ? kT64Log : c->drv->code_base | 1;
  *max = ~0ull;
  return 0;
}

u32 nothing(dc_clock_interf *) { return 0; }

u32 destroy(dc_clock_interf *o) {
  CounterObj *c = self(o);
  if (c == nullptr) return 0;
  u32 rc = 0;
  if (c->map_base != nullptr && bsp::port::munmap(c->map_base, c->map_len) != 0) {
    dc_log_msg(c->drv->code_base | 1, "fail errno<%d>\n", errno);
    rc = 0xFFFFFFFFu;
  }
  dc_free(c);
  return rc;
}

// The frequency a kernel driver answers as a request's result; a negative
// result is a failure, not a frequency.
bool freq_from_node(const char *path, u32 request, u32 log, u32 *hz) {
  bsp::port::Fd fd(dc_open2(path, O_RDONLY | O_NOFOLLOW));
  if (!fd.ok()) {
    dc_log_msg(log, "open %s fail errno<%d>\n", path, errno);
    return false;
  }
  int r = dc_ioctl2(fd.get(), static_cast<int>(request));
  if (r < 0) {
    dc_log_msg(log, "get freq of %s fail, ret<%d> errno<%d>\n", path, r, errno);
    return false;
  }
  *hz = static_cast<u32>(r);
  return true;
}

// Maps len bytes at phys; on success the registers start at the window
// data plus t.
bool map_phys(CounterObj *c, u64 phys, u32 len, u32 flags, i32 *ret) {
  void *base = nullptr;
  u64 off = 0;
  *ret = uio_get_vaddr_with_phy_addr(phys, len, flags, &base, &off);
  if (*ret != 0) return false;
  c->map_base = base;
  c->map_len = static_cast<size_t>(off + len);
  c->regs = static_cast<volatile u8 *>(base) + off;
  return true;
}

// Starts the counter when it does not run yet.
void start_up(CounterObj *c) {
  const Driver &d = *c->drv;
  if (d.start == nullptr || (rd(c, d.ctl) & d.ctl_running) != 0) return;
  for (u32 i = 0; i < d.start_len; i++) wr(c, d.start[i].off, d.start[i].value);
}

u32 init_tovi(CounterObj *c, const void *param) {
  const u32 phys = *static_cast<const u32 *>(param);
  u32 hz = 0;
  if (!freq_from_node(DC_SYSCLK_DEV_PATH, DC_SYSCLK_CMD_GET_FREQ, kToviLog, &hz)) return DC_CLOCK_TOVI_ERR_OPEN;
  c->freq = hz;
  dc_log_msg(kToviNotice, "clock freq %d\n", static_cast<int>(hz));
  i32 ret = 0;
  if (!map_phys(c, phys, kWindow, UIO_MAP_CACHED, &ret)) {
    dc_log_msg(kToviLog, "get uio vaddr by phy addr(0x%llx) err, ret<%d>\n", static_cast<unsigned long long>(phys),
               ret);
    return DC_CLOCK_TOVI_ERR_OPEN;
  }
  start_up(c);
  return 0;
}

u32 init_syscounter(CounterObj *c, const void *param) {
  const u64 phys = *static_cast<const u64 *>(param);
  i32 ret = 0;
  if (!map_phys(c, phys, kSysCounterWindow, 0, &ret)) {
    dc_log_msg(kToviLog, "get uio vaddr by phy addr(0x%lx) err, ret<%d>\n", static_cast<unsigned long>(phys), ret);
    return 0xFFFFFFFFu;
  }
  c->freq = rd(c, 0x20);
  return 0;
}

u32 init_v2(CounterObj *c, const void *param) {
  auto *p = static_cast<const dc_clock_timer64_v2_param *>(param);
  i32 ret = 0;
  if (!map_phys(c, p->phys, kWindow, UIO_MAP_CACHED, &ret)) {
    dc_log_msg(kT64Log, "get uio vaddr by phy addr(0x%x) err, ret<%d>\n", p->phys, ret);
    return DC_TIMER64_ERR_OPEN;
  }
  c->freq = p->freq;
  start_up(c);
  return 0;
}

u32 init_v3(CounterObj *c, const void *param) {
  auto *p = static_cast<const dc_clock_timer64_v3_param *>(param);
  if (p->offset > kWindow - kTimerSpan) return DC_TIMER64_ERR_PARAM;
  i32 ret = 0;
  dc_log_msg(kT64Notice, "[clock_timer64_v3_init] uio_get_vaddr_with_phy_addr addr\xEF\xBC\x9A" "0x%x, size:0x1000\n",
             p->phys);
  if (!map_phys(c, p->phys, kWindow, UIO_MAP_CACHED, &ret)) {
    dc_log_msg(kT64Log, "get uio vaddr by phy addr(0x%x) err, ret<%d>\n", p->phys, ret);
    return DC_TIMER64_ERR_OPEN;
  }
  c->regs += p->offset;
  c->freq = p->freq;
  start_up(c);
  return 0;
}

u32 init_timer64(CounterObj *c, const void *param) {
  auto *p = static_cast<const dc_clock_timer64_param *>(param);
  if (p->offset > kWindow - kTimerSpan) return DC_TIMER64_ERR_PARAM;
  u32 hz = 0;
  if (!freq_from_node(DC_SYSCTL_DEV_PATH, DC_SYSCTL_CMD_GET_TIMER_FREQ, kT64Log, &hz)) return DC_TIMER64_ERR_OPEN;
  c->freq = hz;
  i32 ret = 0;
  if (!map_phys(c, p->phys, kWindow, UIO_MAP_CACHED, &ret)) {
    dc_log_msg(kT64Log, "get uio vaddr by phy addr(0x%x) err, ret<%d>\n", p->phys, ret);
    return DC_TIMER64_ERR_MAP;
  }
  c->regs += p->offset;
  start_up(c);
  return 0;
}

u32 init_ext(CounterObj *c, const void *param) {
  auto *p = static_cast<const dc_clock_timer64_ext_param *>(param);
  if (p->dev_name == nullptr || p->map_name == nullptr || p->offset > kWindow - kTimerSpan)
    return DC_TIMER64_ERR_PARAM;
  u32 hz = 0;
  if (!freq_from_node(DC_SYSCTL_DEV_PATH, DC_SYSCTL_CMD_GET_TIMER_FREQ, kT64Log, &hz)) return DC_TIMER64_ERR_OPEN;
  c->freq = hz;
  void *base = nullptr;
  i32 ret = uio_get_vaddr_by_name(p->dev_name, p->map_name, kWindow, UIO_MAP_CACHED, &base);
  if (ret != 0) {
    dc_log_msg(kT64Log, "get uio vaddr by name(%s, %s) err, ret<%d>\n", p->dev_name, p->map_name, ret);
    return DC_TIMER64_ERR_MAP;
  }
  c->map_base = base;
  c->map_len = kWindow;
  c->regs = static_cast<volatile u8 *>(base) + p->offset;
  start_up(c);
  return 0;
}

using InitFn = u32 (*)(CounterObj *, const void *);
constexpr InitFn kInit[] = {init_tovi, init_syscounter, init_v2, init_v3, init_timer64, init_ext};

u32 init(dc_clock_interf *o, void *param) {
  CounterObj *c = self(o);
  if (c == nullptr || param == nullptr) return c == nullptr ? kT64Log : c->drv->code_base | 1;
  if (c->map_base != nullptr) return c->drv->code_base | 2;  // already mapped
  return kInit[static_cast<int>(c->drv->kind)](c, param);
}

u32 install(dc_clock_interf **obj, Kind kind) {
  const Driver *d = &kDrivers[static_cast<int>(kind)];
  if (obj == nullptr) return d->code_base | 1;
  auto *c = static_cast<CounterObj *>(dc_malloc_zero(sizeof(CounterObj), kModule));
  if (c == nullptr) return d->code_base | 5;
  c->ops.init = init;
  c->ops.destroy = destroy;
  c->ops.self_test = nothing;
  c->ops.show = nothing;
  c->ops.get_freq = get_freq;
  c->ops.get_count = get_count;
  c->ops.get_max_val = get_max_val;
  c->drv = d;
  *obj = &c->ops;
  return 0;
}

}  // namespace

extern "C" {
BSP_API u32 dc_clock_tovi_install(dc_clock_interf **obj) { return install(obj, Kind::Tovi); }
BSP_API u32 dc_syscounter_install(dc_clock_interf **obj) { return install(obj, Kind::SysCounter); }
BSP_API u32 dc_clock_timer64_v2_install(dc_clock_interf **obj) { return install(obj, Kind::V2); }
BSP_API u32 dc_clock_timer64_v3_install(dc_clock_interf **obj) { return install(obj, Kind::V3); }
BSP_API u32 dc_clock_timer64_install(dc_clock_interf **obj) { return install(obj, Kind::Timer64); }
BSP_API u32 dc_clock_timer64_ext_install(dc_clock_interf **obj) { return install(obj, Kind::Ext); }
}
