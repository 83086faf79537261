// The timing ring "/dev/tovi_tring0": switching ring instances, their
// interval and their diagnostic registers. The node is opened and closed for
// every request.
#include <fcntl.h>

#include "bsp/issu.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "port/port.h"
#include <stdio.h>

namespace bsp::nb::tring {
namespace {

constexpr u32 kLogFail = 0x2F00001, kLogDfx = 0x2F00003;
// kRange has the same value as kLogFail, but it is a return code and the other is a log id.
constexpr u32 kNoNode = 13, kRange = 0x2F00001, kRefused = 0x2F0005F, kBadArg = 1;
constexpr const char *kNode = "/dev/tovi_tring0";
constexpr u32 kUpdownSet = 0xC0085401, kUpdownGet = 0xC0085402, kIntervalSet = 0xC0085403,
              kIntervalGet = 0xC0085404, kDfxPrint = 0xC0245410;

// The interval register counts 1024 periods of a 168.75 MHz clock.
constexpr u64 kClock = 168750000;
// The limit itself is allowed; only larger values are refused.
constexpr u64 kMaxRegister = 0x400000;
// The product is formed in 64 bits because 26 * 168750000 = 4387500000 already exceeds 32 bits.
// The shift rounds down.
constexpr u64 to_register(u32 seconds) { return (static_cast<u64>(seconds) * kClock) >> 10; }
// Adding 1 before scaling makes up for the rounding down in to_register. For 4119873, (4119873 +
// 1) * 1024 / 168750000 gives 25; without the 1 it would give 24.
constexpr u32 to_seconds(u32 value) { return static_cast<u32>(((static_cast<u64>(value) + 1) << 10) / kClock); }
static_assert(to_register(25) == 4119873 && to_seconds(4119873) == 25 && to_register(26) > kMaxRegister);

// One request on a fresh descriptor.
u32 request(u32 cmd, void *rec) {
  int fd = dc_open2(kNode, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    dc_log_msg(kLogFail, "tring open fail\n");
    return kNoNode;
  }
  int ret = dc_ioctl3(fd, cmd, reinterpret_cast<u64>(rec));
  // Closed before the result is examined, so the failure path releases the descriptor too.
  dc_close(fd);
  // Any nonzero result counts as a failure, positive ones included. The caller gets kRefused, and
  // the driver's own number is kept only in the log.
  if (ret != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3 failed!lRet(%d)\n", ret);
    return kRefused;
  }
  return 0;
}

// Record of the four set and get requests; a get returns its value in the same word that a set
// fills.
struct Pair {
  u32 id, value;
};
// The record goes to the driver as raw bytes, so its size must not change.
static_assert(sizeof(Pair) == 8);

struct Dfx {
  u32 tring_id, tring_en, tring_int_stat, tring_bsize, tring_csize, tring_count, tring_fsm_stat,
      tring_cur_bucket, tring_wr_poe_timeout_st;
};
static_assert(sizeof(Dfx) == 36);

}  // namespace
}  // namespace bsp::nb::tring

extern "C" {

BSP_API u32 dc_tring_updown_set(u32 id, u32 on) {
  using namespace bsp::nb::tring;
  Pair p{id, on};
  return request(kUpdownSet, &p);
}

BSP_API u32 dc_tring_updown_get(u32 id, u32 *on) {
  using namespace bsp::nb::tring;
  if (on == nullptr) {
    dc_log_msg(kLogFail, "pointer status is illegal!!! \n");
    return kBadArg;
  }
  Pair p{id, 0xFFFFFFFF};
  u32 r = request(kUpdownGet, &p);
  // The caller's variable is written only on success, so the placeholder never reaches it through
  // a failed request.
  if (r == 0) *on = p.value;
  return r;
}

BSP_API u32 dc_tring_interval_time_set(u32 id, u32 seconds) {
  using namespace bsp::nb::tring;
  u64 value = to_register(seconds);
  // Checked before request() so that a refused interval does not open the node. The check also
  // guarantees that the cast to u32 below loses nothing.
  if (value > kMaxRegister) {
    dc_log_msg(kLogFail, "inter_time(0x%x) is too big!\n", seconds);
    return kRange;
  }
  Pair p{id, static_cast<u32>(value)};
  return request(kIntervalSet, &p);
}

BSP_API u32 dc_tring_interval_time_get(u32 id, u32 *seconds) {
  using namespace bsp::nb::tring;
  if (seconds == nullptr) {
    dc_log_msg(kLogFail, "pointer inter_time is illegal!!! \n");
    return kBadArg;
  }
  Pair p{id, 0};
  u32 r = request(kIntervalGet, &p);
  if (r == 0) *seconds = to_seconds(p.value);
  return r;
}

BSP_API u32 dc_tring_dfx_doing(u32 id, u32 cmd) {
  using namespace bsp::nb::tring;
  // The record passed below is a Dfx, so only the request that uses that layout is let through.
  if (cmd != kDfxPrint) {
    dc_log_msg(kLogFail, "param cmd invalid fail cmd=0x%x\n", cmd);
    return kBadArg;
  }
  // All the other words start at zero, so no stack contents go to the driver.
  Dfx d{};
  d.tring_id = id;
  u32 r = request(cmd, &d);
  if (r != 0) return r;
  dc_log_msg(kLogDfx, "\n>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n");
  dc_log_msg(kLogDfx, "tring_id :              0x%x\n", d.tring_id);
  dc_log_msg(kLogDfx, "tring_en :              0x%x\n", d.tring_en);
  dc_log_msg(kLogDfx, "tring_int_stat :        0x%x\n", d.tring_int_stat);
  dc_log_msg(kLogDfx, "tring_bsize :           0x%x\n", d.tring_bsize);
  dc_log_msg(kLogDfx, "tring_csize :           0x%x\n", d.tring_csize);
  dc_log_msg(kLogDfx, "tring_count :           0x%x\n", d.tring_count);
  dc_log_msg(kLogDfx, "tring_fsm_stat :        0x%x\n", d.tring_fsm_stat);
  dc_log_msg(kLogDfx, "tring_cur_bucket :      0x%x\n", d.tring_cur_bucket);
  dc_log_msg(kLogDfx, "tring_wr_poe_timeout_st:0x%x\n", d.tring_wr_poe_timeout_st);
  dc_log_msg(kLogDfx, "\n<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
  return 0;
}

BSP_API u32 dc_tring_dfx_entry(const char *args) {
  using namespace bsp::nb::tring;
  if (args == nullptr) {
    dc_log_msg(kLogFail, "string pointer cmd is illegal!!! \n");
    return kBadArg;
  }
  u32 id = 0, sub = 0;
  // Both numbers are required: ":3,0" converts two, ":3" only one, and text without the leading
  // colon none.
  if (sscanf(args, ":%u,%u", &id, &sub) < 2) {
    dc_log_msg(kLogFail, "sscanf_s failed! [%s]para error\n", args);
    return kBadArg;
  }
  // The second number is an offset from 16 in the low bits of the request: 0 gives 0xC0245410, the
  // print request, and 1 gives 0xC0245411, which dc_tring_dfx_doing refuses.
  u32 cmd = (sub + 16) | 0xC0245400u;
  u32 r = dc_tring_dfx_doing(id, cmd);
  if (r != 0) dc_log_msg(kLogFail, "dc_tring_dfx_doing[%d] error: %x\n", static_cast<int>(id), r);
  return r;
}

}  // extern "C"
