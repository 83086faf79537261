// Running operating-system commands for the operator shell, and the shell's
// fixed files: the command capture file "/tmp/sys_cmd.out" and the kernel's
// crash-log region "dfx".
//
// A command line is split into arguments and the program started directly
// (no shell ever reads operator text); a bare program name is found in the
// system directories, not through a PATH that someone else may have set.
// Text handed to the host's command hooks is quoted for a shell, argument by
// argument, because those hooks may run it through one. The capture file is
// created anew as a file of ours (exclusive creation, no links followed) and
// only reopened while it is still a regular file of ours with one name.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "bsp/exec.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "diag/mml/mml_internal.h"
#include "port/port.h"
#include "runtime/exec/exec_internal.h"
#include "runtime/securec/securec.h"

namespace bsp::mml {

namespace {

std::atomic<u32> g_timeout_ms{DC_MML_TIMEOUT_DEFAULT_MS};
std::atomic<int> g_active{0};
std::atomic<bool> g_interrupt{false};

// Directories searched for a bare program name, in order.
constexpr const char *kProgramDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// Memory from dc_malloc, given back on every path.
struct Buffer {
  char *p = nullptr;
  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() { dc_free(p); }
};

bool executable(const char *path) {
  struct stat st;
  return port::stat(path, &st) == 0 && S_ISREG(st.st_mode) && port::active().access(path, X_OK) == 0;
}

// Finds the program of a command: an absolute name as it is, a bare name in
// kProgramDirs. A relative name with a "/" is not run.
bool find_trusted(const char *name, char *out, size_t out_len) {
  if (name[0] == '/') {
    if (strcpy_s(out, out_len, name) != 0) return false;
    return executable(out);
  }
  if (name[0] == '\0' || strchr(name, '/') != nullptr) return false;
  for (const char *dir : kProgramDirs) {
    if (snprintf_s(out, out_len, out_len - 1, "%s/%s", dir, name) < 0) continue;
    if (executable(out)) return true;
  }
  return false;
}

// A copy of a command line in dc_malloc memory.
u32 copy_command(const char *cmd, u32 module, Buffer *b) {
  size_t len = strlen(cmd);
  if (len >= UINT32_MAX) return DC_MML_ERR_PARAM;
  b->p = static_cast<char *>(dc_malloc(static_cast<u32>(len + 1), module));
  if (b->p == nullptr) return DC_MML_ERR_NOMEM;
  if (strcpy_s(b->p, len + 1, cmd) != 0) {
    dc_log_msg(kLogCoreFail, "strcpy_s failed!\n");
    return DC_MML_ERR_HOOK;
  }
  return 0;
}

// Copies every byte of in to out; returns the count, stops at a failed write.
u32 copy_fd_to_stream(int fd, FILE *out) {
  u32 count = 0;
  char buf[4096];
  for (;;) {
    ssize_t n = port::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t w = fwrite(buf, 1, static_cast<size_t>(n), out);
    count += static_cast<u32>(w);
    if (w != static_cast<size_t>(n)) {
      printf("fputc err!\n");
      break;
    }
  }
  fflush(out);
  return count;
}

// A command line with every argument quoted for a shell, in dc_malloc memory.
u32 quoted_command(const char *cmd, Buffer *q) {
  size_t len = strlen(cmd);
  // Every character may become four ('\''), every argument adds three.
  size_t cap = len * 4 + (DC_EXEC_ARGS_MAX + 1) * 3 + 1;
  if (cap >= UINT32_MAX) return DC_MML_ERR_PARAM;
  q->p = static_cast<char *>(dc_malloc(static_cast<u32>(cap), kAllocRunner));
  if (q->p == nullptr) return DC_MML_ERR_NOMEM;
  if (!shell_quote(cmd, q->p, cap)) return DC_MML_ERR_HOOK;
  return 0;
}

// Runs cmd through the host's stream hooks; the stream's text goes to out.
u32 run_stream_hooks(dc_pxr_popen_hook_fn po, dc_pxr_pclose_hook_fn pc, const char *quoted, u64 ctx, FILE *out) {
  FILE *s = po(quoted, "r", ctx);
  if (s == nullptr) {
    dc_log_msg(kLogCoreFail, "g_pxr_popen_hook failed!\n");
    return DC_MML_ERR_HOOK;
  }
  if (out == nullptr) {
    dc_log_msg(kLogCoreFail, "fopen failed!\n");
  } else {
    int c;
    while ((c = fgetc(s)) != EOF) fputc(c, out);
    fflush(out);
  }
  int r = pc(s);
  if (r != 0) {
    dc_log_msg(kLogCoreFail, "pxr_excute failed! result_pxr_pclose(%d)\n", r);
    return DC_MML_ERR_HOOK;
  }
  return 0;
}

// Says after the output why a program was ended, and gives the result.
u32 ended_early(const char *cmd, int out_fd, exec::Ended how) {
  char note[160];
  u32 rc;
  if (how == exec::Ended::TimedOut) {
    (void)snprintf_s(note, sizeof note, sizeof note - 1,
                     "command ended: it ran longer than its time bound of %u ms\n", cmd_timeout_ms());
    rc = DC_MML_ERR_TIMEOUT;
  } else {
    (void)snprintf_s(note, sizeof note, sizeof note - 1, "command ended: interrupted\n");
    rc = DC_MML_ERR_INTERRUPTED;
  }
  dc_log_msg(kLogNotice, "cmd %-64.64s ended early (0x%X)\n", cmd, rc);
  size_t n = strlen(note);
  if (out_fd >= 0) {
    (void)port::write(out_fd, note, n);
  } else {
    fputs(note, stdout);
    fflush(stdout);
  }
  return rc;
}

// Copies the capture file to out, every swap's host path shown as its board path.
void dump_swapped(FILE *out, const PathSwap *swaps, size_t nswaps) {
  port::Fd fd(open_private(DC_MML_SYS_CMD_FILE, false));
  if (!fd.ok()) return;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = port::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  for (size_t i = 0; i < nswaps; i++) {
    std::string from = swaps[i].host, to = swaps[i].board;
    if (from.empty() || from == to) continue;
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
      text.replace(p, from.size(), to);
  }
  if (!text.empty() && fwrite(text.data(), 1, text.size(), out) != text.size()) printf("fputc err!\n");
  fflush(out);
}

u32 capture(const char *cmd, u64 ctx, const PathSwap *swaps, size_t nswaps) {
  if (cmd == nullptr || cmd[0] == '\0') return DC_MML_CAP_ERR_PARAM;
  OutputLock lock;
  if (g_mml_print_fd == nullptr) return run_uncaptured(cmd, ctx);

  u32 rc = dc_dfx_os_cmd_creat_tmpfile();
  if (rc != 0) return rc;
  dc_pxr_popen_hook_fn po = g_pxr_popen_hook;
  dc_pxr_pclose_hook_fn pc = g_pxr_pclose_hook;
  dc_system_hook_fn sh = g_system_hook;
  if ((po != nullptr && pc != nullptr) || sh != nullptr) {
    Buffer q;
    rc = quoted_command(cmd, &q);
    if (rc == 0 && po != nullptr && pc != nullptr) {
      port::Fd fd(open_private(DC_MML_SYS_CMD_FILE, true));
      FILE *f = fd.ok() ? fdopen(fd.get(), "w") : nullptr;
      if (f != nullptr) fd.release();
      rc = run_stream_hooks(po, pc, q.p, ctx, f);
      if (f != nullptr) fclose(f);
    } else if (rc == 0) {
      int r = sh(q.p, ctx);
      if (r == -1) {
        dc_log_msg(kLogCoreFail, "tlx_system failed! status_tlx_system(%d)\n", r);
        rc = DC_MML_ERR_HOOK;
      }
    }
  } else {
    port::Fd fd(open_private(DC_MML_SYS_CMD_FILE, true));
    rc = fd.ok() ? run_program(cmd, fd.get()) : static_cast<u32>(DC_EXEC_NOT_FOUND);
  }
  fflush(g_mml_print_fd);
  if (nswaps == 0)
    dc_dfx_os_cmd_dump(g_mml_print_fd);
  else
    dump_swapped(g_mml_print_fd, swaps, nswaps);
  dc_dfx_os_cmd_del_tmpfile();
  return rc;
}

}  // namespace

ActiveCommand::ActiveCommand() { g_active.fetch_add(1, std::memory_order_acq_rel); }

ActiveCommand::~ActiveCommand() {
  if (g_active.fetch_sub(1, std::memory_order_acq_rel) == 1) g_interrupt.store(false, std::memory_order_release);
}

u32 cmd_timeout_ms() { return g_timeout_ms.load(std::memory_order_relaxed); }

u32 system_cap_swapped(const char *cmd, u64 ctx, const PathSwap *swaps, size_t nswaps) {
  return capture(cmd, ctx, swaps, nswaps);
}

bool normalise_path(const char *in, char *out, size_t out_len) {
  if (in == nullptr || out == nullptr || out_len == 0) return false;
  bool absolute = in[0] == '/';
  std::string parts[256];
  size_t n = 0;
  size_t leading_up = 0;  // ".." a relative path keeps in front
  for (const char *p = in; *p != '\0';) {
    while (*p == '/') p++;
    const char *e = p;
    while (*e != '\0' && *e != '/') e++;
    std::string c(p, static_cast<size_t>(e - p));
    p = e;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (n > 0)
        n--;
      else if (!absolute)
        leading_up++;
      continue;
    }
    if (n == sizeof parts / sizeof parts[0]) return false;
    parts[n++] = c;
  }
  // Written straight into out, bounded by out_len (GCC 12 at -O3 reports
  // false overlaps for the string operations this was built with).
  size_t pos = 0;
  auto put = [&](const char *s, size_t len) {
    if (pos + len + 1 > out_len) return false;
    memcpy(out + pos, s, len);
    pos += len;
    return true;
  };
  if (absolute && !put("/", 1)) return false;
  for (size_t i = 0; i < leading_up; i++)
    if (!(i == 0 ? put("..", 2) : put("/..", 3))) return false;
  for (size_t i = 0; i < n; i++) {
    if (pos > 0 && out[pos - 1] != '/' && !put("/", 1)) return false;
    if (!put(parts[i].data(), parts[i].size())) return false;
  }
  if (pos == 0 && !put(".", 1)) return false;
  out[pos] = '\0';
  return true;
}

bool shell_quote(const char *cmd, char *out, size_t out_len) {
  if (cmd == nullptr || out == nullptr || out_len == 0) return false;
  size_t len = strlen(cmd);
  Buffer copy;
  copy.p = static_cast<char *>(dc_malloc(static_cast<u32>(len + 1), kAllocRunner));
  if (copy.p == nullptr || strcpy_s(copy.p, len + 1, cmd) != 0) return false;
  char *argv[DC_EXEC_ARGS_MAX + 1];
  exec::split_args(copy.p, argv);
  size_t pos = 0;
  auto put = [&](char c) {
    if (pos + 1 >= out_len) return false;
    out[pos++] = c;
    return true;
  };
  for (size_t i = 0; argv[i] != nullptr; i++) {
    if (i > 0 && !put(' ')) return false;
    if (!put('\'')) return false;
    for (const char *c = argv[i]; *c != '\0'; c++) {
      if (*c == '\'') {
        if (!put('\'') || !put('\\') || !put('\'') || !put('\'')) return false;
      } else if (!put(*c)) {
        return false;
      }
    }
    if (!put('\'')) return false;
  }
  out[pos] = '\0';
  return true;
}

u32 run_program(const char *cmd, int out_fd) {
  if (cmd == nullptr || cmd[0] == '\0') return DC_MML_ERR_PARAM;
  Buffer copy;
  u32 rc = copy_command(cmd, kAllocRunner, &copy);
  if (rc != 0) return rc;
  char *argv[DC_EXEC_ARGS_MAX + 1];
  exec::split_args(copy.p, argv);
  if (exec::name_rejected(argv[0])) {
    dc_log_msg(kLogFail, "cmd %-64s have special char, cmd is invalid\n", cmd);
    return DC_EXEC_REJECTED;
  }
  char prog[PATH_MAX];
  if (!find_trusted(argv[0], prog, sizeof prog)) {
    dc_log_msg(kLogFail, "execl %-64s failed: result(%d), errno(%d)\n", cmd, -1, ENOENT);
    return DC_EXEC_NOT_FOUND;
  }
  if (out_fd < 0) fflush(stdout);
  ActiveCommand active;
  exec::WaitBound bound;
  bound.timeout_ns = static_cast<uint64_t>(cmd_timeout_ms()) * 1'000'000u;
  bound.interrupt = &g_interrupt;
  exec::Ended how = exec::Ended::Normally;
  int status = 0, err = 0;
  switch (exec::spawn_wait(prog, argv, out_fd, &status, &err, &bound, &how)) {
    case exec::SpawnOutcome::Done:
      if (how != exec::Ended::Normally) return ended_early(cmd, out_fd, how);
      return exec::status_result(status);
    case exec::SpawnOutcome::Prepare:
      dc_log_msg(kLogCoreFail, "spawn attributes of %-64s cannot be set\n", cmd);
      return DC_MML_ERR_HOOK;
    case exec::SpawnOutcome::Spawn:
      if (err == EAGAIN || err == ENOMEM) {
        dc_log_msg(kLogFail, "vfork failed(1)! pid(%d), errno(0x%x)\n", -1, static_cast<unsigned>(err));
        return DC_MML_ERR_SPAWN;
      }
      dc_log_msg(kLogFail, "execl %-64s failed: result(%d), errno(%d)\n", cmd, -1, err);
      return DC_EXEC_NOT_FOUND;
    case exec::SpawnOutcome::Wait:
      dc_log_msg(kLogFail, "wait4 ret -1,status=0x%x\n", static_cast<unsigned>(status));
      return DC_MML_ERR_WAIT;
  }
  return DC_MML_ERR_WAIT;
}

u32 run_uncaptured(const char *cmd, u64 ctx) {
  dc_pxr_popen_hook_fn po = g_pxr_popen_hook;
  dc_pxr_pclose_hook_fn pc = g_pxr_pclose_hook;
  dc_system_hook_fn sh = g_system_hook;
  if ((po != nullptr && pc != nullptr) || sh != nullptr) {
    Buffer q;
    u32 rc = quoted_command(cmd, &q);
    if (rc != 0) return rc;
    if (po != nullptr && pc != nullptr) return run_stream_hooks(po, pc, q.p, ctx, stdout);
    int r = sh(q.p, ctx);
    if (r == -1) {
      dc_log_msg(kLogCoreFail, "tlx_system failed! status_tlx_system(%d)\n", r);
      return DC_MML_ERR_HOOK;
    }
    return exec::status_result(r);
  }
  return run_program(cmd, -1);
}

int create_private(const char *path) {
  struct stat st;
  if (port::lstat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    if (port::unlink(path) != 0 && errno != ENOENT) return -1;
  }
  // A name planted again between the removal and here makes this fail:
  // nothing but a new file of ours is ever opened.
  return port::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int open_private(const char *path, bool write) {
  int fd = port::open(path, (write ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) return -1;
  struct stat st;
  if (port::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    port::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

int remove_file(const char *path) {
  struct stat st;
  if (port::lstat(path, &st) != 0) return 0;
  if (port::unlink(path) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace bsp::mml

using namespace bsp;
using namespace bsp::mml;

extern "C" {

BSP_API u32 dc_dfx_kmsg_clear(void) {
  port::Fd fd(port::open(DC_MML_KBOX_DFX, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd.ok()) return 0;
  if (port::write(fd.get(), "c", 1) != 1) printf("[dc_dfx_kmsg_clear] write err\n");
  return 0;
}

BSP_API u32 dc_dfx_kmsg_dump(FILE *stream) {
  FILE *out = stream != nullptr ? stream : stdout;
  u32 count;
  {
    port::Fd fd(port::open(DC_MML_KBOX_DFX, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.ok()) return 0;
    count = copy_fd_to_stream(fd.get(), out);
  }
  dc_dfx_kmsg_clear();
  return count;
}

BSP_API u32 dc_dfx_os_cmd_creat_tmpfile(void) {
  port::Fd fd(create_private(DC_MML_SYS_CMD_FILE));
  if (!fd.ok()) {
    dc_mml_scmd_printf("[dc_dfx_os_cmd_creat_file] create err\n");
    return DC_MML_TMP_ERR_CREATE;
  }
  return 0;
}

BSP_API u32 dc_dfx_os_cmd_del_tmpfile(void) {
  int err = remove_file(DC_MML_SYS_CMD_FILE);
  if (err != 0) {
    dc_mml_scmd_printf("[dc_dfx_os_cmd_delete_file] dc_system_cap ret = %d.\n", err);
    return DC_MML_TMP_ERR_RM;
  }
  return 0;
}

BSP_API u32 dc_dfx_os_cmd_dump(FILE *stream) {
  FILE *out = stream != nullptr ? stream : stdout;
  port::Fd fd(open_private(DC_MML_SYS_CMD_FILE, false));
  if (!fd.ok()) return 0;
  return copy_fd_to_stream(fd.get(), out);
}

BSP_API u32 dc_dfx_os_cmd_clear(void) {
  port::Fd fd(open_private(DC_MML_SYS_CMD_FILE, true));
  if (!fd.ok() || port::active().ftruncate(fd.get(), 0) != 0) dc_mml_scmd_printf("[dc_dfx_os_cmd_clear] write err\n");
  return 0;
}

BSP_API u32 dc_mml_system_cap(const char *cmd, u64 ctx) { return capture(cmd, ctx, nullptr, 0); }

BSP_API u32 dc_mml_system(const char *cmd) {
  if (cmd == nullptr || cmd[0] == '\0') return DC_MML_ERR_PARAM;
  OutputLock lock;
  if (g_mml_print_fd == nullptr) return run_program(cmd, -1);
  u32 rc = dc_dfx_os_cmd_creat_tmpfile();
  if (rc != 0) return rc;
  {
    port::Fd fd(open_private(DC_MML_SYS_CMD_FILE, true));
    rc = fd.ok() ? run_program(cmd, fd.get()) : static_cast<u32>(DC_EXEC_NOT_FOUND);
  }
  fflush(g_mml_print_fd);
  dc_dfx_os_cmd_dump(g_mml_print_fd);
  dc_dfx_os_cmd_del_tmpfile();
  return rc;
}

BSP_API u32 dc_mml_config_cmd_timeout(u32 ms) {
  if (ms < DC_MML_TIMEOUT_MIN_MS || ms > DC_MML_TIMEOUT_MAX_MS) return DC_MML_ERR_PARAM;
  g_timeout_ms.store(ms, std::memory_order_relaxed);
  return 0;
}

// Only atomic operations: callable from a signal handler.
BSP_API u32 dc_mml_cmd_interrupt(void) {
  if (g_active.load(std::memory_order_acquire) == 0) return DC_MML_NOTHING_RUNNING;
  g_interrupt.store(true, std::memory_order_release);
  return 0;
}

}  // extern "C"
