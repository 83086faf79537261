// Board configuration records and queries.
//
// The CPU frequency and the debug mode are kept as 4-byte records in flash
// (a 16-bit marker over a 16-bit value) at a flash slot and offset the host
// configures; both settings share one routine over one row each (kSettings).
// The other services forward to the host's functions (real CPU frequency,
// power-up mark) or to kernel drivers (network clock, RC word, die id,
// junction temperature), read the kernel command line (DDR size) or reach a
// flag word in on-chip SRAM (memory isolation).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "runtime/task/cancel.h"
#include "bsp/boardcfg.h"
#include "bsp/bootheader.h"
#include "bsp/flash.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/uio.h"
#include "nbdrv/kept_fd.h"
#include "nbdrv/sysctl.h"
#include "port/port.h"

BSP_API i32 g_dieid_fd = -1;

namespace bsp::nb::boardcfg {
namespace {

// ---- Flash-backed settings ---------------------------------------------------

struct Setting {
  u32 code;  // error code and log code (level 1) of the service
  u32 marker;
  const char *not_configured_set;
  const char *not_configured_get;
  const char *null_get;
  const char *range;  // with the value
  const char *set_failed;
  const char *get_failed;
  bool default_without_marker;  // a record without the marker reads as kDefault
};

enum Which : uint8_t { kCpuFreq = 0, kDebugMode = 1 };

constexpr Setting kSettings[] = {
    {DC_CPU_FREQ_ERR, DC_CPU_FREQ_MARKER, "Please config cpu frequency module firstly!\r\n",
     "Please cpu frequency module firstly!\r\n", "param is NULL\n", "cpu frequency %u out of range!\r\n",
     "cpu frequency set failed!\r\n", "cpu frequency get failed!\r\n", false},
    {DC_DEBUG_MODE_ERR, DC_DEBUG_MODE_MARKER, "Please config debug firstly!\r\n", "Please config debug firstly!\r\n",
     "config_value is null pointer!\r\n", "debug mode %u out of range!\r\n", "debug set failed!\r\n",
     "debug get failed!\r\n", true},
};
static_assert((DC_CPU_FREQ_ERR & 0xFu) == 1 && (DC_DEBUG_MODE_ERR & 0xFu) == 1, "codes log at level 1");

struct Place {
  bool configured = false;
  u32 flash_index = 0;
  u32 offset = 0;
};

std::mutex g_cfg_mu;
Place g_place[2];
dc_cpu_freq_measure_fn g_measure = nullptr;

bool place_of(Which w, Place *out) {
  bsp::NoCancel no_cancel;  // a deleted task gives the lock back first
  std::lock_guard<std::mutex> g(g_cfg_mu);
  *out = g_place[w];
  return out->configured;
}

void configure(Which w, u32 flash_index, u32 offset) {
  bsp::NoCancel no_cancel;  // a deleted task gives the lock back first
  std::lock_guard<std::mutex> g(g_cfg_mu);
  g_place[w] = {true, flash_index, offset};
}

// A value above 16 bits would run into the marker half and the record would
// no longer read back: it is refused.
u32 set_value(Which w, u32 value) {
  const Setting &s = kSettings[w];
  Place p;
  if (!place_of(w, &p)) {
    dc_log_msg(s.code, "%s", s.not_configured_set);
    return s.code;
  }
  if (value > DC_BOARDCFG_VALUE_MAX) {
    dc_log_msg(s.code, s.range, value);
    return s.code;
  }
  u32 record = s.marker | value;
  u32 r = dc_flash_write(p.flash_index, p.offset, sizeof record, &record);
  if (r != 0) {
    dc_log_msg(s.code, "%s", s.set_failed);
    return r;
  }
  return 0;
}

constexpr u32 kMarkerMask = 0xFFFF0000u;

u32 get_value(Which w, u32 *value) {
  const Setting &s = kSettings[w];
  if (value == nullptr) {
    dc_log_msg(s.code, "%s", s.null_get);
    return s.code;
  }
  Place p;
  if (!place_of(w, &p)) {
    dc_log_msg(s.code, "%s", s.not_configured_get);
    return s.code;
  }
  u32 record = 0;
  u32 r = dc_flash_read(p.flash_index, p.offset, sizeof record, &record);
  if (r != 0) {
    dc_log_msg(s.code, "%s", s.get_failed);
    return r;
  }
  if ((record & kMarkerMask) != s.marker) {
    if (!s.default_without_marker) return s.code;
    *value = DC_DEBUG_MODE_DEFAULT;
    return 0;
  }
  *value = record & DC_BOARDCFG_VALUE_MAX;
  return 0;
}

// ---- Power-up mark and RC word -------------------------------------------------

constexpr u32 kRcLog = 0x3200001;
std::atomic<dc_power_up_mark_fn> g_power_up_mark{nullptr};
KeptFd g_rc("/dev/tovi_rc0", O_RDWR | O_NOFOLLOW | O_CLOEXEC);

// The RC descriptor, opened on first use and kept; an open failure is
// logged and tried again by the next call.
int rc_fd() {
  int fd = g_rc.get();
  if (fd < 0) dc_log_msg(kRcLog, "dc_open2(%s) error\n", g_rc.path());
  return fd;
}

// ---- Memory isolation -------------------------------------------------------------

constexpr u32 kIsoLog = 0x13200001;
std::mutex g_iso_mu;
volatile u8 *g_iso_map = nullptr;  // the 4096-byte SRAM page, mapped once
std::atomic<volatile u32 *> g_iso_flag{nullptr};

// ---- Network clock --------------------------------------------------------------

constexpr u32 kNetRtcLog = 0x4500001;

u32 net_rtc_request(u32 cmd, unsigned long arg) {
  static const char kNode[] = "/dev/net_rtc";
  port::Fd fd(port::open(kNode, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    dc_log_msg(kNetRtcLog, "dc_open2 %s error, errno(%d)\n", kNode, errno);
    return DC_NET_RTC_ERR_OPEN;
  }
  int ret = port::ioctl(fd.get(), cmd, arg);
  if (ret != 0) {
    dc_log_msg(kNetRtcLog, "dc_ioctl3 error:%d\n", ret);
    return DC_NET_RTC_ERR_IOCTL;
  }
  return 0;
}

// ---- Die id ----------------------------------------------------------------------

constexpr u32 kDieLog = 0x4100001, kDieNotice = 0x4100003;
std::mutex g_die_mu;

}  // namespace
}  // namespace bsp::nb::boardcfg

using namespace bsp::nb::boardcfg;

extern "C" {

BSP_API u32 dc_config_cpu_freq(const dc_cpu_freq_config *config) {
  if (config == nullptr) {
    dc_log_msg(DC_CPU_FREQ_ERR, "config is null pointer!\r\n");
    return DC_CPU_FREQ_ERR;
  }
  {
    bsp::NoCancel no_cancel;  // a deleted task gives the lock back first
    std::lock_guard<std::mutex> g(g_cfg_mu);
    g_measure = config->measure;
  }
  configure(kCpuFreq, config->flash_index, config->offset);
  return 0;
}

BSP_API u32 dc_set_cpu_freq(u32 frequency) { return set_value(kCpuFreq, frequency); }
BSP_API u32 dc_get_cpu_freq(u32 *frequency) { return get_value(kCpuFreq, frequency); }

BSP_API u32 dc_get_real_cpu_freq(u32 *out) {
  dc_cpu_freq_measure_fn fn;
  {
    bsp::NoCancel no_cancel;  // a deleted task gives the lock back first
    std::lock_guard<std::mutex> g(g_cfg_mu);
    fn = g_place[kCpuFreq].configured ? g_measure : nullptr;
  }
  if (out == nullptr || fn == nullptr) return DC_CPU_FREQ_ERR;
  return fn(out);
}

BSP_API u32 dc_config_debug_mode(const dc_debug_mode_config *config) {
  if (config == nullptr) {
    dc_log_msg(DC_DEBUG_MODE_ERR, "config is null pointer!\r\n");
    return DC_DEBUG_MODE_ERR;
  }
  configure(kDebugMode, config->flash_index, config->offset);
  return 0;
}

BSP_API u32 dc_set_debug_mode(u32 mode) { return set_value(kDebugMode, mode); }
BSP_API u32 dc_get_debug_mode(u32 *mode) { return get_value(kDebugMode, mode); }

BSP_API u32 dc_register_get_power_up_mark_func(dc_power_up_mark_fn func) {
  g_power_up_mark.store(func, std::memory_order_release);
  return 0;
}

BSP_API u32 dc_get_power_up_mark(u32 *out) {
  if (out == nullptr) {
    dc_log_msg(kRcLog, "param is NULL\n");
    return DC_RC_ERR_PARAM;
  }
  dc_power_up_mark_fn fn = g_power_up_mark.load(std::memory_order_acquire);
  if (fn == nullptr) {
    dc_log_msg(kRcLog, "Please config the ways of getting power up mark firstly!\n");
    return DC_RC_ERR_NO_FUNC;
  }
  return fn(out);
}

BSP_API u32 dc_rc_set(u32 value) {
  int fd = rc_fd();
  if (fd < 0) {
    dc_log_msg(kRcLog, "err\n");
    return DC_RC_ERR_OPEN;
  }
  int ret = bsp::port::ioctl(fd, 0xFF010001u, static_cast<unsigned long>(value));
  if (ret != 0) {
    dc_log_msg(kRcLog, "dc_ioctl3(0x%X,%d) error(%d)\n", 0xFF010001u, value, ret);
    return DC_RC_ERR_IOCTL;
  }
  return 0;
}

BSP_API u32 dc_rc_get(void) {
  int fd = rc_fd();
  if (fd < 0) {
    dc_log_msg(kRcLog, "err\n");
    return 0;
  }
  u32 v = 0;
  int ret = bsp::port::ioctl(fd, 0xFF010000u, &v);
  if (ret != 0) {
    dc_log_msg(kRcLog, "dc_ioctl3(0x%X) error(%d)\n", 0xFF010000u, ret);
    return 0;
  }
  return v;
}

// The flag word must lie in the SRAM (the span above its base) and inside
// the one page that is mapped; the page is mapped once, a later init only
// moves the flag word within it. A mapping failure is reported, not 0.
BSP_API u32 dc_mem_isolate_init(u64 address) {
  const u64 *res = static_cast<const u64 *>(g_dc_cpu_resource);
  if (res == nullptr) return DC_MEM_ISOLATE_ERR_RANGE;
  u64 base = res[1];
  if (address < base || address - base >= DC_MEM_ISOLATE_SRAM_SPAN) return DC_MEM_ISOLATE_ERR_RANGE;
  u64 off = address - base;
  if (off + sizeof(u32) > DC_MEM_ISOLATE_MAP_LEN) return DC_MEM_ISOLATE_ERR_RANGE;
  bsp::NoCancel no_cancel;  // a deleted task gives the lock back first
  std::lock_guard<std::mutex> g(g_iso_mu);
  if (g_iso_map == nullptr) {
    void *v = nullptr;
    i32 r = uio_get_vaddr_by_name("sram", "sram_inner", DC_MEM_ISOLATE_MAP_LEN, UIO_MAP_CACHED, &v);
    if (r != 0 || v == nullptr) {
      dc_log_msg(kIsoLog, "uio_get_map_vaddr sram/sram_inner(%d)\n", r);
      return DC_MEM_ISOLATE_ERR_MAP;
    }
    g_iso_map = static_cast<volatile u8 *>(v);
  }
  g_iso_flag.store(reinterpret_cast<volatile u32 *>(g_iso_map + off), std::memory_order_release);
  return 0;
}

BSP_API u32 dc_mem_isolate_set_flag(u32 value) {
  volatile u32 *f = g_iso_flag.load(std::memory_order_acquire);
  if (f == nullptr) return DC_MEM_ISOLATE_ERR_RANGE;
  *f = value;
  return 0;
}

BSP_API u32 dc_mem_isolate_get_flag(void) {
  volatile u32 *f = g_iso_flag.load(std::memory_order_acquire);
  return f == nullptr ? 0 : *f;
}

BSP_API u32 dc_net_rtc_init(u32 a, u32 b, u32 c) {
  u32 r[3] = {a, b, c};
  return net_rtc_request(0xFF010000u, reinterpret_cast<unsigned long>(r));
}

BSP_API u32 dc_net_rtc_set_clk(u32 clock) { return net_rtc_request(0xFF010001u, reinterpret_cast<unsigned long>(&clock)); }

BSP_API u64 dc_get_ddr_size(void) {
  char buf[32] = {};
  if (dc_cmdline_get_var("dramsize", buf, sizeof buf) == nullptr) return 0;
  return strtoull(buf, nullptr, 0);
}

BSP_API u32 dc_get_cpu_junction_temperature(u32 *out) {
  namespace sc = bsp::nb::sysctl;
  if (out == nullptr) return 1;
  sc::Result r = sc::request(sc::kGetJunctionTemp, out, O_RDONLY);
  if (!r.opened) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "open /dev/tovi_sysctl0 fail errno<%d>\n", r.err);
    return 7;
  }
  return static_cast<u32>(r.ret);
}

// The die id is asked on a descriptor opened for the call and closed again
// (g_dieid_fd holds it meanwhile); calls are serialised so that one call
// never closes another's descriptor. At most 32 words are copied, and out[0]
// says how many.
BSP_API u32 dc_dieid_get_info(u32 index, u32 *out) {
  namespace sc = bsp::nb::sysctl;
  if (out == nullptr) {
    dc_log_msg(kDieLog, "para is null\n");
    return 1;
  }
  bsp::NoCancel no_cancel;  // a deleted task gives the lock back first
  std::lock_guard<std::mutex> g(g_die_mu);
  if (g_dieid_fd < 0) {
    g_dieid_fd = bsp::port::open(sc::kNode, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (g_dieid_fd < 0) {
      g_dieid_fd = -1;
      dc_log_msg(kDieLog, "open /dev/tovi_sysctl0 fail\n");
      dc_log_msg(kDieLog, "fd init error![0x%x]\n", DC_DIEID_ERR_OPEN);
      return DC_DIEID_ERR_OPEN;
    }
  } else {
    dc_log_msg(kDieNotice, "init had ok\n");
  }
  sc::DieIdRecord r = {index, 0, {}};
  int ret = bsp::port::ioctl(g_dieid_fd, sc::kGetDieId, &r);
  u32 result = 0;
  if (ret != 0) {
    dc_log_msg(kDieLog, "get ioctl error![0x%x]\n", ret);
    result = static_cast<u32>(ret);
  } else {
    u32 n = r.count > DC_DIEID_WORDS ? DC_DIEID_WORDS : r.count;
    out[0] = n;
    memcpy(out + 1, r.words, n * sizeof(u32));
  }
  int c = bsp::port::close(g_dieid_fd);
  if (c != 0) {
    dc_log_msg(kDieLog, "close %s error,ret %d!\n", sc::kNode, c);
    dc_log_msg(kDieLog, "dieid fd uninit error!\n");
  } else {
    g_dieid_fd = -1;
  }
  return result;
}

}  // extern "C"
