// Tasks: real-time FIFO threads with a name, a priority, a stack size and a
// record in a process-wide list. "dcTaskBg" frees the records of ended tasks,
// one per 3-second pass. A host with its own thread layer may register it;
// later tasks are then created, deleted and joined through it.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "bsp/task.h"
#include "runtime/securec/securec.h"
#include "runtime/sem/sem_core.h"
#include "runtime/task/cancel.h"

namespace bsp::task {

namespace {

constexpr u32 kModule = 0x100000u;
constexpr u32 kLogFail = 0x00100001u;
// The bytes "TASK" in memory.
constexpr u32 kMagic = static_cast<u32>('T') | static_cast<u32>('A') << 8 | static_cast<u32>('S') << 16 |
                       static_cast<u32>('K') << 24;
constexpr u32 kBgPriority = 1;
constexpr u32 kBgStack = 4096;
constexpr i32 kBgPeriodS = 3;

struct Links {
  Links *next;
  Links *prev;
};

struct Record : Links {
  std::atomic<u32> magic{0};
  std::atomic<u32> state{DC_TASK_STATE_CREATED};
  std::atomic<unsigned long> thread{0};  // pthread_t
  char name[DC_TASK_NAME_LEN] = {};
  void (*entry)(u64) = nullptr;
  u64 arg = 0;
  std::atomic<u32> priority{0};
  u32 start_priority = 0;
  u32 stack_size = 0;
  u32 joinable = 0;
  std::atomic<u32> tid{0};
  u32 ext_id = 0;
  // Created through a registered thread layer (then deleted and joined
  // through it as well).
  bool via_layer = false;
  // Set when the task deleted itself: its thread is detached and the record
  // becomes reclaimable only by the thread's own last step.
  std::atomic<bool> self_deleted{false};
};

// The list head and its guard; the guard is a private semaphore made on the
// first dc_task_create.
Links g_head{&g_head, &g_head};
std::atomic<void *> g_guard{nullptr};
std::mutex g_start_mu;  // serialises the start of the framework
std::atomic<bool> g_bg_running{false};
unsigned long g_bg_thread = 0;
u32 g_bg_ext_id = 0;
std::atomic<u32> g_name_counter{1};

std::atomic<decltype(dc_task_3rd_ops::create)> g_layer_create{nullptr};
std::atomic<decltype(dc_task_3rd_ops::del)> g_layer_delete{nullptr};
std::atomic<decltype(dc_task_3rd_ops::wait)> g_layer_wait{nullptr};

void list_append(Record *r) {
  r->prev = g_head.prev;
  r->next = &g_head;
  g_head.prev->next = r;
  g_head.prev = r;
}

void list_unlink(Record *r) {
  r->prev->next = r->next;
  r->next->prev = r->prev;
  r->next = r->prev = r;
}

Record *valid(void *h) {
  if (h == nullptr) return nullptr;
  auto *r = static_cast<Record *>(h);
  return r->magic.load(std::memory_order_acquire) == kMagic ? r : nullptr;
}

// The platform refuses stacks below its minimum (4096 bytes, the size of
// "dcTaskBg", is below it on every Linux target): round up.
size_t effective_stack(u32 requested) {
  long min = sysconf(_SC_THREAD_STACK_MIN);
  size_t lo = min > 0 ? static_cast<size_t>(min) : static_cast<size_t>(PTHREAD_STACK_MIN);
  return requested < lo ? lo : requested;
}

// Creates a FIFO real-time thread with explicit scheduling. Returns 0 or the
// error of the thread library.
int start_fifo_thread(pthread_t *t, void *(*fn)(void *), void *arg, u32 priority, size_t stack,
                      bool joinable) {
  pthread_attr_t attr;
  int e = pthread_attr_init(&attr);
  if (e != 0) return e;
  struct sched_param sp = {};
  sp.sched_priority = static_cast<int>(priority);
  if ((e = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED)) == 0 &&
      (e = pthread_attr_setschedpolicy(&attr, SCHED_FIFO)) == 0 &&
      (e = pthread_attr_setschedparam(&attr, &sp)) == 0 && (e = pthread_attr_setstacksize(&attr, stack)) == 0 &&
      (e = pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED)) ==
          0) {
    e = pthread_create(t, &attr, fn, arg);
  }
  pthread_attr_destroy(&attr);
  return e;
}

// One pass of "dcTaskBg": frees the first reclaimable record, if any.
void reap_one() {
  void *guard = g_guard.load(std::memory_order_acquire);
  u32 rc = dc_sem_down(guard);
  if (rc != 0) {
    dc_log_msg(kLogFail, "sem down err, ret:%u\n", rc);
    return;
  }
  Record *found = nullptr;
  for (Links *p = g_head.next; p != &g_head; p = p->next) {
    auto *r = static_cast<Record *>(p);
    if (r->state.load(std::memory_order_acquire) == DC_TASK_STATE_RECLAIMABLE) {
      found = r;
      break;
    }
  }
  if (found != nullptr) list_unlink(found);
  rc = dc_sem_up(guard);
  if (rc != 0) dc_log_msg(kLogFail, "sem up err, ret:%u\n", rc);
  if (found != nullptr) {
    found->magic.store(0, std::memory_order_release);
    found->~Record();
    dc_free(found);
  }
}

void *bg_body(void *) {
  for (;;) {
    u32 rc = dc_task_sleep_second(kBgPeriodS);
    if (rc != 0) dc_log_msg(kLogFail, "sleep second err, ret:%u\n", rc);
    reap_one();
  }
  return nullptr;
}

// Makes the list guard and starts "dcTaskBg" when they do not exist yet.
// Failures are retried by the next dc_task_create.
u32 start_framework() {
  if (g_bg_running.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> g(g_start_mu);
  if (g_guard.load(std::memory_order_relaxed) == nullptr) {
    void *s = dc_sem_create(0, 1, 0);
    if (s == nullptr) return DC_TASK_ERR_FRAMEWORK;
    g_guard.store(s, std::memory_order_release);
  }
  if (g_bg_running.load(std::memory_order_relaxed)) return 0;
  if (auto create = g_layer_create.load(std::memory_order_acquire); create != nullptr) {
    u32 id = 0;
    if (create(&id, "dcTaskBg", bg_body, nullptr, kBgPriority, kBgStack, 0) != 0 || id == 0)
      return DC_TASK_ERR_FRAMEWORK;
    g_bg_ext_id = id;
  } else {
    pthread_t t{};
    if (start_fifo_thread(&t, bg_body, nullptr, kBgPriority, effective_stack(kBgStack), true) != 0)
      return DC_TASK_ERR_FRAMEWORK;
    g_bg_thread = static_cast<unsigned long>(t);
    if (g_bg_thread == 0) return DC_TASK_ERR_FRAMEWORK;
  }
  g_bg_running.store(true, std::memory_order_release);
  return 0;
}

// Runs when a task's thread ends by cancellation. A task that deleted itself
// hands its record to "dcTaskBg" as the very last touch of it; any other
// cancelled task is joined by its deleter, which does that.
void on_cancelled(void *p) {
  auto *r = static_cast<Record *>(p);
  if (r->self_deleted.load(std::memory_order_acquire)) r->state.store(DC_TASK_STATE_RECLAIMABLE, std::memory_order_release);
}

// The start routine of every task.
void *wrapper(void *p) {
  auto *r = static_cast<Record *>(p);
  // A task deleted before it ran, or by its own body, stays reclaimable:
  // the state only moves forward from what the wrapper expects.
  u32 expected = DC_TASK_STATE_CREATED;
  r->state.compare_exchange_strong(expected, DC_TASK_STATE_RUNNING, std::memory_order_acq_rel);
  r->tid.store(dc_gettid(), std::memory_order_relaxed);
  pthread_t self = pthread_self();
  r->thread.store(static_cast<unsigned long>(self), std::memory_order_release);
  if (r->via_layer) {
    struct sched_param sp = {};
    sp.sched_priority = static_cast<int>(r->start_priority);
    int e = pthread_setschedparam(self, SCHED_FIFO, &sp);
    if (e != 0) dc_log_msg(kLogFail, "Set sched fail <0x%x>\n", static_cast<unsigned>(e));
  }
  pthread_cleanup_push(on_cancelled, r);
  r->entry(r->arg);
  pthread_cleanup_pop(0);
  // The record may be freed as soon as it is reclaimable: nothing touches it
  // after this step.
  if (r->self_deleted.load(std::memory_order_acquire)) {
    r->state.store(DC_TASK_STATE_RECLAIMABLE, std::memory_order_release);
    return nullptr;
  }
  expected = DC_TASK_STATE_RUNNING;
  r->state.compare_exchange_strong(expected, r->joinable ? DC_TASK_STATE_ENDED_JOINABLE : DC_TASK_STATE_RECLAIMABLE,
                                   std::memory_order_acq_rel);
  return nullptr;
}

void print_row(const Record *r) {
  printf("%15s %2u   0x%08x   %1u   %10u  %1u  %u\n", r->name, r->priority.load(std::memory_order_relaxed),
         r->stack_size, r->joinable, r->tid.load(std::memory_order_relaxed),
         r->state.load(std::memory_order_relaxed), r->ext_id);
}

// Checks a handle for dc_task_delete and dc_task_wait: a valid record of a
// joinable task that has not been joined or deleted yet.
u32 check_joinable(void *h, Record **out) {
  Record *r = valid(h);
  if (r == nullptr) return DC_TASK_ERR_PARAM;
  if (r->joinable == 0) return DC_TASK_ERR_DETACHED;
  // Joined or deleted already (or never started): there is no thread to
  // join any more, and joining twice is undefined.
  if (r->state.load(std::memory_order_acquire) == DC_TASK_STATE_RECLAIMABLE ||
      r->self_deleted.load(std::memory_order_acquire))
    return DC_TASK_ERR_PARAM;
  *out = r;
  return 0;
}

}  // namespace

}  // namespace bsp::task

using namespace bsp::task;

extern "C" {

BSP_API u32 dc_task_create(void **handle, const char *name, void (*entry)(u64), u64 arg, u32 priority,
                           u32 stack_size, u32 joinable) {
  bsp::NoCancel nc;
  u32 rc = start_framework();
  if (rc != 0) return rc;
  if (priority < DC_TASK_PRIORITY_MIN || priority > DC_TASK_PRIORITY_MAX || entry == nullptr)
    return DC_TASK_ERR_PARAM;

  void *mem = dc_malloc_zero(sizeof(Record), kModule);
  if (mem == nullptr) return DC_TASK_ERR_NOMEM;
  Record *r = new (mem) Record;
  r->entry = entry;
  r->arg = arg;
  r->priority.store(priority, std::memory_order_relaxed);
  r->start_priority = priority;
  r->joinable = joinable;
  auto layer_create = bsp::task::g_layer_create.load(std::memory_order_acquire);
  r->via_layer = layer_create != nullptr;
  r->stack_size = r->via_layer ? stack_size : static_cast<u32>(effective_stack(stack_size));

  if (name != nullptr) {
    if (bsp::strnlen_s(name, DC_TASK_NAME_LEN) >= DC_TASK_NAME_LEN ||
        bsp::strcpy_s(r->name, sizeof r->name, name) != bsp::EOK) {
      r->~Record();
      dc_free(mem);
      return DC_TASK_ERR_PARAM;
    }
  } else {
    u32 n = g_name_counter.fetch_add(1, std::memory_order_relaxed);
    bsp::snprintf_s(r->name, sizeof r->name, sizeof r->name - 1, "BspTask%u", n);
  }
  r->magic.store(kMagic, std::memory_order_release);

  {
    bsp::SemGuard g(g_guard.load(std::memory_order_acquire));
    list_append(r);
  }
  int e;
  if (r->via_layer) {
    e = layer_create(&r->ext_id, name, wrapper, r, priority, stack_size, joinable) != 0 ? -1 : 0;
  } else {
    pthread_t t{};
    e = start_fifo_thread(&t, wrapper, r, priority, r->stack_size, joinable != 0);
    // A detached task's record may be reclaimed as soon as its body returns,
    // so only a joinable one is touched after the start; the wrapper records
    // the thread handle itself as well.
    if (e == 0 && joinable != 0) r->thread.store(static_cast<unsigned long>(t), std::memory_order_release);
  }
  if (e != 0) {
    // Left in the list for "dcTaskBg" to free.
    r->state.store(DC_TASK_STATE_RECLAIMABLE, std::memory_order_release);
    return DC_TASK_ERR_CREATE;
  }
  if (handle != nullptr) *handle = r;
  return 0;
}

BSP_API u32 dc_task_delete(void *handle) {
  bsp::NoCancel nc;
  Record *r = nullptr;
  u32 rc = check_joinable(handle, &r);
  if (rc != 0) return rc;
  if (r->via_layer) {
    auto del = g_layer_delete.load(std::memory_order_acquire);
    if (del == nullptr || del(r->ext_id) != 0) return DC_TASK_ERR_CANCEL;
  } else {
    auto t = static_cast<pthread_t>(r->thread.load(std::memory_order_acquire));
    if (pthread_equal(t, pthread_self())) {
      // A task deleting itself cannot join itself: let it go on its own
      // and end at its next cancellation point (outside the library); its
      // thread hands the record over when it ends (see wrapper).
      if (pthread_detach(t) != 0) return DC_TASK_ERR_CANCEL;
      r->self_deleted.store(true, std::memory_order_release);
      pthread_cancel(t);
      nc.keep_pending();  // the task sees the result before it ends
      return 0;
    }
    if (pthread_cancel(t) != 0) return DC_TASK_ERR_CANCEL;
    // Joined so that the thread is gone (and its stack freed) before the
    // record can be reclaimed.
    pthread_join(t, nullptr);
  }
  r->state.store(DC_TASK_STATE_RECLAIMABLE, std::memory_order_release);
  return 0;
}

BSP_API u32 dc_task_wait(void *handle) {
  Record *r = nullptr;
  u32 rc = check_joinable(handle, &r);
  if (rc != 0) return rc;
  if (r->via_layer) {
    auto w = g_layer_wait.load(std::memory_order_acquire);
    if (w != nullptr) (void)w(r->ext_id);
  } else {
    auto t = static_cast<pthread_t>(r->thread.load(std::memory_order_acquire));
    if (pthread_join(t, nullptr) != 0) return DC_TASK_ERR_PARAM;  // e.g. a task waiting for itself
  }
  r->state.store(DC_TASK_STATE_RECLAIMABLE, std::memory_order_release);
  return 0;
}

BSP_API u32 dc_task_set_priority(void *handle, u32 priority) {
  Record *r = valid(handle);
  if (r == nullptr || priority < DC_TASK_PRIORITY_MIN || priority > DC_TASK_PRIORITY_MAX) return DC_TASK_ERR_PARAM;
  if (r->priority.load(std::memory_order_relaxed) == priority) return 0;
  r->priority.store(priority, std::memory_order_relaxed);
  auto t = static_cast<pthread_t>(r->thread.load(std::memory_order_acquire));
  // No thread to ask: not started yet (thread layer) or ended and gone.
  if (t == 0 || r->state.load(std::memory_order_acquire) == DC_TASK_STATE_RECLAIMABLE) return DC_TASK_ERR_GETSCHED;
  int policy = 0;
  struct sched_param sp = {};
  if (pthread_getschedparam(t, &policy, &sp) != 0) return DC_TASK_ERR_GETSCHED;
  sp.sched_priority = static_cast<int>(priority);
  if (pthread_setschedparam(t, policy, &sp) != 0) return DC_TASK_ERR_SETSCHED;
  return 0;
}

BSP_API u32 dc_task_get_priority(void *handle, u32 *priority) {
  Record *r = valid(handle);
  if (r == nullptr || priority == nullptr) return DC_TASK_ERR_PARAM;
  *priority = r->priority.load(std::memory_order_relaxed);
  return 0;
}

BSP_API u32 dc_task_show(void *handle) {
  bsp::NoCancel nc;
  if (handle != nullptr) {
    Record *r = valid(handle);
    if (r == nullptr) return DC_TASK_ERR_PARAM;
    print_row(r);
    fflush(stdout);
    return 0;
  }
  u32 n = 0;
  void *guard = g_guard.load(std::memory_order_acquire);
  if (guard != nullptr) {
    bsp::SemGuard g(guard);
    if (!g.ok()) return g.result();
    for (Links *p = g_head.next; p != &g_head; p = p->next, n++) print_row(static_cast<Record *>(p));
  }
  printf("Total task num is %u\n", n);
  fflush(stdout);
  return 0;
}

BSP_API u32 dc_task_3rd_lib_register(const void *ops) {
  if (ops == nullptr) return DC_TASK_ERR_PARAM;
  const auto *o = static_cast<const dc_task_3rd_ops *>(ops);
  g_layer_delete.store(o->del, std::memory_order_release);
  g_layer_wait.store(o->wait, std::memory_order_release);
  g_layer_create.store(o->create, std::memory_order_release);
  return 0;
}

}  // extern "C"
