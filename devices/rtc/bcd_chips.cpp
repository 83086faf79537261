// The four BCD clock-chip drivers (M41T83, DS3231, SA5005, RX890CE): one
// implementation driven by a table of what differs per chip (register
// map, week-day form, masks, masked-set form, battery, init, texts). The
// chip is reached only through the caller's register functions.
#include <fcntl.h>
#include <string.h>

#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/rtc.h"
#include "bsp/task.h"
#include "devices/registry/registry.h"
#include "devices/rtc/rtc_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace {

using bsp::rtc::Texts;

struct ChipObj;

enum class Wday { Number, OneHot };
enum class Masked { Block, Verified };
enum class Battery { Flag0F, Level84, BusCheck };

struct Chip {
  u32 module;  // driver module and sub-module: 0x151, 0x153, 0x154, 0x155
  Texts texts;
  const char *battery_err;  // show prints the battery state when set
  u8 base;                  // first register of the time image
  u8 lead;                  // registers before the seconds in the image (written 0)
  u8 date_at;               // image index where the date part begins
  u8 hour_mask, mday_mask, mon_mask;
  Wday wday;
  Masked masked;
  Battery battery;
  u32 (*init)(ChipObj *o);
};

struct ChipObj {
  dc_rtc_interf ops;
  dc_rtc_bus_ops bus;
  u32 need_init;  // M41T83: result of the last chip initialisation
  const Chip *chip;
};

constexpr u32 kLogFail = 1;  // log code of the RX890CE's lines (module 0, level 1)
constexpr unsigned kImageMax = 8;

u32 code(const Chip &c, u32 n) { return (c.module << 16) | n; }

u8 bcd(u32 v) { return static_cast<u8>(((v / 10) << 4) | (v % 10)); }
u32 unbcd(u8 r, u8 tens_mask) { return (r & 0x0Fu) + ((r >> 4) & tens_mask) * 10u; }

u32 read_regs(ChipObj *o, u32 reg, u32 count, u8 *buf) { return o->bus.read_reg(reg, count, buf); }
u32 write_regs(ChipObj *o, u32 reg, u32 count, const u8 *buf) { return o->bus.write_reg(reg, count, buf); }

unsigned image_len(const Chip &c) { return c.lead + 7u; }

// The register image of a full set.
void encode(const Chip &c, const dc_rtc_time *t, u8 *img) {
  memset(img, 0, kImageMax);
  u8 *r = img + c.lead;
  r[0] = bcd(t->sec) & 0x7F;
  r[1] = bcd(t->min) & 0x7F;
  r[2] = bcd(t->hour) & c.hour_mask;
  r[3] = c.wday == Wday::OneHot ? static_cast<u8>(1u << ((t->wday - 1) & 7)) : static_cast<u8>(t->wday & 7);
  r[4] = bcd(t->mday) & c.mday_mask;
  r[5] = bcd(t->mon) & c.mon_mask;
  r[6] = bcd(t->year);
}

u32 decode_wday(const Chip &c, u8 r) {
  if (c.wday == Wday::Number) return r & 7u;
  for (u32 n = 1; n <= 7; n++)
    if ((r >> n) == 0) return n;
  return 1;
}

// r points at the seconds register's value.
void decode(const Chip &c, const u8 *r, dc_rtc_time *t) {
  *t = dc_rtc_time{};
  t->sec = unbcd(r[0], 7);
  t->min = unbcd(r[1], 7);
  t->hour = unbcd(r[2], 3);
  t->wday = decode_wday(c, r[3]);
  t->mday = unbcd(r[4], 3);
  t->mon = unbcd(r[5], 1);
  t->year = unbcd(r[6], 0xF);
}

// The M41T83 repeats a failed chip initialisation before each operation.
void ensure_init(ChipObj *o) {
  if (o->need_init != 0 && o->chip->init != nullptr) o->need_init = o->chip->init(o);
}

ChipObj *self(dc_rtc_interf *p) { return reinterpret_cast<ChipObj *>(p); }

u32 get_time(dc_rtc_interf *p, dc_rtc_time *t) {
  ChipObj *o = self(p);
  const Chip &c = *o->chip;
  if (t == nullptr) return code(c, 1);
  ensure_init(o);
  u8 img[kImageMax];
  if (u32 r = read_regs(o, c.base, image_len(c), img)) return r;  // t untouched: never stale
  decode(c, img + c.lead, t);
  return 0;
}

u32 set_time(dc_rtc_interf *p, const dc_rtc_time *t) {
  ChipObj *o = self(p);
  const Chip &c = *o->chip;
  if (t == nullptr || !bsp::rtc::fields_ok(t, 0)) return code(c, 1);
  ensure_init(o);
  u8 img[kImageMax];
  encode(c, t, img);
  return write_regs(o, c.base, image_len(c), img);
}

// Seconds since midnight of a time.
u32 day_seconds(const dc_rtc_time &t) { return t.hour * 3600u + t.min * 60u + t.sec; }

u32 month_days(u32 mon, u32 year) {
  static const u8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return mon == 2 && year % 4 == 0 ? 29u : kDays[(mon - 1) % 12];
}

bool same_date(const dc_rtc_time &a, const dc_rtc_time &b) {
  return a.wday == b.wday && a.mday == b.mday && a.mon == b.mon && a.year == b.year;
}

// The date a day later (the clock may pass midnight between the write and
// the read-back).
dc_rtc_time next_day(dc_rtc_time d) {
  d.wday = d.wday % 7 + 1;
  if (++d.mday > month_days(d.mon, d.year)) {
    d.mday = 1;
    if (++d.mon > 12) {
      d.mon = 1;
      d.year = (d.year + 1) % 100;
    }
  }
  return d;
}

// DS3231 and RX890CE: the registers one at a time, read back and compared,
// up to 5 attempts 10 ms apart.
u32 verified_set(ChipObj *o, const dc_rtc_time *t, u32 mask, const u8 *img) {
  const Chip &c = *o->chip;
  const bool time = mask == DC_RTC_MASK_TIME;
  const u32 first = time ? 0u : c.date_at;
  const u32 n = time ? c.date_at : 7u - c.date_at;
  for (int attempt = 0; attempt < 5; attempt++) {
    if (attempt > 0) dc_task_sleep_milisecond(10);
    for (u32 i = 0; i < n; i++) {
      if (u32 r = write_regs(o, c.base + first + i, 1, img + first + i)) return r;
    }
    u8 back[kImageMax] = {};
    if (u32 r = read_regs(o, c.base + first, n, back + first)) return r;
    dc_rtc_time got;
    decode(c, back, &got);
    if (time) {
      // Within two seconds after what was written, also across midnight.
      if ((day_seconds(got) + 86400u - day_seconds(*t)) % 86400u < 2) return 0;
    } else if (same_date(got, *t) || same_date(got, next_day(*t))) {
      return 0;
    }
  }
  return code(c, 6);
}

u32 set_time_with_mask(dc_rtc_interf *p, const dc_rtc_time *t, u32 mask) {
  ChipObj *o = self(p);
  const Chip &c = *o->chip;
  // The fields the mask writes are checked: an out-of-range value would be
  // stored as a nonsense BCD pattern.
  if (t == nullptr || mask == 0 || !bsp::rtc::fields_ok(t, mask)) return code(c, 1);
  ensure_init(o);
  u8 img[kImageMax];
  encode(c, t, img);
  if (c.masked == Masked::Verified) return verified_set(o, t, mask, img + c.lead);
  // One block: the time part with the lead registers, or the date part.
  const u32 date_start = c.lead + c.date_at;
  if (mask == DC_RTC_MASK_TIME) return write_regs(o, c.base, date_start, img);
  return write_regs(o, c.base + date_start, image_len(c) - date_start, img + date_start);
}

u32 get_battery(dc_rtc_interf *p, u32 *low) {
  ChipObj *o = self(p);
  const Chip &c = *o->chip;
  if (low == nullptr) return code(c, 1);
  ensure_init(o);
  u8 v = 0;
  switch (c.battery) {
    case Battery::Flag0F:
      if (u32 r = read_regs(o, 0x0F, 1, &v)) return r;
      *low = (v & 0x10) != 0 ? 1 : 0;
      return 0;
    case Battery::Level84:
      if (u32 r = read_regs(o, 0xFFFFFF84u, 1, &v)) return r;
      *low = v < 144 ? 1 : 0;
      return 0;
    case Battery::BusCheck:
      if (u32 r = read_regs(o, 0x00, 1, &v)) return r;
      *low = 0;
      return 0;
  }
  return code(c, 1);
}

u32 self_test(dc_rtc_interf *p) {
  const Chip &c = *self(p)->chip;
  return bsp::rtc::self_test(p, c.texts, code(c, 6));
}

u32 show(dc_rtc_interf *p) {
  const Chip &c = *self(p)->chip;
  if (u32 r = bsp::rtc::show_time(p, c.texts)) return r;
  if (c.battery_err == nullptr) return 0;
  u32 low = 0;
  if (u32 r = get_battery(p, &low)) {
    dc_mml_scmd_printf(c.battery_err, r);
    return r;
  }
  dc_mml_scmd_printf("battery state       : %s\n", low != 0 ? "low" : "normal");
  return 0;
}

u32 destroy(dc_rtc_interf *p) {
  dc_free(p);
  return 0;
}

// Copies the caller's register functions; both must be given.
u32 copy_bus(ChipObj *o, const void *param) {
  const Chip &c = *o->chip;
  if (param == nullptr) return code(c, 1);
  if (int e = bsp::memcpy_s(&o->bus, sizeof o->bus, param, sizeof(dc_rtc_bus_ops))) return static_cast<u32>(e);
  if (o->bus.read_reg == nullptr || o->bus.write_reg == nullptr) return code(c, 1);
  return 0;
}

// ---- M41T83 ----
// Halt-update flag cleared, oscillator started, the control bit of 0x13
// set, then 20 ms for the oscillator. The first failure is the result.
u32 m41t83_chip_init(ChipObj *o) {
  u8 v = 0;
  if (u32 r = read_regs(o, 0x0C, 1, &v)) return r;
  if ((v & 0x40) != 0) {
    v = static_cast<u8>(v & ~0x40);
    if (u32 r = write_regs(o, 0x0C, 1, &v)) return r;
  }
  u32 result = read_regs(o, 0x01, 1, &v);
  if (result == 0 && (v & 0x80) != 0) {
    v = static_cast<u8>(v & ~0x80);
    result = write_regs(o, 0x01, 1, &v);
  }
  u32 r3 = read_regs(o, 0x13, 1, &v);
  if (r3 == 0 && (v & 0x01) == 0) {
    v = static_cast<u8>(v | 0x01);
    r3 = write_regs(o, 0x13, 1, &v);
  }
  if (result == 0) result = r3;
  dc_task_sleep_milisecond(20);
  return result;
}

u32 m41t83_init(dc_rtc_interf *p, void *param) {
  ChipObj *o = self(p);
  if (u32 r = copy_bus(o, param)) {
    dc_mml_scmd_printf("memcpy_s error!\n");
    return r;
  }
  o->need_init = m41t83_chip_init(o);
  return 0;
}

u32 plain_init(dc_rtc_interf *p, void *param) {
  ChipObj *o = self(p);
  u32 r = copy_bus(o, param);
  if (r != 0 && o->chip->module == 0x153) return 1;  // SA5005
  return r;
}

// ---- RX890CE ----
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) bsp::port::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

u32 rx890ce_init(dc_rtc_interf *p, void *param) {
  ChipObj *o = self(p);
  if (copy_bus(o, param) != 0) return DC_RTC_RX890CE_ERR_BROKEN;
  // The descriptor is closed on every path.
  Fd tag(bsp::port::open(DC_RTC_VER_TAG_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  u8 v = 0;
  if (u32 r = read_regs(o, DC_RTC_RX890CE_FSELREG, 1, &v)) {
    dc_log_msg(kLogFail, "init_chip get RTC_FSELREG faild:0x%x\n", r);
    return r;
  }
  dc_log_msg(kLogFail, "init_chip RTC_FSELREG:0x%x, ver_flag:0x%x\n", v, tag.ok() ? 1u : 0u);
  if ((v & 0x0C) != 0) return 0;
  if (tag.ok()) {
    // Settings lost: a known time first.
    const dc_rtc_time t = {0, 0, 16, 31, 12, 1, 1, 0, 0};
    if (u32 r = p->set_time(p, &t)) {
      dc_log_msg(kLogFail, "init_chip rx890ce_set_time faild:0x%x\n", r);
      return r;
    }
  }
  const u8 w = static_cast<u8>(v | 0x0C);
  if (u32 r = write_regs(o, DC_RTC_RX890CE_FSELREG, 1, &w)) {
    dc_log_msg(kLogFail, "init_chip burst_write_reg faild:0x%x\n", r);
    return r;
  }
  if (!tag.ok()) {
    Fd made(bsp::port::open(DC_RTC_VER_TAG_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!made.ok()) dc_log_msg(0x1550002u, "init_chip create %s failed\n", DC_RTC_VER_TAG_FILE);
  }
  return 0;
}

const Chip kM41t83 = {0x151,
                      {"m41t83_get_time err,rc=0x%x\n", "m41t83 does not work well!,sec[0]=%d,sec[1]=%d\n",
                       "m41t83 work well!\n", "----------this is M41T83----------\n"},
                      "m41t83_get_battery_lowlevel err,rc=0x%x\n",
                      0x00, 1, 3, 0x7F, 0x3F, 0x1F, Wday::Number, Masked::Block, Battery::Flag0F,
                      m41t83_chip_init};
const Chip kDs3231 = {0x154,
                      {"ds3231_get_time err,rc=0x%x\n", "ds3231 does not work well!,sec[0]=%d,sec[1]=%d\n",
                       "ds3231 work well!\n", "----------this is DS3231----------\n"},
                      nullptr,
                      0x00, 0, 3, 0x7F, 0x3F, 0x1F, Wday::Number, Masked::Verified, Battery::BusCheck,
                      nullptr};
const Chip kSa5005 = {0x153,
                      {"sa5005_get_time error,rc=0x%x\n", "sa5005 does not work well!,sec[0]=%d,sec[1]=%d\n",
                       "sa5005 work well!\n", "----------this is SA5005----------\n"},
                      "sa5005_get_battery_lowlevel err,rc=0x%x\n",
                      0x13, 0, 3, 0x3F, 0xFF, 0xFF, Wday::Number, Masked::Block, Battery::Level84,
                      nullptr};
const Chip kRx890ce = {0x155,
                       {"rx890ce_get_time err, rc=0x%x\n", "rx890ce does not work well!, sec[0]=%d, sec[1]=%d\n",
                        "rx890ce work well!\n", "----------this is RX890CE----------\n"},
                       nullptr,
                       0x00, 0, 3, 0x7F, 0x3F, 0x1F, Wday::OneHot, Masked::Verified, Battery::BusCheck,
                       nullptr};

u32 install(const Chip &c, u32 (*init)(dc_rtc_interf *, void *), dc_rtc_interf **out) {
  return bsp::dev::install_driver<ChipObj>(out, code(c, 1), code(c, 5), [&](ChipObj *o) {
    o->ops = {init, destroy, self_test, show, set_time, get_time, get_battery, set_time_with_mask};
    o->chip = &c;
  });
}

}  // namespace

BSP_API u32 dc_rtc_m41t83_install(dc_rtc_interf **obj) { return install(kM41t83, m41t83_init, obj); }
BSP_API u32 dc_rtc_ds3231_install(dc_rtc_interf **obj) { return install(kDs3231, plain_init, obj); }
BSP_API u32 dc_rtc_sa5005_install(dc_rtc_interf **obj) { return install(kSa5005, plain_init, obj); }
BSP_API u32 dc_rtc_rx890ce_install(dc_rtc_interf **obj) { return install(kRx890ce, rx890ce_init, obj); }
