// LEDs blinked by the library: a doubly linked list of LED records in
// creation order and the blink task "BspLedBlink" that advances them in
// 100 ms ticks, calling the caller's on and off functions.
//
// One process-wide lock guards the list and every record: creation,
// deletion, start, stop, configuration, show and the blink pass all hold it,
// so the task never reads a record that another thread is freeing or
// changing. The on and off functions run under it, in order with the LED
// calls; the lock is recursive so that they may call the LED functions
// themselves. A record deleted while the list is being walked (from an on or
// off function) is only marked; it is unlinked and freed when the outermost
// LED call ends.
#include <bsp/led.h>
#include <bsp/os.h>
#include <bsp/task.h>
#include <stdio.h>

#include <atomic>
#include <mutex>

#include "devices/led/led_internal.h"
#include "runtime/task/cancel.h"

namespace {

constexpr u32 kAllocCode = 0x7800001;
constexpr u32 kStopped = 0, kBlinking = 1;
constexpr u32 kDeleted = 0xDEADu;  // state of a record waiting to be freed

struct LedRec {
  LedRec *next, *prev;
  u32 state;
  i32 id;
  u32 ticks;
  i32 phase;
  u32 on_time;
  u32 off_time;
  u32 para;
  u32 start_phase;
  u32 stop_phase;
  dc_led_fn on;
  dc_led_fn off;
};
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(LedRec) == 72, "LED record layout");
#endif

struct List {
  std::recursive_mutex mu;
  LedRec *head = nullptr, *tail = nullptr;
  unsigned depth = 0;    // LED calls in progress on the thread holding mu
  unsigned deleted = 0;  // records marked kDeleted
};
List g_list;
std::atomic<bool> g_task_started{false};

// Holds the list for one LED call; the outermost one frees what was deleted.
class Hold {
 public:
  Hold() : lock_(g_list.mu) { g_list.depth++; }
  Hold(const Hold &) = delete;
  Hold &operator=(const Hold &) = delete;
  ~Hold() {
    if (--g_list.depth == 0 && g_list.deleted != 0) sweep();
  }

 private:
  static void sweep() {
    for (LedRec *r = g_list.head; r != nullptr;) {
      LedRec *next = r->next;
      if (r->state == kDeleted) {
        (r->prev != nullptr ? r->prev->next : g_list.head) = r->next;
        (r->next != nullptr ? r->next->prev : g_list.tail) = r->prev;
        dc_free(r);
      }
      r = next;
    }
    g_list.deleted = 0;
  }
  bsp::NoCancel nc_;  // first: given back last
  std::lock_guard<std::recursive_mutex> lock_;
};

LedRec *find(i32 id) {
  for (LedRec *r = g_list.head; r != nullptr; r = r->next)
    if (r->id == id && r->state != kDeleted) return r;
  return nullptr;
}

// The phase a start or a creation begins with: on for 1, otherwise off.
i32 first_phase(u32 start_phase) { return start_phase == 1 ? 1 : 0; }

void blink_task(u64) {
  for (;;) {
    (void)dc_task_sleep_milisecond(DC_LED_TICK_MS);
    bsp::led::blink_pass();
  }
}

}  // namespace

namespace bsp::led {

void blink_pass() {
  Hold h;
  for (LedRec *r = g_list.head; r != nullptr; r = r->next) {
    if (r->state != kBlinking) continue;
    r->ticks++;
    if (r->phase == 1 && r->ticks >= r->on_time / DC_LED_TICK_MS) {
      r->ticks = 0;
      r->phase = 0;
      r->off(r->para);
    } else if (r->phase == 0 && r->ticks >= r->off_time / DC_LED_TICK_MS) {
      r->ticks = 0;
      r->phase = 1;
      r->on(r->para);
    }
  }
}

}  // namespace bsp::led

extern "C" {

BSP_API u32 dc_new_led(i32 id, const dc_led_cfg *cfg) {
  if (cfg == nullptr || cfg->on == nullptr || cfg->off == nullptr) return DC_LED_ERR_PARAM;
  Hold h;
  if (find(id) != nullptr) return DC_LED_ERR_EXIST;
  auto *r = static_cast<LedRec *>(dc_malloc(sizeof(LedRec), kAllocCode));
  if (r == nullptr) return DC_LED_ERR_NOMEM;
  *r = LedRec{nullptr, g_list.tail, kStopped, id, 0, first_phase(cfg->start_phase), cfg->on_time, cfg->off_time,
              cfg->para, cfg->start_phase, cfg->stop_phase, cfg->on, cfg->off};
  (g_list.tail != nullptr ? g_list.tail->next : g_list.head) = r;
  g_list.tail = r;
  return 0;
}

BSP_API u32 dc_delete_led(i32 id) {
  Hold h;
  LedRec *r = find(id);
  if (r == nullptr) return DC_LED_ERR_DEL_NOT_FOUND;
  r->state = kDeleted;
  g_list.deleted++;
  return 0;
}

BSP_API u32 dc_led_start(i32 id) {
  Hold h;
  LedRec *r = find(id);
  if (r == nullptr) return DC_LED_ERR_NOT_FOUND;
  if (r->state == kBlinking) return 0;
  r->phase = first_phase(r->start_phase);
  r->ticks = 0;
  r->state = kBlinking;
  (r->start_phase == 1 ? r->on : r->off)(r->para);
  return 0;
}

BSP_API u32 dc_led_stop(u32 id) {
  Hold h;
  LedRec *r = find(static_cast<i32>(id));
  if (r == nullptr) return DC_LED_ERR_NOT_FOUND;
  r->state = kStopped;
  (r->stop_phase == 1 ? r->on : r->off)(r->para);
  return 0;
}

BSP_API u32 dc_led_config(u32 id, const void *cfg) {
  if (cfg == nullptr) return DC_LED_ERR_PARAM;
  Hold h;
  LedRec *r = find(static_cast<i32>(id));
  if (r == nullptr) return DC_LED_ERR_NOT_FOUND;
  const auto *c = static_cast<const dc_led_cfg *>(cfg);
  r->on_time = c->on_time;
  r->off_time = c->off_time;
  r->para = c->para;
  r->start_phase = c->start_phase;
  r->stop_phase = c->stop_phase;
  return 0;
}

BSP_API u32 dc_led_show(void) {
  Hold h;
  for (const LedRec *r = g_list.head; r != nullptr; r = r->next) {
    if (r->state == kDeleted) continue;
    printf("id          :%u\n", static_cast<u32>(r->id));
    printf("state       :%u\n", r->state);
    printf("ticks       :%u\n", r->ticks);
    printf("phase       :%d\n", r->phase);
    printf("on_time     :%ums\n", r->on_time);
    printf("off_time    :%ums\n", r->off_time);
    printf("para        :%u\n", r->para);
    printf("start_phase :%u\n", r->start_phase);
    printf("stop_phase  :%u\n", r->stop_phase);
    printf("----------------\n");
  }
  return 0;
}

// One blink task per process: a second start would tick every LED twice.
BSP_API u32 dc_led_start_task(void) {
  if (g_task_started.exchange(true)) return DC_LED_ERR_EXIST;
  u32 r = dc_task_create(nullptr, DC_LED_TASK_NAME, blink_task, 0, DC_LED_TASK_PRIORITY, DC_LED_TASK_STACK, 1);
  if (r != 0) g_task_started.store(false);
  return r;
}

}  // extern "C"
