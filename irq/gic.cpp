// User-space interrupt dispatch: a table of handlers indexed by vector over
// the interrupt-controller driver, and three dispatch tasks (one per level)
// that wait in the driver for the next interrupt, call the connected handler
// and enable the vector again.
#include <bsp/clock.h>
#include <bsp/gic.h>
#include <bsp/log.h>
#include <bsp/mml.h>
#include <bsp/os.h>
#include <bsp/sem.h>
#include <bsp/task.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <mutex>

#include "irq/gic_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

namespace bsp::gic {
namespace {

using bsp::NoCancel;

// Connects handlers to interrupt vectors and runs them in user space. An init call opens the
// driver, sizes the per-vector tables from the highest vector it reports and publishes them
// through g_inited. Connecting registers a vector and stores its handler; enabling it is a
// separate call. Application numbers are turned into vectors by resolve, while the dispatch tasks
// work on vectors directly. The semaphore g_sem guards changes to handlers and log thresholds, and
// the g_running counters let a disconnect wait until a handler has finished.
constexpr u32 kLogFail = 0x2300001;
constexpr u32 kLogWarn = 0x2300002;
constexpr u32 kLogNotice = 0x2300003;
constexpr u32 kModule = 0x23;
// A vector's interrupt count is logged when it reaches 1000, then 10000 and so on up to 100000000.
// The next threshold, 1000000000, lies above kThresholdLast, so logging ends there and the
// multiplication by 10 never overflows 32 bits.
constexpr u32 kThresholdStart = 1000;
constexpr u32 kThresholdLast = 0x0FFFFFFF;

// Pause after a failed wait request, doubling while failures go on, so a
// task at priority 99 never spins on a broken driver. A wait that succeeds
// (whatever vector it delivered) is followed by the next wait at once.
constexpr u64 kBackoffFirstNs = 1000000;
// With this cap the pauses run 1, 2, 4, 8, 16, 32 and 64 ms, then stay at 64 ms until a wait
// succeeds.
constexpr u64 kBackoffMaxNs = 64000000;
// Poll period of a disconnect waiting for a running handler.
constexpr u64 kDrainPollNs = 100000;

struct Level {
  const char *name;
  u32 priority;
  u32 wait_request;
};
// The index is the level number passed to dc_gic_dispatch_task and dc_gic_start_thread_ext, so the
// order of the rows matters.
constexpr Level kLevels[3] = {
    {"BspGicLow", 97, DC_GIC_CMD_WAIT_LOW},
    {"BspGicMid", 98, DC_GIC_CMD_WAIT_MID},
    {"BspGicHigh", 99, DC_GIC_CMD_WAIT_HIGH},
};

// ---- Process-wide state ----
std::atomic<int> g_gic_fd{-1};
std::atomic<i32> g_max_irq_no{DC_GIC_DEFAULT_MAX_IRQ};
std::atomic<i32> g_gic_trace[4] = {-1, -1, -1, -1};
std::atomic<u32> g_gic_debug{0};
std::atomic<u32> g_gic_timed_count{0};
dc_gic_int_map *g_gic_map = nullptr;
u32 g_gic_map_count = 0;
dc_gic_vector *g_gic_vectors = nullptr;
dc_gic_vector_time *g_gic_times = nullptr;
u32 *g_log_threshold = nullptr;
// Dispatches in progress per vector (handler called, vector not yet
// enabled again); a disconnect waits for them.
u32 *g_running = nullptr;
// Per vector, under the semaphore: bumped by every disable and every
// detach. A dispatch enables its vector again only when the epoch it saw
// before calling the handler is still current, so a disable made while the
// handler ran (by the handler itself or another thread) sticks, and a
// vector detached meanwhile is not enabled again.
u32 *g_epoch = nullptr;
std::atomic<u32> g_inited{0};
// Serialises initialisation: of two concurrent calls one initialises and
// the other finds the service initialised.
std::mutex g_init_mu;
// The levels that have a dispatch task (one task per level).
std::atomic<bool> g_level_task[3] = {false, false, false};
void *g_sem = nullptr;
std::atomic<dc_gic_func> g_pre_hook{nullptr}, g_post_hook{nullptr};
std::atomic<dc_gic_func> g_gpio_pre_hook{nullptr}, g_gpio_post_hook{nullptr};
// Every dispatch task started (joined by the test reset).
constexpr size_t kMaxTasks = 32;
void *g_tasks[kMaxTasks] = {};
std::atomic<size_t> g_task_count{0};
// fetch_add gives concurrent starters different slots. From the 33rd task on, the counter still
// grows but the handle is dropped, so reset_for_tests does not join that task.
void remember_task(void *handle) {
  size_t i = g_task_count.fetch_add(1);
  if (i < kMaxTasks) g_tasks[i] = handle;
}
std::atomic<bool> g_stop{false};
// True in a thread that runs the dispatch loop; dc_gic_disconnect reads it to decide whether it
// may wait for a running handler.
thread_local bool t_dispatch = false;

// The acquire load pairs with the release store at the end of init_common: a thread that sees 1
// also sees the finished tables, descriptor and semaphore.
bool inited() { return g_inited.load(std::memory_order_acquire) != 0; }
u32 table_len() { return static_cast<u32>(g_max_irq_no.load(std::memory_order_relaxed)) + 1; }

// Prints a line of a dispatch task straight to standard output: the task
// must never wait behind the operator shell's print channel and its lock.
__attribute__((format(printf, 1, 2))) void task_print(const char *fmt, ...) {
  char buf[192];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  // vsnprintf returns the length the full text would have had, so a longer line is cut to the 191
  // characters that are in the buffer.
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  (void)bsp::port::write(1, buf, len);
}

// Microseconds of `count` ticks of a clock of `hz` Hz, exact for every
// non-zero frequency (whole MHz or not, below 1 MHz too).
u64 ticks_to_us(u64 count, u32 hz) { return (count / hz) * 1000000ull + (count % hz) * 1000000ull / hz; }

// Resolves an application number to a vector: the first map entry with that
// number, otherwise the number itself. A vector outside the table (from the
// number or from a map entry) is refused.
u32 resolve(u32 number, u32 *vector) {
  // With a map entry pairing number 5 with vector 40, both 5 and an unmapped 40 lead to vector 40.
  u32 v = number;
  for (u32 i = 0; i < g_gic_map_count; i++) {
    if (g_gic_map[i].irq_no == number) {
      v = g_gic_map[i].virtual_int_no;
      break;
    }
  }
  i32 max = g_max_irq_no.load(std::memory_order_relaxed);
  // The sign test comes first because a negative maximum would turn into a huge unsigned limit and
  // let every vector through.
  if (max < 0 || v > static_cast<u32>(max)) {
    dc_log_msg(kLogFail, "not support(%d)\n", static_cast<int>(number));
    return DC_GIC_ERR_RANGE;
  }
  *vector = v;
  return 0;
}

// A vector's dispatch count: written under the semaphore, read without it
// by dc_gic_get_count and the show functions, so every access is whole.
std::atomic_ref<u32> dispatch_count(const dc_gic_vector &v) { return std::atomic_ref<u32>(const_cast<u32 &>(v.count)); }

// Releases the vector-table semaphore; a failure replaces the result.
u32 sem_up(u32 rc) {
  // Callers pass in the result of their work and return what comes back, so a failed release is
  // reported even when the work itself succeeded.
  u32 r = dc_sem_up(g_sem);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_sem_up error(0x%X)\n", r);
    return DC_GIC_ERR_SEM_UP;
  }
  return rc;
}

// Issues an enable or disable request for a registered vector; the
// semaphore is held by the caller.
u32 switch_locked(u32 vector, u32 request) {
  // The vector indexes the table unchecked, so callers must have range-checked it. Vectors that
  // were never connected are refused before the driver is asked.
  if (!g_gic_vectors[vector].registered) {
    dc_log_msg(kLogFail, "not register(%d)\n", static_cast<int>(vector));
    return DC_GIC_ERR_NOT_INIT;
  }
  if (dc_ioctl3(g_gic_fd.load(), request, vector) != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3 error(%d), errno(%d)\n", static_cast<int>(vector), errno);
    return DC_GIC_ERR_NOT_INIT;
  }
  return 0;
}

// Takes the vector-table semaphore; the wait itself stays cancellable as
// the caller's state allows (nothing is held while waiting).
u32 sem_down(const NoCancel &nc) {
  NoCancel::Allow allow(nc);
  return dc_sem_down(g_sem);
}

// Enables or disables a vector under the semaphore. A disable starts a new
// epoch of the vector (see g_epoch). With epoch non-null (the dispatch's
// re-enable), the vector is enabled only while a handler is connected and
// nobody disabled or detached it since *epoch was read.
u32 switch_vector(u32 vector, u32 request, const u32 *epoch = nullptr) {
  NoCancel nc;
  u32 r = sem_down(nc);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_sem_down(%d), error(0x%X)\n", static_cast<int>(vector), r);
    return DC_GIC_ERR_SEM_DOWN;
  }
  u32 rc = 0;
  if (epoch == nullptr || (g_gic_vectors[vector].func != nullptr && g_epoch[vector] == *epoch)) {
    rc = switch_locked(vector, request);
    if (request == DC_GIC_CMD_DISABLE) g_epoch[vector]++;
  }
  return sem_up(rc);
}

void free_tables() {
  dc_free(g_gic_vectors);
  dc_free(g_log_threshold);
  dc_free(g_gic_times);
  dc_free(g_running);
  dc_free(g_epoch);
  dc_free(g_gic_map);
  g_gic_vectors = nullptr;
  g_log_threshold = nullptr;
  g_gic_times = nullptr;
  g_running = nullptr;
  g_epoch = nullptr;
  g_gic_map = nullptr;
  g_gic_map_count = 0;
}

// Allocates `n` zero-filled records of `size` bytes; sizes that do not fit
// 32 bits (or no records at all) fail like a refused allocation.
void *alloc_table(u32 n, size_t size, u32 *bytes) {
  // The product is formed in 64 bits so that an oversized request is noticed instead of wrapping
  // to a small one. The size handed back for the log is capped at 0xFFFFFFFF.
  u64 total = static_cast<u64>(n) * size;
  *bytes = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(total);
  if (total == 0 || total > 0xFFFFFFFFull) return nullptr;
  return dc_malloc_zero(static_cast<u32>(total), kModule);
}

// Claims the dispatch task of a level; false when the level has one.
bool claim_level(u32 level) {
  bool expected = false;
  return g_level_task[level].compare_exchange_strong(expected, true);
}

u32 init_locked(dc_gic_int_map *map, u32 count, bool timing, NoCancel &nc);

u32 init_common(dc_gic_int_map *map, u32 count, bool timing) {
  NoCancel nc;  // no half-made service or held init lock left by a deleted task
  std::lock_guard<std::mutex> g(g_init_mu);
  return init_locked(map, count, timing, nc);
}

u32 init_locked(dc_gic_int_map *map, u32 count, bool timing, NoCancel &nc) {
  if (inited()) {
    dc_log_msg(kLogWarn, "inited\n");
    return DC_GIC_ERR_INITED;
  }
  if (map == nullptr) {
    dc_log_msg(kLogFail, "table is null\n");
    return DC_GIC_ERR_PARAM;
  }
  void *sem = dc_sem_create(0, 1, 0);
  if (sem == nullptr) {
    dc_log_msg(kLogFail, "dc_sem_create error\n");
    return DC_GIC_ERR_SEM_CREATE;
  }
  g_sem = sem;
  auto undo = [&](u32 rc) {
    free_tables();
    int fd = g_gic_fd.exchange(-1);
    if (fd >= 0) (void)dc_close(fd);
    g_max_irq_no.store(DC_GIC_DEFAULT_MAX_IRQ);
    (void)dc_sem_delete(g_sem);
    g_sem = nullptr;
    return rc;
  };

  int fd = dc_open2(DC_GIC_DEV_PATH, O_RDWR | O_NOFOLLOW);
  if (fd < 0) {
    dc_log_msg(kLogFail, "dc_open2 %s error, errno(%d)\n", DC_GIC_DEV_PATH, errno);
    return undo(DC_GIC_ERR_OPEN);
  }
  g_gic_fd.store(fd);
  i32 max = dc_ioctl2(fd, static_cast<int>(DC_GIC_CMD_MAX_VECTOR));
  g_max_irq_no.store(max);
  dc_log_msg(kLogNotice, "g_max_irq_no(%d)\n", max);

  // A failed request (-1 or below) leaves no vectors: the tables get no
  // size and the allocation fails.
  u32 n = max < 0 ? 0 : static_cast<u32>(max) + 1;
  if (max == INT32_MAX) n = 0;
  u32 bytes = 0;
  g_gic_vectors = static_cast<dc_gic_vector *>(alloc_table(n, sizeof(dc_gic_vector), &bytes));
  if (g_gic_vectors == nullptr) {
    dc_log_msg(kLogFail, "dc_malloc_zero error(0x%X)\n", bytes);
    return undo(DC_GIC_ERR_NOMEM);
  }
  g_log_threshold = static_cast<u32 *>(alloc_table(n, sizeof(u32), &bytes));
  if (g_log_threshold == nullptr) {
    dc_log_msg(kLogFail, "dc_malloc_zero error(0x%X)\n", bytes);
    return undo(DC_GIC_ERR_NOMEM);
  }
  g_running = static_cast<u32 *>(alloc_table(n, sizeof(u32), &bytes));
  if (g_running == nullptr) {
    dc_log_msg(kLogFail, "dc_malloc_zero error(0x%X)\n", bytes);
    return undo(DC_GIC_ERR_NOMEM);
  }
  g_epoch = static_cast<u32 *>(alloc_table(n, sizeof(u32), &bytes));
  if (g_epoch == nullptr) {
    dc_log_msg(kLogFail, "dc_malloc_zero error(0x%X)\n", bytes);
    return undo(DC_GIC_ERR_NOMEM);
  }
  if (timing) {
    g_gic_times = static_cast<dc_gic_vector_time *>(alloc_table(n, sizeof(dc_gic_vector_time), &bytes));
    if (g_gic_times == nullptr) {
      dc_log_msg(kLogFail, "dc_malloc_zero gic handle time error(0x%X)\n", bytes);
      return undo(DC_GIC_ERR_NOMEM);
    }
  }

  u32 r = sem_down(nc);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_sem_down error(0x%X)\n", r);
    return undo(DC_GIC_ERR_SEM_DOWN);
  }
  for (u32 v = 0; v < n; v++) {
    g_gic_vectors[v] = dc_gic_vector{0, nullptr, 0, 0, 0};
    g_log_threshold[v] = kThresholdStart;
  }
  if (count != 0) {
    u32 map_bytes = 0;
    g_gic_map = static_cast<dc_gic_int_map *>(alloc_table(count, sizeof(dc_gic_int_map), &map_bytes));
    if (g_gic_map == nullptr) dc_log_msg(kLogFail, "dc_malloc_zero error(0x%X)\n", map_bytes);
    if (g_gic_map == nullptr || bsp::memcpy_s(g_gic_map, map_bytes, map, map_bytes) != bsp::EOK) {
      (void)dc_sem_up(g_sem);
      return undo(DC_GIC_ERR_OPEN);
    }
  }
  g_gic_map_count = count;
  r = dc_sem_up(g_sem);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_sem_up error(0x%X)\n", r);
    return undo(DC_GIC_ERR_SEM_UP);
  }
  g_inited.store(1, std::memory_order_release);

  if (timing) {
    for (u32 l = 0; l < 3; l++) {
      if (!claim_level(l)) continue;  // started already by dc_gic_start_thread_ext
      void *handle = nullptr;
      if (dc_task_create(&handle, kLevels[l].name, dc_gic_dispatch_task, l, kLevels[l].priority,
                         DC_GIC_TASK_STACK, 1) != 0) {
        g_level_task[l].store(false);
        dc_log_msg(kLogFail, "dc_task_create(%s) error\n", kLevels[l].name);
        return DC_GIC_ERR_TASK;
      }
      remember_task(handle);
    }
  }
  return 0;
}

// Dispatches one interrupt taken from the driver.
void dispatch_one(const dc_gic_wait_req &rec, u32 freq) {
  u32 v = static_cast<u32>(rec.vector);
  NoCancel nc;
  u32 r = sem_down(nc);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_sem_down error(0x%X)\n", r);
    return;
  }
  dc_gic_vector &vec = g_gic_vectors[v];
  dc_gic_func func = vec.func;
  u32 para = vec.para;
  u32 count = dispatch_count(vec).load(std::memory_order_relaxed) + 1;
  dispatch_count(vec).store(count, std::memory_order_relaxed);
  bool note = false;
  if (count == g_log_threshold[v] && g_log_threshold[v] <= kThresholdLast) {
    note = true;
    g_log_threshold[v] *= 10;
  }
  const u32 epoch = g_epoch[v];
  std::atomic_ref<u32> running(g_running[v]);
  if (func != nullptr) running.fetch_add(1);
  r = dc_sem_up(g_sem);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_sem_up error(0x%X)\n", r);
    if (func != nullptr) running.fetch_sub(1);
    return;
  }
  if (note) dc_log_msg(kLogNotice, "irq(%d) count(%d)\n", static_cast<int>(v), static_cast<int>(count));

  if (func == nullptr) {
    task_print("int[%u] error null function\n", v);
    (void)switch_vector(v, DC_GIC_CMD_DISABLE);
    return;
  }

  bool timing = (g_gic_debug.load(std::memory_order_relaxed) & DC_GIC_DEBUG_TIME) != 0 && freq != 0;
  u64 start = 0;
  if (timing && dc_clock_get_64(0, &start) != 0) timing = false;

  if (auto h = g_gpio_pre_hook.load(std::memory_order_relaxed)) h(v);
  if (auto h = g_pre_hook.load(std::memory_order_relaxed)) h(v);
  g_gic_trace[0].store(static_cast<i32>(v), std::memory_order_relaxed);
  func(para);
  g_gic_trace[0].store(-1, std::memory_order_relaxed);
  if (auto h = g_post_hook.load(std::memory_order_relaxed)) h(v);

  u64 end = 0;
  if (timing && dc_clock_get_64(0, &end) == 0) {
    u32 timed = g_gic_timed_count.fetch_add(1, std::memory_order_relaxed) + 1;
    u64 driver = (static_cast<u64>(rec.clock_high) << 32) | rec.clock_low;
    u64 k = ticks_to_us(driver, freq);
    u64 s = ticks_to_us(start, freq);
    u64 e = ticks_to_us(end, freq);
    if (g_gic_debug.load(std::memory_order_relaxed) & DC_GIC_DEBUG_PRINT)
      task_print("int[%u]:%u:%llu:%llu:%llu:%u:%u(us)\n", v, timed, static_cast<unsigned long long>(k),
                 static_cast<unsigned long long>(s), static_cast<unsigned long long>(e),
                 static_cast<u32>(s - k), static_cast<u32>(e - s));
    if (g_gic_times != nullptr) {
      dc_gic_vector_time &t = g_gic_times[v];
      t.handle_cur_time = static_cast<u32>(e - k);
      if (t.handle_cur_time > t.handle_max_time) t.handle_max_time = t.handle_cur_time;
      t.kernel_cur_time = static_cast<u32>(s - k);
      if (t.kernel_cur_time > t.kernel_max_time) t.kernel_max_time = t.kernel_cur_time;
    }
  }

  // Enabled again only while a handler is connected and nobody disabled or
  // detached the vector while its handler ran.
  (void)switch_vector(v, DC_GIC_CMD_ENABLE, &epoch);
  if (auto h = g_gpio_post_hook.load(std::memory_order_relaxed)) h(v);
  running.fetch_sub(1);
}

}  // namespace

void dc_gic_dispatch_task(u64 level) {
  // A task that ends at once gives its level back for a later start.
  auto leave = [level] {
    if (level <= 2) g_level_task[level].store(false);
  };
  int fd = g_gic_fd.load();
  if (fd < 0 || !inited()) {
    dc_log_msg(kLogFail, "not init\n");
    leave();
    return;
  }
  u32 freq = 0;
  if (dc_clock_get_freq(0, &freq) != 0) freq = 0;
  if (level > 2) {
    dc_log_msg(kLogFail, "para error(%d)\n", static_cast<int>(level));
    return;
  }
  t_dispatch = true;
  const u32 request = kLevels[level].wait_request;
  u64 backoff = 0;
  while (!g_stop.load(std::memory_order_acquire)) {
    dc_gic_wait_req rec = {-1, 0, 0};
    int r = dc_ioctl3(fd, request, reinterpret_cast<u64>(&rec));
    if (g_stop.load(std::memory_order_acquire)) break;
    if (r < 0) {
      backoff = backoff == 0 ? kBackoffFirstNs : (backoff * 2 > kBackoffMaxNs ? kBackoffMaxNs : backoff * 2);
      (void)bsp::port::sleep_ns(backoff);
      continue;
    }
    backoff = 0;
    // A vector outside the table is skipped; the interrupts queued behind
    // it are taken at once.
    if (rec.vector < 0 || rec.vector > g_max_irq_no.load(std::memory_order_relaxed)) continue;
    dispatch_one(rec, freq);
  }
}

// Takes a vector, not an application number, and does not check its range: it must lie inside the
// table and init must have succeeded.
u32 dc_gic_enable_vector(u32 vector) { return switch_vector(vector, DC_GIC_CMD_ENABLE); }

void dc_gic_show_vector(u32 vector) {
  if (g_gic_vectors == nullptr || vector >= table_len()) return;
  const dc_gic_vector &v = g_gic_vectors[vector];
  if (v.registered) {
    dc_mml_scmd_printf("------vec %d----\n", static_cast<int>(vector));
    dc_mml_scmd_printf("priority    = %d\n", static_cast<int>(v.priority));
    dc_mml_scmd_printf("func\n");
    dc_mml_scmd_printf("para        = 0x%X\n", v.para);
    dc_mml_scmd_printf("count       = %d\n", static_cast<int>(dispatch_count(v).load(std::memory_order_relaxed)));
  }
  if (g_gic_times != nullptr) {
    const dc_gic_vector_time &t = g_gic_times[vector];
    dc_mml_scmd_printf("handle max time = 0x%d\n", static_cast<int>(t.handle_max_time));
    dc_mml_scmd_printf("handle cur time = 0x%d\n", static_cast<int>(t.handle_cur_time));
    dc_mml_scmd_printf("kernel max time = 0x%d\n", static_cast<int>(t.kernel_max_time));
    dc_mml_scmd_printf("kernel cur time = 0x%d\n", static_cast<int>(t.kernel_cur_time));
  }
}

void reset_for_tests(const std::function<void()> &wake) {
  g_stop.store(true, std::memory_order_release);
  if (wake) wake();
  for (auto &t : g_tasks) {
    if (t != nullptr) (void)dc_task_wait(t);
    t = nullptr;
  }
  g_task_count.store(0);
  for (auto &l : g_level_task) l.store(false);
  g_inited.store(0);
  free_tables();
  int fd = g_gic_fd.exchange(-1);
  if (fd >= 0) (void)dc_close(fd);
  if (g_sem != nullptr) (void)dc_sem_delete(g_sem);
  g_sem = nullptr;
  g_max_irq_no.store(DC_GIC_DEFAULT_MAX_IRQ);
  for (auto &w : g_gic_trace) w.store(-1);
  g_gic_debug.store(0);
  g_gic_timed_count.store(0);
  g_pre_hook.store(nullptr);
  g_post_hook.store(nullptr);
  g_gpio_pre_hook.store(nullptr);
  g_gpio_post_hook.store(nullptr);
  g_stop.store(false, std::memory_order_release);
}

}  // namespace bsp::gic

using namespace bsp::gic;

extern "C" {

BSP_API u32 dc_gic_init(dc_gic_int_map *map, u32 count) { return init_common(map, count, true); }

BSP_API u32 dc_gic_init_ext(dc_gic_int_map *map, u32 count) { return init_common(map, count, false); }

BSP_API u32 dc_gic_start_thread_ext(u32 level) {
  if (level > 2) {
    dc_log_msg(kLogFail, "error: priority(%d) is not supported\n", static_cast<int>(level));
    return DC_GIC_ERR_PARAM;
  }
  // One dispatch task per level: a second would take interrupts of the
  // level out of order.
  if (!claim_level(level)) {
    dc_log_msg(kLogWarn, "inited\n");
    return DC_GIC_ERR_INITED;
  }
  void *handle = nullptr;
  u32 rc = dc_task_create(&handle, kLevels[level].name, dc_gic_dispatch_task, level, kLevels[level].priority,
                          DC_GIC_TASK_STACK, 1);
  if (rc != 0) {
    g_level_task[level].store(false);
    dc_log_msg(kLogFail, "dc_task_create(%d) error(0x%08X)\n", static_cast<int>(level), rc);
    return DC_GIC_ERR_TASK;
  }
  remember_task(handle);
  return 0;
}

// Hands out the library's own map, not a copy: the caller must not free it, and it may be NULL
// when the count is 0.
BSP_API u32 dc_gic_get_init_info(dc_gic_int_map **map, u32 *count) {
  if (map == nullptr || count == nullptr) {
    dc_log_msg(kLogFail, "null\n");
    return DC_GIC_ERR_PARAM;
  }
  if (!inited()) {
    dc_log_msg(kLogWarn, "not init!\n");
    return DC_GIC_ERR_NOT_INIT;
  }
  *map = g_gic_map;
  *count = g_gic_map_count;
  return 0;
}

// Replaces each entry's virtual_int_no with the number the driver translates it to. It opens a
// descriptor of its own, so it can prepare a map before that map is passed to init.
BSP_API u32 dc_gic_get_virtual_int_no(dc_gic_int_map *map, u32 count) {
  if (map == nullptr) {
    dc_log_msg(kLogFail, "null\n");
    return DC_GIC_ERR_PARAM;
  }
  bsp::port::Fd fd(dc_open2(DC_GIC_DEV_PATH, O_RDWR | O_NOFOLLOW));
  if (!fd.ok()) {
    dc_log_msg(kLogFail, "dc_open2 %s error, errno(%d)\n", DC_GIC_DEV_PATH, errno);
    return DC_GIC_ERR_OPEN;
  }
  u32 bytes = 0;
  // A count of 0 ends here with DC_GIC_ERR_NOMEM, because alloc_table refuses an empty table.
  auto *reqs = static_cast<dc_gic_pair_req *>(alloc_table(count, sizeof(dc_gic_pair_req), &bytes));
  if (reqs == nullptr) {
    dc_log_msg(kLogFail, "dc_malloc_zero error(0x%X)\n", bytes);
    return DC_GIC_ERR_NOMEM;
  }
  u32 rc = 0;
  for (u32 i = 0; i < count; i++) {
    reqs[i].first = map[i].virtual_int_no;
    if (dc_ioctl3(fd.get(), DC_GIC_CMD_TRANSLATE, reinterpret_cast<u64>(&reqs[i])) != 0) {
      dc_log_msg(kLogFail, "dc_ioctl3 error\n");
      // Entries before the failing one have already been rewritten in the caller's map; the
      // failing one and those after it keep their old values.
      rc = DC_GIC_ERR_REGISTER;
      break;
    }
    map[i].virtual_int_no = reqs[i].second;
  }
  dc_free(reqs);
  return rc;
}

// The reverse of resolve, but without its fallback: a vector that no map entry names gives
// DC_GIC_ERR_PARAM. If several entries share the vector, the first one wins.
BSP_API u32 dc_gic_get_irq_no(u32 vector, u32 *irq_no) {
  if (irq_no == nullptr) {
    dc_log_msg(kLogFail, "irq_no is null pointer!\r\n");
    return DC_GIC_ERR_PARAM;
  }
  for (u32 i = 0; i < g_gic_map_count; i++) {
    if (g_gic_map[i].virtual_int_no == vector) {
      *irq_no = g_gic_map[i].irq_no;
      return 0;
    }
  }
  return DC_GIC_ERR_PARAM;
}

// Gives the number of vectors, one more than the highest. Before init it is computed from the
// default maximum.
BSP_API u32 dc_gic_get_int_num(u32 *count) {
  if (count == nullptr) {
    dc_log_msg(kLogFail, "para null\n");
    return DC_GIC_ERR_PARAM;
  }
  if (g_max_irq_no.load() == 0) {
    dc_log_msg(kLogFail, "g_max_irq_no=0\n");
    return DC_GIC_ERR_RANGE;
  }
  *count = table_len();
  return 0;
}

BSP_API u32 dc_gic_connect(i32 number, dc_gic_func handler, u32 arg) {
  if (g_gic_fd.load() < 0 || !inited()) {
    dc_log_msg(kLogFail, "not init\n");
    return DC_GIC_ERR_NOT_INIT;
  }
  u32 v = 0;
  u32 rc = resolve(static_cast<u32>(number), &v);
  if (rc != 0) return rc;
  NoCancel nc;
  u32 r = sem_down(nc);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_sem_down error(0x%X)\n", r);
    return DC_GIC_ERR_SEM_DOWN;
  }
  dc_gic_vector &vec = g_gic_vectors[v];
  if (vec.registered) {
    vec.para = arg;
    vec.func = handler;
  } else {
    int res = dc_ioctl3(g_gic_fd.load(), DC_GIC_CMD_REGISTER, v);
    if (res != 0) {
      dc_log_msg(kLogFail, "dc_ioctl3 error(0x%X)\n", static_cast<u32>(res));
      rc = DC_GIC_ERR_REGISTER;
    } else {
      vec.para = arg;
      vec.func = handler;
      vec.priority = 0;
      vec.registered = 1;
      dispatch_count(vec).store(0, std::memory_order_relaxed);
      g_log_threshold[v] = kThresholdStart;
    }
  }
  return sem_up(rc);
}

BSP_API u32 dc_gic_disconnect(u32 number) {
  if (g_gic_fd.load() < 0 || !inited()) {
    dc_log_msg(kLogFail, "not init\n");
    return DC_GIC_ERR_NOT_INIT;
  }
  u32 v = 0;
  u32 rc = resolve(number, &v);
  if (rc != 0) return rc;
  NoCancel nc;
  u32 r = sem_down(nc);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_sem_down error(0x%X)\n", r);
    return DC_GIC_ERR_SEM_DOWN;
  }
  // Disable and detach in one hold of the semaphore: a dispatch of this
  // vector still in its handler sees the new epoch and does not enable it
  // again, and nothing another thread connects and enables after this is
  // undone.
  rc = switch_locked(v, DC_GIC_CMD_DISABLE);
  if (rc != 0) {
    rc = sem_up(rc);
    dc_log_msg(kLogFail, "para error(%d)\n", static_cast<int>(rc));
    return rc;
  }
  g_epoch[v]++;
  dc_gic_vector &vec = g_gic_vectors[v];
  if (vec.registered) {
    vec.para = 0;
    vec.func = nullptr;
    dispatch_count(vec).store(0, std::memory_order_relaxed);
    g_log_threshold[v] = kThresholdStart;
  }
  rc = sem_up(0);
  // Wait for a dispatch of this vector still in its handler. A dispatch
  // task (a handler disconnecting a vector) does not wait: it could be
  // waiting for itself or for a task that waits for it.
  if (!t_dispatch) {
    std::atomic_ref<u32> running(g_running[v]);
    while (running.load() != 0) {
      NoCancel::Allow allow(nc);
      (void)bsp::port::sleep_ns(kDrainPollNs);
    }
  }
  return rc;
}

BSP_API u32 dc_gic_enable(u32 number) {
  if (g_gic_fd.load() < 0 || !inited()) {
    dc_log_msg(kLogFail, "not init(%d)\n", static_cast<int>(number));
    return DC_GIC_ERR_NOT_INIT;
  }
  u32 v = 0;
  u32 rc = resolve(number, &v);
  if (rc != 0) return rc;
  return dc_gic_enable_vector(v);
}

// Only sends the request and, unlike dc_gic_disconnect, does not wait for a handler that is still
// running.
BSP_API u32 dc_gic_disable(u32 number) {
  if (g_gic_fd.load() < 0 || !inited()) {
    dc_log_msg(kLogFail, "not init(%d)\n", static_cast<int>(number));
    return DC_GIC_ERR_NOT_INIT;
  }
  u32 v = 0;
  u32 rc = resolve(number, &v);
  if (rc != 0) return rc;
  return switch_vector(v, DC_GIC_CMD_DISABLE);
}

BSP_API u32 dc_gic_set_priority(u32 number, u32 level) {
  if (g_gic_fd.load() < 0 || !inited()) {
    dc_log_msg(kLogFail, "not init(%d)\n", static_cast<int>(number));
    return DC_GIC_ERR_NOT_INIT;
  }
  u32 v = 0;
  u32 rc = resolve(number, &v);
  if (rc != 0) return rc;
  NoCancel nc;
  u32 r = sem_down(nc);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_sem_down(%d), error(0x%X)\n", static_cast<int>(v), r);
    return DC_GIC_ERR_SEM_DOWN;
  }
  dc_gic_vector &vec = g_gic_vectors[v];
  if (vec.priority != level) {
    dc_gic_pair_req req = {v, level};
    if (dc_ioctl3(g_gic_fd.load(), DC_GIC_CMD_SET_LEVEL, reinterpret_cast<u64>(&req)) == 0) {
      vec.priority = level;
    } else {
      dc_log_msg(kLogFail, "dc_ioctl3 error(%d), errno(%d)\n", static_cast<int>(v), errno);
      rc = DC_GIC_ERR_NOT_INIT;
    }
  }
  return sem_up(rc);
}

// Passes the word on to the driver unchanged; no table record is touched, so the semaphore is not
// needed.
BSP_API u32 dc_gic_config(i32 number, u32 word) {
  if (g_gic_fd.load() < 0 || !inited()) {
    dc_log_msg(kLogFail, "not init(%d)\n", static_cast<int>(number));
    return DC_GIC_ERR_NOT_INIT;
  }
  u32 v = 0;
  u32 rc = resolve(static_cast<u32>(number), &v);
  if (rc != 0) return rc;
  dc_gic_pair_req req = {v, word};
  if (dc_ioctl3(g_gic_fd.load(), DC_GIC_CMD_CONFIG, reinterpret_cast<u64>(&req)) != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3 error(%d), errno(%d)\n", static_cast<int>(number), errno);
    return DC_GIC_ERR_NOT_INIT;
  }
  return 0;
}

BSP_API u32 dc_gic_get_count(i32 number, u32 *driver_count, u32 *dispatch_count) {
  if (number < 0 || number > g_max_irq_no.load() || driver_count == nullptr || dispatch_count == nullptr) {
    dc_log_msg(kLogFail, "para error(%d)\n", static_cast<int>(number));
    return DC_GIC_ERR_PARAM;
  }
  u32 v = 0;
  u32 rc = resolve(static_cast<u32>(number), &v);
  if (rc != 0) return rc;
  u32 inout = v;
  if (!inited() || dc_ioctl3(g_gic_fd.load(), DC_GIC_CMD_COUNT, reinterpret_cast<u64>(&inout)) != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3 error(%d), errno(%d)\n", static_cast<int>(number), inited() ? errno : EBADF);
    return DC_GIC_ERR_NOT_INIT;
  }
  *driver_count = inout;
  *dispatch_count = bsp::gic::dispatch_count(g_gic_vectors[v]).load(std::memory_order_relaxed);
  return 0;
}

// NULL removes a hook. The two are stored one after the other, so a dispatch running meanwhile may
// see one old and one new hook.
BSP_API u32 dc_gic_add_hook(dc_gic_func pre_hook, dc_gic_func post_hook) {
  g_pre_hook.store(pre_hook);
  g_post_hook.store(post_hook);
  return 0;
}

BSP_API u32 dc_gic_gpio_handle_hook(dc_gic_func gpio_pre_hook, dc_gic_func gpio_post_hook) {
  g_gpio_pre_hook.store(gpio_pre_hook);
  g_gpio_post_hook.store(gpio_post_hook);
  return 0;
}

// DC_GIC_DEBUG_PRINT has an effect only together with DC_GIC_DEBUG_TIME, because the line is
// printed from inside the timing branch.
BSP_API u32 dc_gic_set_debug(u32 flags) {
  g_gic_debug.store(flags);
  return 0;
}

// The dispatch tasks overwrite this word around each handler call, so a value set here lasts only
// until the next one.
BSP_API u32 dc_gic_set_trace_1st(u32 value) {
  g_gic_trace[0].store(static_cast<i32>(value));
  return 0;
}
BSP_API u32 dc_gic_set_trace_2nd(u32 value) {
  g_gic_trace[1].store(static_cast<i32>(value));
  return 0;
}
BSP_API u32 dc_gic_set_trace_3rd(u32 value) {
  g_gic_trace[2].store(static_cast<i32>(value));
  return 0;
}
BSP_API u32 dc_gic_set_trace_4th(u32 value) {
  g_gic_trace[3].store(static_cast<i32>(value));
  return 0;
}

BSP_API u32 dc_gic_trace_show(void) {
  dc_mml_scmd_printf("1st=%d-2nd=%d-3rd=%d-4th=%d\r\n", g_gic_trace[0].load(), g_gic_trace[1].load(),
                     g_gic_trace[2].load(), g_gic_trace[3].load());
  return 0;
}

// Tries the number as a map entry first, then as a vector. Any other value, such as -1 without a
// matching entry, shows the whole table.
BSP_API u32 dc_gic_show(i32 number) {
  if (!inited()) return 0;  // no tables yet: nothing to show
  for (u32 i = 0; i < g_gic_map_count; i++) {
    if (g_gic_map[i].irq_no == static_cast<u32>(number)) {
      dc_gic_show_vector(g_gic_map[i].virtual_int_no);
      return 0;
    }
  }
  if (number >= 0 && static_cast<u32>(number) < table_len()) {
    dc_gic_show_vector(static_cast<u32>(number));
    return 0;
  }
  for (u32 v = 0; v < table_len(); v++) dc_gic_show_vector(v);
  return 0;
}

}  // extern "C"
