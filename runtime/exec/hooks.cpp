// Command execution that a host may take over: a system-like hook, or a
// popen/pclose-like pair whose output is copied to standard output.
#include <stdio.h>

#include "bsp/exec.h"
#include "bsp/log.h"
#include "runtime/exec/exec_internal.h"

extern "C" {

// Plain pointers, written by the registration functions before the threads
// that run commands start.
BSP_API dc_system_hook_fn g_system_hook = nullptr;
BSP_API dc_pxr_popen_hook_fn g_pxr_popen_hook = nullptr;
BSP_API dc_pxr_pclose_hook_fn g_pxr_pclose_hook = nullptr;

}  // extern "C"

namespace bsp::exec {

namespace {

u32 run_stream_hooks(dc_pxr_popen_hook_fn popen_hook, dc_pxr_pclose_hook_fn pclose_hook, const char *cmd,
                     u64 ctx) {
  FILE *s = popen_hook(cmd, "r", ctx);
  if (s == nullptr) {
    dc_log_msg(kLogFail, "g_pxr_popen_hook failed! cmd:%s\n", cmd);
    return DC_EXEC_ERR_PREPARE;
  }
  int c;
  while ((c = fgetc(s)) != EOF) fputc(c, stdout);
  fflush(stdout);
  int r = pclose_hook(s);
  if (r != 0) {
    dc_log_msg(kLogFail, "pxr_excute failed! cmd(%s) result_pxr_pclose(%d)\n", cmd, r);
    return DC_EXEC_ERR_PREPARE;
  }
  return 0;
}

// The system hook answers like system(): -1 when the command could not be
// run, otherwise the command's wait status, which is reported the way
// dc_execute reports a waited-for child (0 only for exit status 0).
u32 run_system_hook(dc_system_hook_fn hook, const char *cmd, u64 ctx) {
  int r = hook(cmd, ctx);
  if (r == -1) {
    dc_log_msg(kLogFail, "tlx_system failed! status_tlx_system(%d)\n", r);
    return DC_EXEC_ERR_PREPARE;
  }
  return status_result(r);
}

}  // namespace

}  // namespace bsp::exec

extern "C" {

BSP_API u32 dc_execute_cap(const char *cmd, u32 wait, u64 ctx) {
  if (cmd == nullptr || cmd[0] == '\0') return DC_EXEC_ERR_PARAM;
  // Read each hook once: a concurrent registration cannot tear the choice.
  dc_pxr_popen_hook_fn po = g_pxr_popen_hook;
  dc_pxr_pclose_hook_fn pc = g_pxr_pclose_hook;
  dc_system_hook_fn sh = g_system_hook;
  if (po != nullptr && pc != nullptr && wait != 0) return bsp::exec::run_stream_hooks(po, pc, cmd, ctx);
  if (sh != nullptr) return bsp::exec::run_system_hook(sh, cmd, ctx);
  return dc_execute(cmd, wait);
}

BSP_API u32 dc_system_cap(const char *cmd, u64 ctx) {
  if (cmd == nullptr) return DC_EXEC_ERR_PARAM;
  return dc_execute_cap(cmd, 1, ctx);
}

BSP_API void dc_system_add_hook(dc_system_hook_fn hook) {
  g_system_hook = hook;
  dc_log_msg(bsp::exec::kLogFail, "reg system hook\n");
}

BSP_API void dc_pxr_popen_add_hook(dc_pxr_popen_hook_fn hook) {
  g_pxr_popen_hook = hook;
  dc_log_msg(bsp::exec::kLogFail, "reg pxr popen hook\n");
}

BSP_API void dc_pxr_pclose_add_hook(dc_pxr_pclose_hook_fn hook) { g_pxr_pclose_hook = hook; }

}  // extern "C"
