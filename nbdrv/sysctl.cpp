/*
 * Issues one system-control request on a descriptor of its own and puts errno back after the
 * close, so the caller still sees the request's errno.
 */
#include "nbdrv/sysctl.h"

#include <errno.h>

#include "port/port.h"

namespace bsp::nb::sysctl {

Result request(u32 req, unsigned long arg, int access) {
  Result r{false, -1, 0, 0};
  port::Fd fd(port::open(kNode, (access & O_ACCMODE) | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    r.err = errno;
    return r;
  }
  r.opened = true;
  r.ret = port::ioctl(fd.get(), req, arg);
  r.err = errno;
  r.close_ret = fd.reset();
  errno = r.err;
  return r;
}

}  // namespace bsp::nb::sysctl
