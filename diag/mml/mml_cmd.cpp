// The command entry of the operator shell: offers a command to the parser
// slots and hands its output back in pages, one page per call.
//
// One paged output is open at a time. It belongs to the thread that started
// it: while it is open, a call from another thread gets a "busy" answer
// instead of a page of someone else's output. Between processes a shared
// command lock (share id 0x1B30000) is held from the start of a command
// until its output has been handed out, so another process's command cannot
// rewrite "/tmp/mml.out" underneath; a caller that cannot get the lock within
// a few seconds gets the same "busy" answer.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "diag/mml/mml_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

extern "C" {

BSP_API dc_mml_parser_fn g_mml_parser[DC_MML_PARSER_NUM] = {};
BSP_API u32 g_mml_process[2] = {0, 0xFFFFFFFFu};
BSP_API u32 g_cmd_result_len = DC_MML_SEGMENT_DEFAULT;

}  // extern "C"

namespace bsp::mml {

namespace {

constexpr u32 kCmdLockShareId = 0x1B30000u;
constexpr u32 kBusyWaitMs = 5000;
constexpr char kPrompt[] = "\n\rPress 'q' to exit or other to continue\n\r";
constexpr char kBusy[] = "MML busy: another command's output is being handed out, try again later\n";

// State of the paged output, guarded by g_mu.
std::mutex g_mu;
pthread_t g_owner;
pid_t g_owner_pid = 0;
void *g_cmd_lock = nullptr;
bool g_cmd_lock_held = false;

bool owned_by_caller() { return g_owner_pid == getpid() && pthread_equal(g_owner, pthread_self()) != 0; }

bool take_cmd_lock() {
  if (g_cmd_lock == nullptr) g_cmd_lock = dc_sem_create(DC_SEM_SHARED, 1, kCmdLockShareId);
  if (g_cmd_lock == nullptr) return true;  // runs without the lock, as the output lock does
  if (dc_sem_try_down(g_cmd_lock, kBusyWaitMs) != 0) return false;
  g_cmd_lock_held = true;
  return true;
}

void release_cmd_lock() {
  if (g_cmd_lock_held) dc_sem_up(g_cmd_lock);
  g_cmd_lock_held = false;
}

void remove_output() {
  int err = remove_file(DC_MML_OUT_FILE);
  if (err != 0) dc_log_msg(kLogNotice, "system cmd(%s) exece fails, ret = %d\n", "rm -rf " DC_MML_OUT_FILE, err);
}

// Ends the open output: descriptor closed, state idle, file removed, lock
// given back.
void end_output() {
  int fd = static_cast<int>(g_mml_process[1]);
  if (fd >= 0) port::close(fd);
  g_mml_process[0] = 0;
  g_mml_process[1] = 0xFFFFFFFFu;
  remove_output();
  release_cmd_lock();
}

// Hands the buffer out: its last byte becomes the terminator.
u32 hand_out(char *buf, size_t total, char **out, u32 *out_len) {
  if (total > DC_MML_RESULT_BUF - 1) {
    total = DC_MML_RESULT_BUF;
    buf[DC_MML_RESULT_BUF - 1] = '\0';
  } else if (total > 0) {
    buf[total - 1] = '\0';
  } else {
    buf[0] = '\0';
  }
  *out = buf;
  *out_len = static_cast<u32>(total);
  return 0;
}

u32 hand_out_text(char *buf, const char *text, char **out, u32 *out_len) {
  size_t n = strlen(text);
  (void)memcpy_s(buf, DC_MML_RESULT_BUF, text, n);
  return hand_out(buf, n, out, out_len);
}

// Reads the next page of the open output.
u32 next_page(char *buf, char **out, u32 *out_len) {
  u32 len = page_length();
  int fd = static_cast<int>(g_mml_process[1]);
  size_t got = 0;
  bool failed = false;
  while (got < len) {
    ssize_t n = port::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == len) {
    int n = snprintf_s(buf + len, DC_MML_RESULT_BUF - len, 80, "%s", kPrompt);
    if (n < 0) {
      end_output();
      dc_free(buf);
      return DC_MML_ERR_PARAM;
    }
    g_mml_process[0] = 1;
    return hand_out(buf, len + static_cast<size_t>(n), out, out_len);
  }
  end_output();
  if (failed) {
    // A failed read is reported, not passed off as an empty output.
    dc_log_msg(kLogNotice, "read <%s> errno=%d\n", DC_MML_OUT_FILE, errno);
    dc_free(buf);
    return DC_MML_ERR_OPEN;
  }
  if (got == 0) {
    dc_free(buf);
    return DC_MML_NO_OUTPUT;
  }
  return hand_out(buf, got, out, out_len);
}

u32 run_command(const char *cmd, char *buf, char **out, u32 *out_len) {
  if (!take_cmd_lock()) return hand_out_text(buf, kBusy, out, out_len);
  bool taken = false;
  for (u32 i = 0; i < DC_MML_PARSER_NUM && !taken; i++) {
    dc_mml_parser_fn p = g_mml_parser[i];
    if (p != nullptr && p(cmd, DC_MML_OUT_FILE) == 0) taken = true;
  }
  if (!taken) {
    (void)snprintf_s(buf, DC_MML_RESULT_BUF, 19, "param not support!!");
    buf[18] = '\0';
    remove_output();
    release_cmd_lock();
    return hand_out(buf, 19, out, out_len);
  }
  int fd = open_private(DC_MML_OUT_FILE, false);
  if (fd < 0) {
    // An output that cannot be opened is reported, not passed off as empty.
    dc_log_msg(kLogNotice, "open <%s> errno=%d\n", DC_MML_OUT_FILE, errno);
    remove_output();
    release_cmd_lock();
    dc_free(buf);
    return DC_MML_ERR_OPEN;
  }
  g_mml_process[1] = static_cast<u32>(fd);
  g_owner = pthread_self();
  g_owner_pid = getpid();
  return next_page(buf, out, out_len);
}

}  // namespace

u32 page_length() {
  u32 len = g_cmd_result_len;
  if (len < DC_MML_SEGMENT_MIN) return DC_MML_SEGMENT_MIN;
  if (len > DC_MML_SEGMENT_MAX) return DC_MML_SEGMENT_MAX;
  return len;
}

}  // namespace bsp::mml

using namespace bsp;
using namespace bsp::mml;

extern "C" {

BSP_API u32 dc_mml_cmd(const char *cmd, char **out, u32 *out_len) {
  if (cmd == nullptr || out == nullptr || out_len == nullptr) return DC_MML_ERR_PARAM;
  dc_log_msg(kLogNotice, "[DFX MML]<%s>\n", cmd);
  char *buf = static_cast<char *>(dc_malloc(DC_MML_RESULT_BUF, kAllocResult));
  if (buf == nullptr) return DC_MML_ERR_NOMEM;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_mml_process[0] == 1) {
    if (!owned_by_caller()) return hand_out_text(buf, kBusy, out, out_len);
    if (cmd[0] == 'q') {
      end_output();
      return hand_out_text(buf, "Quit by 'q'\n", out, out_len);
    }
    return next_page(buf, out, out_len);
  }
  return run_command(cmd, buf, out, out_len);
}

BSP_API u32 dc_mml_register_parser(u32 index, dc_mml_parser_fn parser) {
  if (index >= DC_MML_PARSER_NUM) return DC_MML_ERR_PARAM;
  g_mml_parser[index] = parser;
  return 0;
}

BSP_API u32 dc_mml_config_segment_length(i32 len) {
  if (len < static_cast<i32>(DC_MML_SEGMENT_MIN) || len > static_cast<i32>(DC_MML_SEGMENT_MAX))
    return DC_MML_ERR_PARAM;
  g_cmd_result_len = static_cast<u32>(len);
  return 0;
}

}  // extern "C"
