// The command entry of the operator shell: offers a command to the parser
// slots and hands its output back in pages, one page per call.
//
// One paged output is open at a time. It belongs to the thread that started
// it (known by a serial number of its own, never reused, so a new thread
// with the same thread id is not taken for it): while it is open, a call
// from another thread gets a "busy" answer instead of a page of someone
// else's output. When the owner thread ends, its output is ended with it;
// an output whose owner is gone, or that its owner has left alone for
// longer than the command time bound, is ended by the next caller ("q" ends
// it, any other command ends it and runs). Between processes a shared
// command lock (share id 0x1B30000) is held from the start of a command
// until its output has been handed out, so another process's command cannot
// rewrite "/tmp/mml.out" underneath; a caller that cannot get the lock within
// a few seconds gets the same "busy" answer.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "diag/mml/mml_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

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

// Serial numbers of threads that have used the command entry.
std::atomic<uint64_t> g_next_serial{1};
thread_local uint64_t t_serial = 0;
uint64_t my_serial() {
  if (t_serial == 0) t_serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  return t_serial;
}

// State of the paged output, guarded by g_mu.
std::mutex g_mu;
uint64_t g_owner = 0;
pid_t g_owner_pid = 0;
uint64_t g_last_page_ns = 0;
void *g_cmd_lock = nullptr;
bool g_cmd_lock_held = false;
// The serial of an owner that ended while the state was in use.
std::atomic<uint64_t> g_gone_owner{0};

bool owned_by_caller() { return g_owner_pid == getpid() && g_owner == my_serial(); }

// Whether the open output has been abandoned: its owner is gone, or has not
// asked for a page within the command time bound.
bool abandoned() {
  if (g_owner_pid != getpid()) return false;
  if (g_gone_owner.load(std::memory_order_acquire) == g_owner) return true;
  return port::monotonic_ns() - g_last_page_ns > static_cast<uint64_t>(cmd_timeout_ms()) * 1'000'000u;
}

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
    g_last_page_ns = port::monotonic_ns();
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

// Ends the output of its owner thread when that thread ends. Should the
// state be in use at that moment, the next caller finds the owner gone.
struct OwnerWatch {
  bool armed = false;
  ~OwnerWatch() {
    if (!armed) return;
    std::unique_lock<std::mutex> g(g_mu, std::try_to_lock);
    if (!g.owns_lock()) {
      g_gone_owner.store(t_serial, std::memory_order_release);
      return;
    }
    if (g_mml_process[0] == 1 && owned_by_caller()) end_output();
  }
};
thread_local OwnerWatch t_watch;

u32 run_command(const char *cmd, char *buf, char **out, u32 *out_len) {
  ActiveCommand active;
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
  g_owner = my_serial();
  g_owner_pid = getpid();
  t_watch.armed = true;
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
  // The state, the locks and the output file are given back on every path.
  NoCancel nc;
  if (cmd == nullptr || out == nullptr || out_len == nullptr) return DC_MML_ERR_PARAM;
  dc_log_msg(kLogNotice, "[DFX MML]<%s>\n", cmd);
  char *buf = static_cast<char *>(dc_malloc(DC_MML_RESULT_BUF, kAllocResult));
  if (buf == nullptr) return DC_MML_ERR_NOMEM;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_mml_process[0] == 1 && !owned_by_caller()) {
    if (!abandoned()) return hand_out_text(buf, kBusy, out, out_len);
    end_output();
    if (cmd[0] == 'q') return hand_out_text(buf, "Quit by 'q'\n", out, out_len);
  }
  if (g_mml_process[0] == 1) {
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
