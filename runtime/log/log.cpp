// The library's log call: one line of at most 511 characters behind the
// prefix "[time:clock:tag:pPID:tTID]", handed to the memory log windows and
// printed on standard output when its level passes the console threshold.
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/util.h"
#include "log/log_windows.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"
#include "runtime/log/log_core.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

extern "C" {
BSP_API u32 g_ulCbbLogLevel = BSP_LOG_LEVEL_NOTICE;
// Aligned so that its first word (the tag) can be read atomically.
alignas(8) BSP_API dc_log_ext_config g_ext_config = {0, nullptr};
}

namespace bsp::logcore {

namespace {

constexpr size_t kLineCap = BSP_LOG_LINE_MAX + 1;  // with the terminator

std::atomic<Clock0Fn> g_clock0{nullptr};

// The host may assign the console threshold directly; the library reads and
// writes it with atomic accesses of the aligned 32-bit word.
u32 console_threshold() { return __atomic_load_n(&g_ulCbbLogLevel, __ATOMIC_RELAXED); }

// g_ext_config is packed: its callback pointer lies unaligned at byte 4 and
// can tear while being copied. The tag word at byte 0 (the definition is
// aligned) is read and written atomically; the callback is read from the
// library's own atomic copy, which dc_log_config_ext_info sets under a lock.
std::mutex g_ext_mu;
std::atomic<dc_log_version_cb> g_version_cb{nullptr};

u32 *ext_tag_word() { return reinterpret_cast<u32 *>(&g_ext_config); }
std::atomic<bool> g_first_bsp_log_done{false};

// Per-thread cache of the wall-clock text, which changes once a second.
struct ThreadCache {
  time_t second = static_cast<time_t>(-1);
  char clock_text[BSP_WALL_CLOCK_LEN] = {};
};
thread_local ThreadCache t_cache;

const char *wall_clock_text(ThreadCache &c) {
  time_t now = port::active().time_now();
  if (now != c.second) {
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr ||
        snprintf_s(c.clock_text, sizeof c.clock_text, sizeof c.clock_text - 1,
                   "%04d-%02d-%02d,%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec) < 0) {
      c.clock_text[0] = '\0';
    }
    c.second = now;
  }
  return c.clock_text;
}

// Writes a finished line to the process's standard output stream. The
// stream may be re-pointed by dc_set_stdout; it is flushed at once so that a
// line is out before a crash.
void console_write(const char *line, size_t len) {
  FILE *out = stdout;
  flockfile(out);
  fwrite_unlocked(line, 1, len, out);
  fflush_unlocked(out);
  funlockfile(out);
}

void emit(u32 code, const char *line, size_t len) {
  logwin::store(code, line, len);
  if ((code & BSP_LOG_LEVEL_MASK) <= console_threshold()) console_write(line, len);
}

// Formats the message into buf at offset off; returns the line length.
size_t format_message(char *buf, size_t off, const char *fmt, va_list ap) {
  if (off >= kLineCap - 1) return off;
  int n = vsnprintf_s(buf + off, kLineCap - off, kLineCap - 1 - off, fmt, ap);
  if (n < 0) {
    // Cut (or failed): keep what the buffer holds, bounded by the line.
    return off + strnlen(buf + off, kLineCap - 1 - off);
  }
  return off + static_cast<size_t>(n);
}

}  // namespace

void set_clock0_source(Clock0Fn fn) { g_clock0.store(fn, std::memory_order_release); }

size_t format_prefix(char *buf, size_t cap) {
  ThreadCache &c = t_cache;
  uint64_t count = 0;
  if (Clock0Fn fn = g_clock0.load(std::memory_order_acquire)) {
    if (!fn(&count)) count = 0;
  }
  u32 tag = __atomic_load_n(ext_tag_word(), __ATOMIC_RELAXED);
  int n = snprintf_s(buf, cap, cap - 1, "[%s:%llX:%u:p%u:t%u]", wall_clock_text(c),
                     static_cast<unsigned long long>(count), tag, os::process_id(), dc_gettid());
  if (n < 0) {
    buf[0] = '\0';
    return 0;  // a prefix that cannot be formatted is left out
  }
  return static_cast<size_t>(n);
}

dc_log_version_cb version_callback() { return g_version_cb.load(std::memory_order_acquire); }

bool first_bsp_log_call() { return !g_first_bsp_log_done.exchange(true, std::memory_order_acq_rel); }

void vlog(u32 code, bool with_prefix, const char *fmt, va_list ap) {
  char line[kLineCap];
  line[0] = '\0';
  size_t off = with_prefix ? format_prefix(line, sizeof line) : 0;
  line[off] = '\0';
  size_t len = format_message(line, off, fmt, ap);
  emit(code, line, len);
}

}  // namespace bsp::logcore

using namespace bsp;

// Every entry runs with cancellation disabled: a task deleted while it logs
// must not leave the standard output stream's lock, a window's semaphore or
// the mirror file's descriptor held. Its cancellation acts after the call.
extern "C" BSP_API void dc_log_msg(u32 code, const char *fmt, ...) {
  NoCancel nc;
  if (fmt == nullptr) {
    printf("the input parameter fmt is null\n");
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  logcore::vlog(code, true, fmt, ap);
  va_end(ap);
}

extern "C" BSP_API void dc_log_msg_ext(u32 code, const char *fmt, ...) {
  NoCancel nc;
  if (fmt == nullptr) {
    printf("the input parameter fmt is null\n");
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  logcore::vlog(code, false, fmt, ap);
  va_end(ap);
}

extern "C" BSP_API int __bsp_log(u32 level, const char *fmt, ...) {
  NoCancel nc;
  // The very first call attaches the board driver's log area as the public
  // log; the flag is set before the attempt, so it is tried once only. A
  // failed attach is this call's result, and it logs nothing.
  if (logcore::first_bsp_log_call()) {
    int r = logwin::first_use_attach();
    if (r != 0) return r;
  }
  if (fmt == nullptr) {
    // Always a failure line, whatever level the caller asked for.
    dc_log_msg(BSP_LOG_LEVEL_FAIL, "[%s]fmt NULL\n", "__bsp_log");
    return 1;
  }
  char buf[BSP_LOG_LINE_MAX + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  dc_log_msg(level, "%s", buf);
  return n > static_cast<int>(BSP_LOG_LINE_MAX) ? static_cast<int>(BSP_LOG_LINE_MAX) : n;
}

extern "C" BSP_API u32 dc_log_set_level(u32 level) {
  return __atomic_exchange_n(&g_ulCbbLogLevel, level, __ATOMIC_RELAXED);
}

extern "C" BSP_API u32 dc_log_config_ext_info(const void *cfg) {
  if (cfg == nullptr) return 0;
  dc_log_ext_config c;
  memcpy(&c, cfg, sizeof c);
  std::lock_guard<std::mutex> g(logcore::g_ext_mu);
  logcore::g_version_cb.store(c.version_cb, std::memory_order_release);
  __atomic_store_n(logcore::ext_tag_word(), c.tag, __ATOMIC_RELAXED);
  memcpy(reinterpret_cast<char *>(&g_ext_config) + sizeof c.tag, reinterpret_cast<const char *>(&c) + sizeof c.tag,
         sizeof c - sizeof c.tag);
  return 0;
}
