// The four operating-system sub-commands of the operator shell: find, cat,
// ping and du. Every argument is checked against a strict pattern before a
// program runs; none may begin with "-", so an operator's text can never
// become an option of the program. cat is not run as a program: the file is
// checked against the allow-list by its resolved path, on whole directory
// boundaries, opened without following links and copied here.
//
// Each returns 0 when the program ran and succeeded, the program's result
// when it failed, and DC_MML_ERR_PARAM after a refusal (whose message is the
// answer): a refused or failed command is never reported as a success.
// A directory is taken by its normalised name ("/tmp/../.." is "/") and the
// output names it as the operator did, also where the tree is redirected.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bsp/exec.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "diag/mml/mml_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::mml {

namespace {

constexpr size_t kCmdBuf = 128;
constexpr size_t kListLine = 256;  // 255 characters and the terminator

constexpr char kFindPattern[] = "^[a-zA-Z0-9\\./_-]\\+ -name \\([?\\*a-zA-Z0-9\\./_-]\\+\\)$";
constexpr char kCatPattern[] = "^[a-zA-Z0-9\\.\\:/_-]\\+$";
constexpr char kDuPattern[] = "^[a-zA-Z0-9\\./_-]\\+$";
constexpr char kPingPattern[] =
    "^\\([0-9]\\|[1-9][0-9]\\|1[0-9][0-9]\\|2[0-1][0-9]\\|22[0-3]\\|24[0-9]\\|25[0-5]\\)\\."
    "\\([0-9]\\|[1-9][0-9]\\|1[0-9][0-9]\\|2[0-4][0-9]\\|25[0-5]\\)\\."
    "\\([0-9]\\|[1-9][0-9]\\|1[0-9][0-9]\\|2[0-4][0-9]\\|25[0-5]\\)\\."
    "\\([0-9]\\|[1-9][0-9]\\|1[0-9][0-9]\\|2[0-4][0-9]\\|25[0-4]\\)"
    "\\( -c \\([1-9]\\|[1-9][0-9]\\{1,2\\}\\)\\|\\)$";

constexpr char kInvalid[] = "Invalid command format!\n";

// The text after the ":" the sub-command parser leaves in front.
const char *arg_text(const char *args) { return args[0] == ':' ? args + 1 : args; }

bool matches(const char *text, const char *pattern) { return dc_regex_verify(text, pattern) == 0; }

u32 refuse(const char *message) {
  dc_mml_scmd_printf("%s", message);
  return DC_MML_ERR_PARAM;
}

// Formats a command line into a 128-byte buffer and runs it into the print
// channel, the swap's host path shown as its board path. A line that does
// not fit is refused, never run cut.
u32 run_formatted(u64 ctx, const PathSwap *swap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
u32 run_formatted(u64 ctx, const PathSwap *swap, const char *fmt, ...) {
  char line[kCmdBuf] = {};
  va_list ap;
  va_start(ap, fmt);
  int rc = vsnprintf_s(line, sizeof line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (rc < 0) {
    dc_log_msg(kLogNotice, "snprintf_s failed!rc = 0x%x\n", static_cast<unsigned>(rc));
    return refuse(kInvalid);
  }
  return system_cap_swapped(line, ctx, swap, swap != nullptr ? 1 : 0);
}

// A directory named by the operator: normalised, and as the host knows it.
struct Dir {
  char board[PATH_MAX];
  char host[PATH_MAX];
  PathSwap swap() const { return {host, board}; }
};

bool take_dir(const char *text, size_t len, Dir *d) {
  char raw[PATH_MAX] = {};
  return len < sizeof raw && memcpy_s(raw, sizeof raw - 1, text, len) == 0 &&
         normalise_path(raw, d->board, sizeof d->board) && port::map_path(d->board, d->host, sizeof d->host) == 0;
}

// Whether an allow-list entry permits the resolved path: the path is the
// entry itself or lies below it (the entry ends at a directory boundary).
bool entry_permits(const char *entry, const char *resolved) {
  size_t n = strlen(entry);
  if (n == 0 || strncmp(resolved, entry, n) != 0) return false;
  return resolved[n] == '\0' || resolved[n] == '/' || entry[n - 1] == '/';
}

// Reads the allow-list; true when a line permits the resolved path. A line
// longer than the line buffer is skipped whole, so the tail of a long line is
// never taken for an entry of its own.
bool cat_permitted(const char *resolved, bool *list_open) {
  *list_open = false;
  int fd = port::open(DC_MML_CAT_LIST, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return false;
  FILE *list = fdopen(fd, "r");
  if (list == nullptr) {
    port::close(fd);
    return false;
  }
  *list_open = true;
  char line[kListLine];
  bool permitted = false;
  bool skipping = false;
  while (!permitted && fgets(line, sizeof line, list) != nullptr) {
    bool complete = strchr(line, '\n') != nullptr || feof(list);
    bool skip = skipping;
    skipping = !complete;
    if (skip || !complete) continue;
    line[strcspn(line, "\n")] = '\0';
    line[strcspn(line, "\r")] = '\0';
    const char *entry = strchr(line, '/');
    if (entry == nullptr) continue;
    permitted = entry_permits(entry, resolved);
  }
  fclose(list);
  return permitted;
}

// Copies a checked file into the print channel.
bool copy_file(const char *name, const char *resolved, const struct stat &checked) {
  port::Fd fd(port::open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  struct stat st;
  if (!fd.ok() || port::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != checked.st_dev ||
      st.st_ino != checked.st_ino) {
    dc_mml_scmd_printf("ErrMsg: Can't Open %s\n", name);
    return false;
  }
  char buf[4096];
  off_t left = DC_MML_CAT_SIZE_MAX;
  while (left > 0) {
    ssize_t n = port::read(fd.get(), buf, static_cast<size_t>(left) < sizeof buf ? static_cast<size_t>(left) : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    print_raw(buf, static_cast<size_t>(n));
    left -= n;
  }
  return true;
}

}  // namespace

}  // namespace bsp::mml

using namespace bsp;
using namespace bsp::mml;

extern "C" {

BSP_API u32 dc_mml_scmd_os_find(const char *args) {
  if (args == nullptr) return DC_MML_ERR_PARAM;
  if (strstr(args, "-name") == nullptr) return refuse("Must specify a key word with opt '-name'\n");
  const char *text = arg_text(args);
  if (!matches(text, kFindPattern) || text[0] == '-') return refuse(kInvalid);
  // The path is a board path: on a redirected tree it is searched there.
  const char *rest = strstr(text, " -name ");
  Dir d;
  if (!take_dir(text, static_cast<size_t>(rest - text), &d)) return refuse(kInvalid);
  PathSwap swap = d.swap();
  return run_formatted(DC_MML_CTX_PLAIN, &swap, "find %s%s", d.host, rest);
}

BSP_API u32 dc_mml_scmd_os_cat(const char *args) {
  if (args == nullptr) return DC_MML_ERR_PARAM;
  const char *name = arg_text(args);
  if (name[0] == '\0') return refuse("Must specify a file name\n");
  if (!matches(name, kCatPattern)) return refuse(kInvalid);
  if (strstr(name, "..") != nullptr) {
    dc_mml_scmd_printf("ErrMsg: Can't Open %s\n", name);
    return DC_MML_ERR_PARAM;
  }
  // The allow-list is matched against where the name really leads.
  char resolved[PATH_MAX] = {};
  bool resolved_ok = port::realpath(name, resolved, sizeof resolved) == 0;
  bool list_open = false;
  if (!cat_permitted(resolved_ok ? resolved : name, &list_open)) {
    dc_mml_scmd_printf("ErrMsg: Can't Open %s\n", name);
    return DC_MML_ERR_PARAM;
  }
  struct stat st;
  if (!resolved_ok || port::stat(resolved, &st) != 0) {
    dc_mml_scmd_printf("stat file <%s> fail, %d\n", name, errno);
    return DC_MML_ERR_PARAM;
  }
  if (!S_ISREG(st.st_mode)) {
    dc_mml_scmd_printf("file <%s> is not a regular file\n", name);
    return DC_MML_ERR_PARAM;
  }
  if (st.st_size > static_cast<off_t>(DC_MML_CAT_SIZE_MAX)) {
    dc_mml_scmd_printf("file <%s> size too large\n", name);
    return DC_MML_ERR_PARAM;
  }
  return copy_file(name, resolved, st) ? 0 : DC_MML_ERR_PARAM;
}

BSP_API u32 dc_mml_scmd_os_ping(const char *args) {
  if (args == nullptr) return DC_MML_ERR_PARAM;
  const char *text = arg_text(args);
  if (text[0] == '\0') return refuse("Must specify a file name\n");
  if (!matches(text, kPingPattern) || strstr(text, "0.0.0.0") != nullptr) return refuse(kInvalid);
  const char *count = "";
  if (strstr(text, "-c") == nullptr) {
    dc_mml_scmd_printf("use opt -c to specify the count of ping\n");
    count = " -c 1";
  }
  return run_formatted(DC_MML_CTX_PING, nullptr, "ping%s -w 15 %s ", count, text);
}

BSP_API u32 dc_mml_scmd_os_du(const char *args) {
  if (args == nullptr) return DC_MML_ERR_PARAM;
  const char *text = arg_text(args);
  if (text[0] == '\0') {
    char cwd[64] = {};
    if (getcwd(cwd, sizeof cwd) != nullptr && strcmp(cwd, "/") == 0) return refuse("use /xxx to specify a directory\n");
  } else if (strcmp(text, "/") == 0) {
    return refuse("use /xxx to specify a directory\n");
  }
  if (!matches(text, kDuPattern) || text[0] == '-') return refuse(kInvalid);
  Dir d;
  if (!take_dir(text, strlen(text), &d)) return refuse(kInvalid);
  // "/tmp/../.." is the root directory too.
  if (strcmp(d.board, "/") == 0) return refuse("use /xxx to specify a directory\n");
  PathSwap swap = d.swap();
  return run_formatted(DC_MML_CTX_PLAIN, &swap, "du %s", d.host);
}

}  // extern "C"
