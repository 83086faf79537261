// The ISSU channel "/dev/issu_cbb": module states and reference counts, and
// command instance counts. The getters and the setter share one routine
// over a table: the request, the bound of the argument, where the value
// comes back in the 16-byte record and the success line.
#include <errno.h>
#include <fcntl.h>

#include "bsp/issu.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "nbdrv/kept_fd.h"

namespace bsp::nb::issu {
namespace {

constexpr u32 kLog = 0x19400001;  // every line of the family, successes included
constexpr u32 kBadArg = 0x19400001, kNoNode = 0x1940000D;

KeptFd g_issu("/dev/issu_cbb", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);

enum class Id : uint8_t { RefcntGet, StateSet, StateGet, CmdInsGet, CmdDesGet, Count };

struct Row {
  Id id;
  u32 cmd;
  u32 limit;        // the first argument must be below it
  int8_t result_at; // byte offset of the returned value; -1: the result is 0
  const char *ok;   // success line: the argument, then the value (or the state set)
};

constexpr Row kRows[] = {
    {Id::RefcntGet, 0x19400000, 8, 8, "module(%u) refcnt is %u\n"},
    {Id::StateSet, 0x19400001, 8, -1, "set module(%u) state %u\n"},
    {Id::StateGet, 0x19400002, 8, 4, "module(%u) state is %u\n"},
    {Id::CmdInsGet, 0x19400003, 1024, 4, "cmd(%u) ins cnt is %u\n"},
    {Id::CmdDesGet, 0x19400004, 1024, 8, "cmd(%u) des cnt is %u\n"},
};
constexpr bool table_ok() {
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; i++) {
    const Row &r = kRows[i];
    if (static_cast<size_t>(r.id) != i || (r.cmd & 0xFFFFFFF0u) != 0x19400000u) return false;
    if (r.result_at != -1 && (r.result_at % 4 != 0 || r.result_at > 12)) return false;
  }
  return sizeof kRows / sizeof kRows[0] == static_cast<size_t>(Id::Count);
}
static_assert(table_ok(), "ISSU request table");

u32 run(Id id, u32 arg, u32 value = 0) {
  const Row &r = kRows[static_cast<size_t>(id)];
  if (arg >= r.limit) return kBadArg;
  u32 rec[4] = {arg, value, 0, 0};
  u32 ret = nb_issu_dev_ctl(r.cmd, rec);
  if (ret != 0) {
    dc_log_msg(kLog, "ioctl err ret (0x%x)\n", ret);
    return ret;
  }
  u32 out = r.result_at < 0 ? value : rec[r.result_at / 4];
  dc_log_msg(kLog, r.ok, arg, out);
  return r.result_at < 0 ? 0 : out;
}

}  // namespace
}  // namespace bsp::nb::issu

using bsp::nb::issu::Id;
using bsp::nb::issu::run;

extern "C" {

BSP_API u32 nb_issu_dev_ctl(u32 cmd, void *arg) {
  using namespace bsp::nb::issu;
  int fd = g_issu.get();
  if (fd < 0) {
    dc_log_msg(kLog, "/dev/issu_cbb open failed %d\n", errno);
    return kNoNode;
  }
  int ret = dc_ioctl3(fd, cmd, reinterpret_cast<u64>(arg));
  if (ret < 0) {
    dc_log_msg(kLog, "CMD %x nb_issu_dev_ctl failed: %d\n", cmd, ret);
    return static_cast<u32>(ret);
  }
  return 0;
}

BSP_API u32 nb_issu_refcnt_get(u32 module) { return run(Id::RefcntGet, module); }
BSP_API u32 nb_issu_state_set(u32 module, u32 state) {
  if (state > 1) return bsp::nb::issu::kBadArg;
  return run(Id::StateSet, module, state);
}
BSP_API u32 nb_issu_state_get(u32 module) { return run(Id::StateGet, module); }
BSP_API u32 nb_issu_cmd_ins_get(u32 cmd) { return run(Id::CmdInsGet, cmd); }
BSP_API u32 nb_issu_cmd_des_get(u32 cmd) { return run(Id::CmdDesGet, cmd); }

}  // extern "C"
