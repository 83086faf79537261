// Re-pointing the standard streams. The stream object stays the same (so
// every FILE * the host holds and every printf follow it) and only the
// descriptor it writes to changes; the process's descriptors 1 and 2 are not
// touched.
#include <fcntl.h>
#include <stdio.h>

#include "bsp/os.h"
#include "port/port.h"
#include "runtime/os/streams.h"

#if !defined(__GLIBC__)
#error "re-pointing a standard stream needs the GNU C library's FILE layout"
#endif

namespace bsp::os {

namespace {

int stream_fd(FILE *f) {
  flockfile(f);
  int fd = f->_fileno;
  funlockfile(f);
  return fd;
}

// Flushes f and makes it write to fd from its next output on. Returns the
// previous descriptor, or -1 (nothing changed) when fd is not open.
int repoint(FILE *f, int fd) {
  if (fd < 0 || port::active().fcntl(fd, F_GETFD, 0) < 0) return -1;
  flockfile(f);
  fflush_unlocked(f);
  int old = f->_fileno;
  f->_fileno = fd;
  funlockfile(f);
  return old;
}

}  // namespace

int stdout_fd() { return stream_fd(stdout); }
int stderr_fd() { return stream_fd(stderr); }

}  // namespace bsp::os

extern "C" {

BSP_API int dc_get_stdout(void) { return bsp::os::stdout_fd(); }
BSP_API int dc_get_stderr(void) { return bsp::os::stderr_fd(); }
BSP_API int dc_set_stdout(int fd) { return bsp::os::repoint(stdout, fd); }
BSP_API int dc_set_stderr(int fd) { return bsp::os::repoint(stderr, fd); }

}  // extern "C"
