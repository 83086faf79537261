#include "nbdrv/dev_ioctl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "bsp/log.h"
#include "port/port.h"

namespace bsp::nb {
namespace {

// What a node's routine logs when the request returns non-zero.
enum class Note : uint8_t {
  Detail,       // level 4 "%s ioctl(cmd=%u) ret: %d, error: %d\n"
  Failure,      // level 1 "[%s]%s ioctl(cmd=%u) ret: %d, error: %d\n"
  DetailErrno,  // level 4 "%s ioctl(cmd=%u) ret: %d, errno: %d\n"
};

struct Variant {
  Dev dev;
  const char *path;
  bool resolve;       // realpath first (a link on the given path is refused)
  const char *who;    // name in the open-failure message; nullptr = silent
  Note note;
};

// One row per node. Every node is opened read-write, close-on-exec and
// without following a symbolic link.
constexpr Variant kVariants[] = {
    {Dev::CpuMisc, "/dev/cpu_misc", true, "dev_ioctl", Note::Detail},
    {Dev::CpuMiscResetCount, "/dev/cpu_misc", false, "dev_ioctl", Note::Failure},
    {Dev::NetRtc, "/dev/net_rtc", false, "dev_ioctl", Note::Failure},
    {Dev::SecBoot, "/dev/sec_boot", false, "dev_ioctl", Note::Failure},
    {Dev::ArmbspDrv, "/dev/armbsp_drv", false, nullptr, Note::DetailErrno},
    {Dev::ArmbspLog, "/dev/armbsp_log", false, "usr_dev_ioctl", Note::DetailErrno},
};

constexpr bool rows_in_order() {
  for (size_t i = 0; i < sizeof kVariants / sizeof kVariants[0]; i++)
    if (static_cast<size_t>(kVariants[i].dev) != i) return false;
  return true;
}
static_assert(rows_in_order(), "kVariants rows follow the order of Dev");

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kResolvedLen = 4097;

const Variant &variant(Dev v) { return kVariants[static_cast<size_t>(v)]; }

u32 open_failed(const Variant &v, const char *path, int err) {
  if (v.who != nullptr) __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]open %s failed, err=%d\n", v.who, path, err);
  errno = err;
  return BSP_NB_ERROR;
}

}  // namespace

const char *dev_path(Dev v) { return variant(v).path; }

u32 dev_ioctl_as(Dev which, const char *path, u32 cmd, unsigned long arg) {
  const Variant &v = variant(which);
  if (path == nullptr) {
    errno = EINVAL;
    return BSP_NB_ERROR;
  }
  const char *target = path;
  char resolved[kResolvedLen] = {};
  if (v.resolve) {
    if (port::realpath(path, resolved, sizeof resolved - 1) != 0) return BSP_NB_ERROR;
    // realpath has already followed any link, so opening its result with
    // O_NOFOLLOW alone would protect nothing: a link on the path as given is
    // refused like a node that does not open.
    struct stat st;
    if (port::lstat(path, &st) != 0) return open_failed(v, path, errno);
    if (S_ISLNK(st.st_mode)) return open_failed(v, path, ELOOP);
    target = resolved;
  }
  port::Fd fd(port::open(target, kOpenFlags));
  if (!fd.ok()) return open_failed(v, path, errno);
  int ret = port::ioctl(fd.get(), cmd, arg);
  int err = errno;
  if (ret != 0) {
    switch (v.note) {
      case Note::Detail:
        __bsp_log(BSP_LOG_LEVEL_DETAIL, "%s ioctl(cmd=%u) ret: %d, error: %d\n", path, cmd, ret, err);
        break;
      case Note::Failure:
        __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]%s ioctl(cmd=%u) ret: %d, error: %d\n", "dev_ioctl", path, cmd, ret,
                  err);
        break;
      case Note::DetailErrno:
        __bsp_log(BSP_LOG_LEVEL_DETAIL, "%s ioctl(cmd=%u) ret: %d, errno: %d\n", path, cmd, ret, err);
        break;
    }
  }
  fd.reset();
  errno = err;
  return static_cast<u32>(ret);
}

}  // namespace bsp::nb
