// The board-support driver "/dev/armbsp_drv" and the network RTC
// "/dev/net_rtc".
//
// Every member checks its arguments, sends one request (the caller's
// pointer, a number, or a zero-filled record built on the stack) and copies
// the named words back on success. The members differ only in the node, the
// request number, how the argument is sent, what comes back and their
// messages, so one routine (run) reads all of that from one row per member
// (kRows), checked at compile time; the members with their own rules (the
// reset reasons, the timer frequency, the BIOS menu, SGIs) are written out
// below.
#include <string.h>

#include <initializer_list>

#include "bsp/board.h"
#include "bsp/bootheader.h"
#include "bsp/log.h"
#include "nbdrv/dev_ioctl.h"
#include "nbdrv/record.h"
#include "runtime/arch/sysreg.h"

namespace bsp::nb::board {
namespace {

using rec::Bytes;
using rec::Put;
using rec::kA0;
using rec::kA1;

enum class Send : uint8_t {
  Pointer,  // the caller's first pointer is the argument; the driver writes through it
  Value,    // number a0 is the argument
  Record,   // a zero-filled record sent by address
};

// When the request's result counts as a failure.
enum class Fails : uint8_t { NonZero, Negative };

enum class Id : uint8_t {
  Boardinfo, Cpuinfo, HimemInfo, BiosInfo, CheckBios, CpuTsensor, SetPinToGpio, SetPinIomux, GetPinIomux,
  CpuFmeaParam, BoardStateReg, GetLswBootNum, SetLswBootNum, NetRtcTs80b, StartNetRtc, Count
};

constexpr uint8_t kP0 = 1, kP1 = 2;

struct Row {
  Id id;
  const char *name;
  Dev dev;
  u32 cmd;
  Send send;
  uint8_t size = 0;              // Record: bytes
  Put put[2] = {};
  Bytes out[2] = {};             // copied back on success
  uint8_t need = 0;              // pointer arguments that must not be NULL
  const char *null_msg = nullptr;
  const char *fail_msg = nullptr;  // "[%s]" with the name, the fail_args, then the result
  rec::Src fail_args[2] = {};
  Fails fails = Fails::NonZero;
  const char *ok_msg = nullptr;  // level 4 on success, with a0
};

constexpr Dev kDrv = Dev::ArmbspDrv, kRtc = Dev::NetRtc;

constexpr Row kRows[] = {
    {.id = Id::Boardinfo, .name = "nb_get_boardinfo", .dev = kDrv, .cmd = 0x4401, .send = Send::Pointer,
     .need = kP0, .null_msg = "[%s]Invalid pointer: info\n", .fail_msg = "[%s]nb_get_boardinfo failed: %d\n"},
    // The driver's NULL check is the library's own here as for every member.
    {.id = Id::Cpuinfo, .name = "nb_get_cpuinfo", .dev = kDrv, .cmd = 0x4402, .send = Send::Pointer, .need = kP0,
     .null_msg = "[%s]Invalid pointer: info\n", .fail_msg = "[%s]nb_get_cpuinfo failed: %d\n"},
    {.id = Id::HimemInfo, .name = "nb_get_himem_info", .dev = kDrv, .cmd = 0x4404, .send = Send::Record,
     .size = 16, .out = {{0, 8, 0}, {8, 8, 1}}, .need = kP0 | kP1, .null_msg = "[%s]Null pointer: base size\n",
     .fail_msg = "[%s]nb_get_himem_info failed: %d\n"},
    {.id = Id::BiosInfo, .name = "nb_get_bios_info", .dev = kDrv, .cmd = 0x4405, .send = Send::Pointer,
     .need = kP0, .null_msg = "[%s]Null pointer: info\n", .fail_msg = "[%s]nb_get_bios_info failed: %d\n"},
    {.id = Id::CheckBios, .name = "nb_check_bios", .dev = kDrv, .cmd = 0x4406, .send = Send::Value},
    {.id = Id::CpuTsensor, .name = "nb_get_cpu_tsensor", .dev = kDrv, .cmd = 0x4407, .send = Send::Pointer,
     .need = kP0, .null_msg = "[%s]Null pointer: temperature\n", .fail_msg = "[%s]nb_get_cpu_tsensor failed: %d\n"},
    {.id = Id::SetPinToGpio, .name = "nb_set_pin_to_gpio", .dev = kDrv, .cmd = 0x440C, .send = Send::Value,
     .fail_msg = "[%s]nb_set_pin_to_gpio(%u) failed: %d\n", .fail_args = {kA0}},
    {.id = Id::SetPinIomux, .name = "nb_set_pin_iomux", .dev = kDrv, .cmd = 0x440D, .send = Send::Record, .size = 8,
     .put = {{0, 4, kA0}, {4, 4, kA1}}, .fail_msg = "[%s]nb_set_pin_iomux(%u, %u) failed: %d\n",
     .fail_args = {kA0, kA1}},
    {.id = Id::GetPinIomux, .name = "nb_get_pin_iomux", .dev = kDrv, .cmd = 0x440E, .send = Send::Record, .size = 8,
     .put = {{0, 4, kA0}}, .out = {{4, 4, 0}}, .need = kP0, .null_msg = "[%s]Invalid pointer: value\n",
     .fail_msg = "[%s]nb_get_pin_iomux(%u) failed: %d\n", .fail_args = {kA0}},
    {.id = Id::CpuFmeaParam, .name = "nb_get_cpu_fmea_param", .dev = kDrv, .cmd = 0x440F, .send = Send::Pointer,
     .need = kP0, .null_msg = "[%s]Invalid pointer: param\n", .fail_msg = "[%s]nb_get_cpu_fmea_param failed: %d\n"},
    {.id = Id::BoardStateReg, .name = "nb_get_board_state_reg", .dev = kDrv, .cmd = 0x4411, .send = Send::Pointer,
     .need = kP0, .null_msg = "[%s]Invalid pointer: value\n", .fail_msg = "[%s]nb_get_board_state_reg failed: %d\n"},
    // No argument: the request's result is the number.
    {.id = Id::GetLswBootNum, .name = "nb_get_lsw_product_boot_num", .dev = kDrv, .cmd = 0x4412,
     .send = Send::Value, .fail_msg = "[%s]nb_get_lsw_product_boot_num failed: %d\n", .fails = Fails::Negative},
    {.id = Id::SetLswBootNum, .name = "nb_set_lsw_product_boot_num", .dev = kDrv, .cmd = 0x4413,
     .send = Send::Value, .fail_msg = "[%s]nb_set_lsw_product_boot_num failed: %d\n",
     .ok_msg = "Set lsw boot num: %d\n"},
    {.id = Id::NetRtcTs80b, .name = "nb_get_net_rtc_ts80b", .dev = kRtc, .cmd = 0x4401, .send = Send::Pointer,
     .need = kP0, .null_msg = "[%s]Invalid pointer: info\n", .fail_msg = "[%s]nb_get_net_rtc_ts80b failed: %d\n"},
    {.id = Id::StartNetRtc, .name = "nb_start_net_rtc", .dev = kRtc, .cmd = 0x4402, .send = Send::Pointer,
     .need = kP0, .null_msg = "[%s]Invalid pointer: cfg\n", .fail_msg = "[%s]nb_start_net_rtc failed: %d\n"},
};

constexpr bool table_ok() {
  if (sizeof kRows / sizeof kRows[0] != static_cast<size_t>(Id::Count)) return false;
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; i++) {
    const Row &r = kRows[i];
    const Bytes none[1] = {};
    if (static_cast<size_t>(r.id) != i || (r.cmd & 0xFF00u) != 0x4400u) return false;
    if (r.dev != kDrv && r.dev != kRtc) return false;
    if (r.send != Send::Record && (r.size != 0 || r.out[0].len || r.put[0].width)) return false;
    if (r.send == Send::Record && !rec::valid(r.size, r.put, none, r.out)) return false;
    if (r.send == Send::Pointer && !(r.need & kP0)) return false;
    if ((r.out[0].len && !(r.need & (1u << r.out[0].ptr))) || (r.out[1].len && !(r.need & (1u << r.out[1].ptr))))
      return false;
    if (r.need && r.null_msg == nullptr) return false;
  }
  return true;
}
static_assert(table_ok(), "board-support request table");

u32 run(Id id, const rec::Args &x) {
  const Row &r = kRows[static_cast<size_t>(id)];
  if (((r.need & kP0) && x.p[0] == nullptr) || ((r.need & kP1) && x.p[1] == nullptr)) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, r.null_msg, r.name);
    return BSP_NB_ERROR;
  }
  alignas(8) uint8_t record[rec::kMaxRecord];
  unsigned long arg = 0;
  switch (r.send) {
    case Send::Pointer:
      arg = reinterpret_cast<unsigned long>(x.p[0]);
      break;
    case Send::Value:
      arg = static_cast<unsigned long>(x.a[0]);
      break;
    case Send::Record: {
      const Bytes none[1] = {};
      rec::fill(record, r.size, r.put, none, x);
      arg = reinterpret_cast<unsigned long>(record);
      break;
    }
  }
  u32 ret = dev_ioctl_as(r.dev, dev_path(r.dev), r.cmd, arg);
  bool failed = r.fails == Fails::Negative ? static_cast<i32>(ret) < 0 : ret != 0;
  if (failed) {
    if (r.fail_msg) {
      u64 v[3] = {};
      size_t n = 0;
      for (rec::Src s : r.fail_args)
        if (s != rec::kNone) v[n++] = x.a[s - kA0];
      v[n] = ret;
      __bsp_log(BSP_LOG_LEVEL_FAIL, r.fail_msg, r.name, static_cast<u32>(v[0]), static_cast<u32>(v[1]),
                static_cast<u32>(v[2]));
    }
    return ret;
  }
  if (r.send == Send::Record) rec::copy_out(record, r.out, x);
  if (r.ok_msg) __bsp_log(BSP_LOG_LEVEL_DETAIL, r.ok_msg, static_cast<u32>(x.a[0]));
  return ret;
}

u32 call(Id id, std::initializer_list<u64> nums, const void *p0 = nullptr, const void *p1 = nullptr) {
  return run(id, rec::make_args(nums, p0, p1));
}

constexpr const char *kInvalidTimer = "[%s]invalid timer64 index: %d\n";

}  // namespace
}  // namespace bsp::nb::board

using bsp::nb::board::call;
using bsp::nb::board::Id;

extern "C" {

BSP_API u32 nb_get_boardinfo(void *info) { return call(Id::Boardinfo, {}, info); }
BSP_API u32 nb_get_cpuinfo(void *info) { return call(Id::Cpuinfo, {}, info); }
BSP_API u32 nb_get_himem_info(u64 *base, u64 *size) { return call(Id::HimemInfo, {}, base, size); }
BSP_API u32 nb_get_bios_info(void *info) { return call(Id::BiosInfo, {}, info); }
BSP_API u32 nb_check_bios(u32 value) { return call(Id::CheckBios, {value}); }
BSP_API u32 nb_get_cpu_tsensor(u32, u32 *temperature) { return call(Id::CpuTsensor, {}, temperature); }
BSP_API u32 nb_set_pin_to_gpio(u32 pin) { return call(Id::SetPinToGpio, {pin}); }
BSP_API u32 nb_set_pin_iomux(u32 pin, u32 func) { return call(Id::SetPinIomux, {pin, func}); }
BSP_API u32 nb_get_pin_iomux(u32 pin, u32 *value) { return call(Id::GetPinIomux, {pin}, value); }
BSP_API u32 nb_get_cpu_fmea_param(void *param) { return call(Id::CpuFmeaParam, {}, param); }
BSP_API u32 nb_get_board_state_reg(u32 *value) { return call(Id::BoardStateReg, {}, value); }
BSP_API u32 nb_get_lsw_product_boot_num(void) { return call(Id::GetLswBootNum, {0}); }
BSP_API u32 nb_set_lsw_product_boot_num(u32 n) { return call(Id::SetLswBootNum, {n}); }
BSP_API u32 nb_get_net_rtc_ts80b(void *info) { return call(Id::NetRtcTs80b, {}, info); }
BSP_API u32 nb_start_net_rtc(void *cfg) { return call(Id::StartNetRtc, {}, cfg); }

// The driver answers how many reasons it has. Only as many words as the
// caller's buffer holds (rst_num, at most ten) are copied, and the result is
// that number, so a caller reading `result` words stays inside its buffer; a
// failed request (negative result, or a node that does not open) is a
// failure, not a count.
BSP_API u32 nb_get_cpu_reset_reason(u32 *rst_buf, u32 rst_num) {
  if (rst_buf == nullptr || rst_num == 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid param: rst_buf rst_num=%u\n", __func__, rst_num);
    return BSP_NB_ERROR;
  }
  struct {
    u32 reasons[NB_RESET_REASON_MAX];
    u32 rst_num;
  } r = {};
  static_assert(sizeof r == 44);
  r.rst_num = rst_num;
  i32 n = static_cast<i32>(bsp::nb::armbsp_drv_ioctl(0x4403, &r));
  if (n <= 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]nb_get_cpu_reset_reason failed: num=%d\n", __func__, n);
    return n == 0 ? 0 : BSP_NB_ERROR;
  }
  u32 count = static_cast<u32>(n);
  if (count > NB_RESET_REASON_MAX) count = NB_RESET_REASON_MAX;
  if (count > rst_num) count = rst_num;
  memcpy(rst_buf, r.reasons, count * sizeof(u32));
  return count;
}

BSP_API u32 nb_timer_get_clock_freq(u32 index) {
  if (index > NB_TIMER64_MAX) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, bsp::nb::board::kInvalidTimer, __func__, index);
    return 0;
  }
  struct {
    u32 index;
    u32 freq;
    u64 zero;
  } r = {index, 0, 0};
  static_assert(sizeof r == 16);
  u32 ret = bsp::nb::armbsp_drv_ioctl(0x4408, &r);
  return ret != 0 ? ret : r.freq;
}

BSP_API u32 nb_enable_bios_menu(u32 enable) {
  const char *what = enable ? "enable" : "disable";
  u32 ret = bsp::nb::dev_ioctl_as(bsp::nb::Dev::ArmbspDrv, bsp::nb::dev_path(bsp::nb::Dev::ArmbspDrv), 0x440A,
                                  enable);
  if (ret != 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]%s bios menu fail, ret=%d\n", __func__, what, ret);
    return ret;
  }
  __bsp_log(BSP_LOG_LEVEL_DETAIL, "%s bios menu\n", what);
  return 0;
}

BSP_API u32 nb_sgi_trigger(u32 sgi, const u32 *core_mask, u32 words) {
  if (core_mask == nullptr || words == 0 || words > NB_SGI_MASK_WORDS) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid param\n", __func__);
    return BSP_NB_ERROR;
  }
  struct {
    u32 sgi;
    u32 words;
    u32 mask[NB_SGI_MASK_WORDS];
  } r = {sgi, words, {}};
  static_assert(sizeof r == 48);
  memcpy(r.mask, core_mask, words * sizeof(u32));
  u32 ret = bsp::nb::armbsp_drv_ioctl(0x440B, &r);
  if (ret != 0) __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]nb_sgi_trigger failed: %d\n", __func__, ret);
  return ret;
}

BSP_API u32 nb_sgi_trigger_one_core(u32 sgi, u32 core) {
  if (core > NB_SGI_CORE_MAX) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid core id: %u\r\n", __func__, core);
    return BSP_NB_ERROR;
  }
  u32 mask[5] = {};
  mask[core / 32] = 1u << (core % 32);
  return nb_sgi_trigger(sgi, mask, 5);
}

BSP_API u64 nb_get_cpu_counter(void) { return bsp::arch::cycle_counter(); }

BSP_API u32 nb_dfx_cpu_fmea(u32 a, u32 b, u64 *c, u32 *d) {
  if (c == nullptr || d == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]param is NULL\n", __func__);
    return BSP_NB_ERROR;
  }
  return dc_dfx_cpu_fmea(a, b, c, d);
}

BSP_API u32 nb_dfx_ext_cpu_fmea(u32 a, u32 b, u32 *c, u64 d, u32 e) {
  if (c == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]param is NULL\n", __func__);
    return BSP_NB_ERROR;
  }
  u64 scratch = 0;
  return dc_nb_ext_cpu_dfx_fmea(a, b, &scratch, c, d, e);
}

}  // extern "C"
