// Descriptors and files: every open of the library refuses symbolic links,
// so a link planted in a writable directory cannot redirect a write of the
// library. A path with no link in it opens in one request where the kernel
// can refuse links itself; any other path (or an older kernel) takes the
// walk: the path is resolved first and a link as its final component is
// refused.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
// After <string.h>: the POSIX forms of dirname and basename.
#include <libgen.h>

#include <memory>

#include "bsp/log.h"
#include "bsp/os.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

namespace bsp::os {

namespace {

// True when the final component of path, as given, is a symbolic link.
// Links in the directories above it (merged /usr and the like) stay allowed:
// the resolved path that is then opened no longer contains them.
bool is_link(const char *path) {
  struct stat st;
  return port::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Open flags of an fopen mode ("r", "w+", "ab", "re", "wx"...); false for a
// mode that does not start with r, w or a.
bool fopen_flags(const char *mode, int *flags) {
  int acc;
  int extra;
  switch (mode[0]) {
    case 'r': acc = O_RDONLY; extra = 0; break;
    case 'w': acc = O_WRONLY; extra = O_CREAT | O_TRUNC; break;
    case 'a': acc = O_WRONLY; extra = O_CREAT | O_APPEND; break;
    default: return false;
  }
  for (const char *m = mode + 1; *m != '\0'; ++m) {
    switch (*m) {
      case '+': acc = O_RDWR; break;
      case 'x': extra |= O_EXCL; break;
      case 'e': extra |= O_CLOEXEC; break;
      default: break;  // 'b' and the rest change nothing on Linux
    }
  }
  *flags = acc | extra;
  return true;
}

struct FreeDeleter {
  void operator()(void *p) const { dc_free(p); }
};

// An open that a signal interrupted (a device or FIFO that blocks in open)
// is started again rather than reported as a failure.
int open_retry(const char *path, int flags, mode_t mode) {
  int fd;
  do {
    fd = port::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The one-request open of a path without links (see the file comment).
// Returns the descriptor, or -1 with *err 0 when the walk must decide (a
// link met, a kernel without the request, flags it does not take), or -1
// with the kernel's errno in *err when that is the open's answer (the walk
// would meet the same failure; it runs only to name the path in the log).
int open_link_free(const char *path, int flags, mode_t mode, int *err) {
  int fd;
  do {
    fd = port::open_no_links(path, flags | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  *err = 0;
  if (fd < 0 && errno != ELOOP && errno != ENOSYS && errno != EINVAL && errno != E2BIG && errno != EAGAIN)
    *err = errno;
  return fd;
}

}  // namespace

int open_path(const char *path, u32 flags, u32 mode, bool with_mode) {
  if (path == nullptr) {
    dc_log_msg(kLogFail, "pathname is NULL!\n");
    return -1;
  }
  size_t len = strnlen_s(path, kPathMax + 1);
  if (len == 0 || len > kPathMax) {
    dc_log_msg(kLogFail, "pathname check fail! err:%d\n", errno);
    return -1;
  }
  // The two-argument form carries no mode; a file it creates gets the
  // default permissions (0666 less the umask), as fopen gives.
  mode_t m = with_mode ? static_cast<mode_t>(mode) : static_cast<mode_t>(0666);
  int failed = 0;
  int fast = open_link_free(path, static_cast<int>(flags), m, &failed);
  if (fast >= 0) return fast;
  char resolved[kPathMax];
  const char *target = resolved;
  if (port::realpath(path, resolved, sizeof resolved) != 0) {
    // A file that does not exist yet is created under the name as written;
    // O_NOFOLLOW below keeps a dangling link from creating its target.
    if ((flags & static_cast<u32>(O_CREAT)) == 0) return -1;
    target = path;
  } else if (failed == 0 && is_link(path)) {
    dc_log_msg(kLogFail, "open(%s, 0x%x, 0x%x) errno<%d>\n", path, flags, with_mode ? mode : 0u,
               ELOOP);
    errno = ELOOP;
    return -1;
  }
  int oflags = static_cast<int>(flags) | O_NOFOLLOW;
  if (failed != 0) errno = failed;
  int fd = failed != 0 ? -1 : open_retry(target, oflags, m);
  if (fd < 0) {
    int err = errno;
    dc_log_msg(kLogFail, "open(%s, 0x%x, 0x%x) errno<%d>\n", target, flags, with_mode ? mode : 0u,
               err);
    errno = err;
    return -1;
  }
  return fd;
}

namespace {
thread_local NodeStep *t_step = nullptr;
}  // namespace

NodeStep::NodeStep(bool writes) : writes_(writes), joined_(t_step != nullptr) {
  if (joined_)
    t_step->writes_ = t_step->writes_ || writes;
  else
    t_step = this;
}

NodeStep::~NodeStep() {
  if (joined_) return;
  for (int i = 0; i < count_; i++) port::close(held_[i].fd);
  t_step = nullptr;
}

HeldNode::~HeldNode() {
  if (owned_ && fd_ >= 0) port::close(fd_);
}

NodeStep::Held *NodeStep::find(int fd) {
  for (int i = 0; i < count_; i++)
    if (held_[i].fd == fd) return &held_[i];
  return nullptr;
}

bool StepMemo::get(int fd, void *out, size_t n) {
  NodeStep::Held *h = t_step != nullptr ? t_step->find(fd) : nullptr;
  if (h == nullptr || !h->has_memo || n > sizeof h->memo) return false;
  memcpy(out, h->memo, n);
  return true;
}

void StepMemo::put(int fd, const void *in, size_t n) {
  NodeStep::Held *h = t_step != nullptr ? t_step->find(fd) : nullptr;
  if (h == nullptr || n > sizeof h->memo) return;
  memcpy(h->memo, in, n);
  h->has_memo = true;
}

void StepMemo::drop(int fd) {
  NodeStep::Held *h = t_step != nullptr ? t_step->find(fd) : nullptr;
  if (h != nullptr) h->has_memo = false;
}

int open_held(const char *path, int flags, bool *owned) {
  *owned = true;
  NodeStep *s = t_step;
  if (s == nullptr) return open_path(path, static_cast<u32>(flags), 0, false);
  const bool want_rw = (flags & O_ACCMODE) != O_RDONLY;
  for (int i = 0; i < s->count_; i++) {
    NodeStep::Held &h = s->held_[i];
    if (strncmp(h.path, path, sizeof h.path) != 0) continue;
    if (h.rw || !want_rw) {
      *owned = false;
      return h.fd;
    }
    // A read-only descriptor of a step that now writes: replaced.
    int fd = open_path(path, static_cast<u32>(flags), 0, false);
    if (fd < 0) return -1;
    port::close(h.fd);
    h.fd = fd;
    h.rw = true;
    h.has_memo = false;
    *owned = false;
    return fd;
  }
  // A read of a step that writes tries the read-write open at once (quietly:
  // a partition that cannot be written still answers the read as before).
  bool rw = want_rw;
  int fd = -1;
  if (!rw && s->writes_) {
    int failed = 0;
    fd = open_link_free(path, (flags & ~O_ACCMODE) | O_RDWR, 0, &failed);
    rw = fd >= 0;
  }
  if (fd < 0) fd = open_path(path, static_cast<u32>(flags), 0, false);
  if (fd < 0 || s->count_ == NodeStep::kHeld || strnlen_s(path, sizeof s->held_[0].path) >= sizeof s->held_[0].path)
    return fd;
  NodeStep::Held &h = s->held_[s->count_++];
  memcpy(h.path, path, strlen(path) + 1);
  h.fd = fd;
  h.rw = rw;
  h.has_memo = false;
  *owned = false;
  return fd;
}

namespace {

FILE *fopen_checked(const char *path, const char *mode) {
  int flags = 0;
  int failed = 0;
  port::Fd fd;
  if (fopen_flags(mode, &flags)) fd.reset(open_link_free(path, flags, 0666, &failed));
  char resolved[kPathMax];
  const char *target = resolved;
  if (fd.ok()) {
    target = path;
  } else if (port::realpath(path, resolved, sizeof resolved) != 0) {
    if (mode[0] != 'a' && mode[0] != 'w') return nullptr;
    target = path;
  } else if (failed == 0 && is_link(path)) {
    dc_log_msg(kLogFail, "fopen %s errno<%d>\n", path, ELOOP);
    errno = ELOOP;
    return nullptr;
  }
  if (!fopen_flags(mode, &flags)) {
    dc_log_msg(kLogFail, "fopen %s errno<%d>\n", target, EINVAL);
    errno = EINVAL;
    return nullptr;
  }
  if (!fd.ok() && failed == 0) fd.reset(open_retry(target, flags | O_NOFOLLOW, 0666));
  if (!fd.ok()) {
    if (failed != 0) errno = failed;
    int err = errno;
    dc_log_msg(kLogFail, "fopen %s errno<%d>\n", target, err);
    errno = err;
    return nullptr;
  }
  FILE *f = fdopen(fd.get(), mode);
  if (f == nullptr) {
    int err = errno;
    dc_log_msg(kLogFail, "fopen %s errno<%d>\n", target, err);
    errno = err;
    return nullptr;
  }
  fd.release();  // the stream owns the descriptor now
  return f;
}

int abs_path(const char *path, char *out) {
  size_t len = strnlen_s(path, kPathMax + 1);
  if (len > kPathMax) return -2;
  // dirname and basename may change their argument: one copy for each.
  std::unique_ptr<char, FreeDeleter> copies(
      static_cast<char *>(dc_malloc(static_cast<u32>(2 * (len + 1)), kLogFail)));
  if (!copies || memcpy_s(copies.get(), len + 1, path, len + 1) != EOK ||
      memcpy_s(copies.get() + len + 1, len + 1, path, len + 1) != EOK) {
    dc_log_msg(kLogFail, "file_path malloc fail! err:%d\n", errno);
    return -3;
  }
  char *dir = dirname(copies.get());
  if (port::realpath(dir, out, kPathMax) != 0) {
    dc_log_msg(kLogFail, "file_path:%s check fail! err:%d\n", path, errno);
    return -3;
  }
  const char *base = basename(copies.get() + len + 1);
  if (base == nullptr) {
    dc_log_msg(kLogFail, "bname NULL error");
    return -3;
  }
  size_t used = strnlen_s(out, kPathMax);
  if (used >= kPathMax) return -4;
  const char *sep = (used == 0 || out[used - 1] == '/') ? "" : "/";
  int r = snprintf_s(out + used, kPathMax - used, kPathMax - used - 1, "%s%s", sep, base);
  if (r < 0) {
    dc_log_msg(kLogFail, "errno:<%d>\n", errno);
    return r;
  }
  return 0;
}

}  // namespace

}  // namespace bsp::os

extern "C" {

BSP_API int dc_open2(const char *path, u32 flags) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  if (path == nullptr) {
    dc_log_msg(bsp::os::kLogFail, "param is NULL\n");
    return -1;
  }
  return bsp::os::open_path(path, flags, 0, false);
}

BSP_API int dc_open2_s(const char *path, u32 path_len, u32 flags) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  if (path == nullptr || path_len < 1 || path_len > bsp::os::kPathMax) {
    dc_log_msg(bsp::os::kLogFail, "pathname check fail! err:%d\n", errno);
    return -1;
  }
  return dc_open2(path, flags);
}

BSP_API int dc_open3(const char *path, u32 flags, u32 mode) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  if (path == nullptr) {
    dc_log_msg(bsp::os::kLogFail, "param is NULL\n");
    return -1;
  }
  return bsp::os::open_path(path, flags, mode, true);
}

BSP_API int dc_close(int fd) {
  int r = bsp::port::close(fd);
  if (r == -1) dc_log_msg(bsp::os::kLogFail, "close(%d) errno<%d>\n", fd, errno);
  return r;
}

BSP_API int dc_ioctl2(int fd, int cmd) {
  int r = bsp::port::ioctl(fd, static_cast<uint32_t>(cmd), 0ul);
  if (r == -1) dc_log_msg(bsp::os::kLogFail, "ioctl(%d, %d) errno<%d>\n", fd, cmd, errno);
  return r;
}

BSP_API int dc_ioctl3(int fd, u32 cmd, u64 arg) {
  return bsp::port::ioctl(fd, cmd, static_cast<unsigned long>(arg));
}

BSP_API FILE *dc_fopen_s(const char *path, u32 path_len, const char *mode) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  if (path == nullptr || mode == nullptr) {
    dc_log_msg(bsp::os::kLogFail, "param is NULL\n");
    return nullptr;
  }
  if (path_len < 1 || path_len > bsp::os::kPathMax) {
    dc_log_msg(bsp::os::kLogFail, "invalid len: %d\n", path_len);
    return nullptr;
  }
  return bsp::os::fopen_checked(path, mode);
}

BSP_API int dc_get_abs_path(const char *path, char *out, u32 out_len) {
  bsp::NoCancel nc;
  if (out_len < bsp::os::kPathMax || path == nullptr || out == nullptr) return -1;
  return bsp::os::abs_path(path, out);
}

BSP_API u32 dc_rm(const char *path) {
  bsp::NoCancel nc;
  if (path == nullptr) return DC_OS_ERR_PARAM;
  if (bsp::port::unlink(path) != 0) return DC_OS_ERR_RM;
  return 0;
}

}  // extern "C"
