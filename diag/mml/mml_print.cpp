// The print channel of the operator shell: show functions print here, into
// the current print target (the shell's output file while a command runs),
// standard output otherwise. One output lock, shared between processes,
// keeps every formatted print, every change of the target and every
// captured command run whole.
#include <stdarg.h>
#include <string.h>

#include <mutex>
#include <optional>

#include "bsp/mml.h"
#include "bsp/sem.h"
#include "diag/mml/mml_internal.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

extern "C" {

BSP_API FILE *g_mml_print_fd = nullptr;

}  // extern "C"

namespace bsp::mml {

namespace {

// The semaphore is made once; until that succeeds every use tries again.
// Creation happens under a mutex, so two first users cannot both create it.
std::mutex g_create_mu;
void *g_output_sem = nullptr;
bool g_output_sem_made = false;

// How often this thread holds the lock (nested uses do not take it again).
thread_local unsigned t_depth = 0;
// While this thread holds the lock, a deletion of its task is deferred: it
// acts once the lock is given back (the outermost use ends). The wait for
// the lock stays cancellable as the caller had it.
thread_local std::optional<bsp::NoCancel> t_no_cancel;

void *output_sem() {
  std::lock_guard<std::mutex> g(g_create_mu);
  if (!g_output_sem_made) {
    g_output_sem = dc_sem_create(DC_SEM_SHARED, 1, DC_MML_LOCK_SHARE_ID);
    g_output_sem_made = g_output_sem != nullptr;
  }
  return g_output_sem;
}

}  // namespace

OutputLock::OutputLock() {
  if (t_depth++ > 0) return;
  t_no_cancel.emplace();
  void *s = output_sem();
  bsp::NoCancel::Allow allow(*t_no_cancel);
  taken_ = s != nullptr && dc_sem_down(s) == 0;
}

OutputLock::~OutputLock() {
  if (--t_depth > 0) return;
  if (taken_) dc_sem_up(g_output_sem);
  t_no_cancel.reset();
}

void print_raw(const char *data, size_t len) {
  OutputLock lock;
  FILE *out = g_mml_print_fd != nullptr ? g_mml_print_fd : stdout;
  if (len > 0) fwrite(data, 1, len, out);
}

}  // namespace bsp::mml

extern "C" {

BSP_API u32 dc_mml_scmd_printf(const char *fmt, ...) {
  if (fmt == nullptr) {
    printf("the input parameter fmt is null!\n");
    return 0;
  }
  char buf[DC_MML_PRINT_MAX + 1] = {};
  va_list ap;
  va_start(ap, fmt);
  // A longer text is cut at 511 characters (the bounded formatter reports
  // the cut with -1 and leaves what fitted).
  (void)bsp::vsnprintf_s(buf, sizeof buf, DC_MML_PRINT_MAX, fmt, ap);
  va_end(ap);
  bsp::mml::print_raw(buf, bsp::strnlen_s(buf, DC_MML_PRINT_MAX));
  return 0;
}

BSP_API void dc_mml_scmd_printf_set(FILE *stream) {
  bsp::mml::OutputLock lock;
  g_mml_print_fd = stream;
}

}  // extern "C"
