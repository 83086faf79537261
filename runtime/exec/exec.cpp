// Running external programs. A command line is split into arguments in
// place and the program is started directly with posix_spawn (no shell ever
// sees the command). The child gets the current descriptors of the standard
// streams as 1 and 2, no other inherited descriptor, a process group of its
// own, default interrupt/quit/child-ended signals and an empty signal mask.
// The program is looked up in the parent, so a missing or non-executable
// program is reported without a child being made.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <paths.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "bsp/exec.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "port/port.h"
#include "runtime/exec/exec_internal.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define BSP_HAVE_SPAWN_CLOSEFROM 1
#else
#define BSP_HAVE_SPAWN_CLOSEFROM 0
#include <dirent.h>
#endif

namespace bsp::exec {

namespace {

// ---- Signal dispositions while commands run ------------------------------
//
// While any command runs, the process ignores interrupt and quit (as a shell
// does while it waits for a foreground program) and the child-ended signal
// has its default action, so that the child can be waited for. The calls are
// counted: the first saves and changes the dispositions, the last one to end
// puts them back, whatever order concurrent calls end in.
class SignalUsers {
 public:
  void enter() {
    std::lock_guard<std::mutex> g(mu_);
    if (users_++ > 0) return;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &ign, &saved_int_);
    sigaction(SIGQUIT, &ign, &saved_quit_);
    sigaction(SIGCHLD, &dfl, &saved_chld_);
  }
  void leave() {
    std::lock_guard<std::mutex> g(mu_);
    if (users_ == 0 || --users_ > 0) return;
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
    sigaction(SIGCHLD, &saved_chld_, nullptr);
  }

 private:
  std::mutex mu_;
  unsigned users_ = 0;
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
  struct sigaction saved_chld_ {};
};

SignalUsers &signal_users() {
  static SignalUsers s;
  return s;
}

class SignalScope {
 public:
  SignalScope() { signal_users().enter(); }
  ~SignalScope() { signal_users().leave(); }
  SignalScope(const SignalScope &) = delete;
  SignalScope &operator=(const SignalScope &) = delete;
};

// ---- Reaping children that are not waited for -----------------------------
//
// A child started without waiting is waited for by a small detached thread of
// its own, so that it leaves no zombie. Only that pid is waited for: other
// children of the host are never touched. Should no thread be available, the
// pid is kept and collected without blocking by later calls.

constexpr size_t kPendingMax = 64;

class Pending {
 public:
  bool add(pid_t pid) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &p : pids_) {
      if (p == 0) {
        p = pid;
        return true;
      }
    }
    return false;
  }
  void sweep() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &p : pids_) {
      if (p == 0) continue;
      int st = 0;
      pid_t r = port::active().waitpid(p, &st, WNOHANG);
      if (r == p || (r < 0 && errno == ECHILD)) p = 0;
    }
  }

 private:
  std::mutex mu_;
  pid_t pids_[kPendingMax] = {};
};

Pending &pending() {
  static Pending p;
  return p;
}

void *reap_main(void *arg) {
  pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  int st = 0;
  while (port::active().waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

void reap_later(pid_t pid) {
  pthread_attr_t attr;
  bool made = false;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    size_t stack = 128 * 1024;
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stack);
    // The reaper blocks every signal, so none of the host's handlers runs on it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    made = pthread_create(&t, &attr, reap_main, reinterpret_cast<void *>(static_cast<intptr_t>(pid))) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
  }
  if (made) return;
  if (!pending().add(pid)) dc_log_msg(kLogFail, "child %d cannot be reaped\n", static_cast<int>(pid));
}

// ---- Spawn attributes and file actions, released on every path -----------

// A posix_spawn object (attributes, file actions) initialised on
// construction and destroyed on every path.
template <class T, int (*Init)(T *), int (*Destroy)(T *)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&v_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&v_);
  }
  SpawnObject(const SpawnObject &) = delete;
  SpawnObject &operator=(const SpawnObject &) = delete;
  bool ok() const { return ok_; }
  T *get() { return &v_; }
  void reset() {
    if (ok_) Destroy(&v_);
    ok_ = false;
  }

 private:
  T v_;
  bool ok_ = false;
};

using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

bool set_attributes(SpawnAttr &attr) {
  if (!attr.ok()) return false;
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGQUIT);
  sigaddset(&def, SIGCHLD);
  sigemptyset(&mask);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  return posix_spawnattr_setflags(attr.get(), flags) == 0 && posix_spawnattr_setpgroup(attr.get(), 0) == 0 &&
         posix_spawnattr_setsigdefault(attr.get(), &def) == 0 &&
         posix_spawnattr_setsigmask(attr.get(), &mask) == 0;
}

// Points the child's descriptor target (1 or 2) at the stream's current
// descriptor. The stream descriptor is first copied to a close-on-exec
// descriptor above 2, so swapped or shared stream descriptors still end up
// right and the copy is gone once the program runs.
bool redirect(FileActions &fa, int stream_fd, int target, port::Fd &copy) {
  if (stream_fd < 0 || stream_fd == target) return true;
  copy.reset(port::active().fcntl(stream_fd, F_DUPFD_CLOEXEC, 3));
  if (!copy.ok()) return true;  // not open: the child keeps the process's descriptor
  return posix_spawn_file_actions_adddup2(fa.get(), copy.get(), target) == 0;
}

// Closes every inherited descriptor from 3 up in the child.
bool close_inherited(FileActions &fa) {
#if BSP_HAVE_SPAWN_CLOSEFROM
  return posix_spawn_file_actions_addclosefrom_np(fa.get(), 3) == 0;
#else
  // Without a close-from action, every descriptor listed in /proc/self/fd
  // gets a close action (descriptors closed meanwhile are ignored by the
  // child); without that listing, the descriptors 3 to 1023.
  DIR *d = port::active().opendir("/proc/self/fd");
  if (d == nullptr) {
    for (int fd = 3; fd < 1024; fd++)
      if (posix_spawn_file_actions_addclose(fa.get(), fd) != 0) return false;
    return true;
  }
  bool ok = true;
  while (struct dirent *e = port::active().readdir(d)) {
    char *end = nullptr;
    long fd = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 3) continue;
    if (posix_spawn_file_actions_addclose(fa.get(), static_cast<int>(fd)) != 0) ok = false;
  }
  port::active().closedir(d);
  return ok;
#endif
}

// Memory of the command copy, returned through dc_free.
struct CmdCopy {
  char *p = nullptr;
  CmdCopy() = default;
  CmdCopy(const CmdCopy &) = delete;
  CmdCopy &operator=(const CmdCopy &) = delete;
  ~CmdCopy() { dc_free(p); }
};

bool is_regular_executable(const char *path, int *err) {
  struct stat st;
  if (port::active().stat(path, &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || port::active().access(path, X_OK) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

}  // namespace

size_t split_args(char *buf, char *argv[DC_EXEC_ARGS_MAX + 1]) {
  size_t argc = 0;
  char *p = buf;
  argv[argc++] = p;
  while (*p != '\0' && argc < DC_EXEC_ARGS_MAX) {
    if (*p != ' ') {
      p++;
      continue;
    }
    *p++ = '\0';
    while (*p == ' ') p++;
    if (*p == '\0') break;
    argv[argc++] = p;
  }
  argv[argc] = nullptr;
  return argc;
}

bool name_rejected(const char *name) {
  static constexpr char kRejected[] = ";|`$><\\!\n";
  for (const char *c = name; *c != '\0'; c++) {
    if (strchr(kRejected, *c) != nullptr) return true;
    if (*c == '&' && c[1] != '\0') return true;
  }
  return false;
}

int find_program(const char *name, char *out, size_t out_len) {
  if (name[0] == '\0') return ENOENT;
  int err = ENOENT;
  if (strchr(name, '/') != nullptr) {
    if (port::map_path(name, out, out_len) != 0) return ENAMETOOLONG;
    return is_regular_executable(out, &err) ? 0 : err;
  }
  const char *path = getenv("PATH");
  if (path == nullptr) path = _PATH_DEFPATH;
  bool denied = false;
  const char *dir = path;
  for (;;) {
    const char *end = strchr(dir, ':');
    size_t dlen = end ? static_cast<size_t>(end - dir) : strlen(dir);
    char cand[PATH_MAX];
    // An empty directory entry stands for the current directory.
    int n = dlen == 0 ? snprintf_s(cand, sizeof cand, sizeof cand - 1, "./%s", name)
                      : snprintf_s(cand, sizeof cand, sizeof cand - 1, "%.*s/%s", static_cast<int>(dlen), dir, name);
    if (n > 0 && port::map_path(cand, out, out_len) == 0) {
      if (is_regular_executable(out, &err)) return 0;
      if (err == EACCES) denied = true;
    }
    if (end == nullptr) break;
    dir = end + 1;
  }
  if (out_len > 0) out[0] = '\0';
  return denied ? EACCES : ENOENT;
}

u32 status_result(int status) {
  if (status == 0) return 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return static_cast<u32>(WEXITSTATUS(status));
  return static_cast<u32>(status);
}

namespace {

// Runs when a task waiting for its command is deleted (cancelled in the
// wait): the child goes to a reaper and the signal dispositions are put back,
// as the end of the wait would have done.
void abandon_wait(void *p) {
  reap_later(*static_cast<pid_t *>(p));
  signal_users().leave();
}

// Starts prog with argv (no shell) and, when wait is not 0, waits for it.
// cmd names the command in log lines. The caller runs with cancellation
// disabled (nc); only the wait for the child, which holds nothing else by
// then, can be cancelled, so a task deleted at any moment leaves no
// descriptor, memory, zombie or changed signal disposition behind. copy,
// when given, holds the text argv points into and is freed once the child
// exists.
u32 spawn_program(NoCancel &nc, const char *prog, char *const argv[], u32 wait, const char *cmd,
                  CmdCopy *copy) {
  SpawnAttr attr;
  FileActions fa;
  port::Fd out_copy, err_copy;
  if (!set_attributes(attr) || !fa.ok() || !redirect(fa, dc_get_stdout(), 1, out_copy) ||
      !redirect(fa, dc_get_stderr(), 2, err_copy) || !close_inherited(fa)) {
    dc_log_msg(kLogFail, "spawn attributes of %-64.64s cannot be set\n", cmd);
    return DC_EXEC_ERR_PREPARE;
  }

  SignalScope signals;
  pid_t pid = -1;
  int rc = port::active().spawnp(&pid, prog, fa.get(), attr.get(), argv, nullptr);
  if (rc != 0) {
    if (rc == EAGAIN || rc == ENOMEM) {
      dc_log_msg(kLogFail, "vfork failed(1)! pid(%d), errno(0x%x)\n", -1, rc);
      return DC_EXEC_ERR_SPAWN;
    }
    // The program was found but could not be executed (it changed meanwhile,
    // or is not in a format the kernel runs).
    dc_log_msg(kLogFail, "execl %-64.64s failed: result(%d), errno(%d)\n", cmd, -1, rc);
    return DC_EXEC_NOT_FOUND;
  }
  // The descriptor copies, the spawn objects and the command copy (which
  // argv points into) are not needed once the child exists.
  out_copy.reset();
  err_copy.reset();
  attr.reset();
  fa.reset();
  if (copy != nullptr) {
    dc_free(copy->p);
    copy->p = nullptr;
  }

  if (wait == 0) {
    reap_later(pid);
    return 0;
  }
  int status = 0;
  pid_t r;
  pthread_cleanup_push(abandon_wait, &pid);
  {
    NoCancel::Allow allow(nc);
    while ((r = port::active().waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  pthread_cleanup_pop(0);
  if (r < 0) {
    dc_log_msg(kLogFail, "wait4 ret -1,status=0x%x\n", static_cast<unsigned>(status));
    return DC_EXEC_ERR_WAIT;
  }
  return status_result(status);
}

u32 execute(const char *cmd, u32 wait) {
  NoCancel nc;
  if (cmd == nullptr || cmd[0] == '\0') return DC_EXEC_ERR_PARAM;
  size_t len = strnlen_s(cmd, DC_EXEC_CMD_MAX);
  if (len >= DC_EXEC_CMD_MAX) return DC_EXEC_ERR_PARAM;

  // Children that could not get a reaper thread earlier are collected now.
  pending().sweep();

  CmdCopy copy;
  copy.p = static_cast<char *>(dc_malloc(static_cast<u32>(len + 1), DC_MID_RUNTIME));
  if (copy.p == nullptr) return DC_EXEC_ERR_NOMEM;
  if (strcpy_s(copy.p, len + 1, cmd) != 0) {
    dc_log_msg(kLogFail, "strcpy_s failed!\n");
    return DC_EXEC_ERR_PREPARE;
  }
  char *argv[DC_EXEC_ARGS_MAX + 1];
  split_args(copy.p, argv);

  if (name_rejected(argv[0])) {
    dc_log_msg(kLogFail, "cmd %-64.64s contain special char, cmd is invalid\n", cmd);
    return DC_EXEC_REJECTED;
  }
  char prog[PATH_MAX];
  int err = find_program(argv[0], prog, sizeof prog);
  if (err != 0) {
    dc_log_msg(kLogFail, "execl %-64.64s failed: result(%d), errno(%d)\n", cmd, -1, err);
    return DC_EXEC_NOT_FOUND;
  }

  return spawn_program(nc, prog, argv, wait, cmd, &copy);
}

}  // namespace

namespace {

// Waits for pid within the bound; ends its process group when the bound
// passes or the interrupt is raised. Returns waitpid's result.
pid_t bounded_wait(pid_t pid, int *status, const WaitBound &bound, Ended *ended) {
  const uint64_t start = port::monotonic_ns();
  uint64_t nap = 1'000'000;
  auto due = [&] {
    if (bound.interrupt != nullptr && bound.interrupt->load(std::memory_order_acquire)) return Ended::Interrupted;
    if (bound.timeout_ns != 0 && port::monotonic_ns() - start >= bound.timeout_ns) return Ended::TimedOut;
    return Ended::Normally;
  };
  auto poll_child = [&]() -> pid_t {
    pid_t r;
    while ((r = port::active().waitpid(pid, status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r;
  };
  for (;;) {
    pid_t r = poll_child();
    if (r != 0) return r;
    Ended why = due();
    if (why != Ended::Normally) {
      *ended = why;
      break;
    }
    port::sleep_ns(nap);
    if (nap < 20'000'000) nap *= 2;
  }
  // The whole group goes: the program and whatever it started.
  port::active().kill(-pid, SIGTERM);
  port::active().kill(pid, SIGTERM);
  const uint64_t grace_start = port::monotonic_ns();
  pid_t r = 0;
  while ((r = poll_child()) == 0 && port::monotonic_ns() - grace_start < bound.grace_ns) port::sleep_ns(2'000'000);
  port::active().kill(-pid, SIGKILL);
  if (r == 0) {
    port::active().kill(pid, SIGKILL);
    while ((r = port::active().waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
  }
  // Members of the group that outlived the leader keep the group id taken,
  // so the id still names only them.
  port::active().kill(-pid, SIGKILL);
  return r;
}

}  // namespace

SpawnOutcome spawn_wait(const char *prog, char *const argv[], int out_fd, int *status, int *err,
                        const WaitBound *bound, Ended *ended) {
  NoCancel nc;
  *status = 0;
  *err = 0;
  Ended how = Ended::Normally;
  SpawnAttr attr;
  FileActions fa;
  port::Fd out_copy, err_copy;
  bool ok = set_attributes(attr) && fa.ok();
  if (ok && out_fd >= 0) {
    ok = redirect(fa, out_fd, 1, out_copy) && redirect(fa, out_fd, 2, err_copy);
  } else if (ok) {
    ok = redirect(fa, dc_get_stdout(), 1, out_copy) && redirect(fa, dc_get_stderr(), 2, err_copy);
  }
  if (!ok || !close_inherited(fa)) return SpawnOutcome::Prepare;

  SignalScope signals;
  pid_t pid = -1;
  int rc = port::active().spawnp(&pid, prog, fa.get(), attr.get(), argv, nullptr);
  if (rc != 0) {
    *err = rc;
    return SpawnOutcome::Spawn;
  }
  out_copy.reset();
  err_copy.reset();
  attr.reset();
  fa.reset();
  pid_t r;
  pthread_cleanup_push(abandon_wait, &pid);
  {
    NoCancel::Allow allow(nc);
    if (bound != nullptr) {
      r = bounded_wait(pid, status, *bound, &how);
    } else {
      while ((r = port::active().waitpid(pid, status, 0)) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_cleanup_pop(0);
  if (ended != nullptr) *ended = how;
  if (r < 0) {
    *err = errno;
    return SpawnOutcome::Wait;
  }
  return SpawnOutcome::Done;
}

u32 run_argv(const char *const argv[]) {
  NoCancel nc;
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return DC_EXEC_ERR_PARAM;
  pending().sweep();
  char prog[PATH_MAX];
  int err = find_program(argv[0], prog, sizeof prog);
  if (err != 0) {
    dc_log_msg(kLogFail, "execl %-64.64s failed: result(%d), errno(%d)\n", argv[0], -1, err);
    return DC_EXEC_NOT_FOUND;
  }
  return spawn_program(nc, prog, const_cast<char *const *>(argv), 1, argv[0], nullptr);
}

}  // namespace bsp::exec

extern "C" {

BSP_API u32 dc_execute(const char *cmd, u32 wait) { return bsp::exec::execute(cmd, wait); }

BSP_API u32 dc_system(const char *cmd) {
  if (cmd == nullptr) return DC_EXEC_ERR_PARAM;
  return dc_execute(cmd, 1);
}

}  // extern "C"
