// Interrupt latency on the simulated board: from raising a vector to the
// entry of its handler, per level, with the debug timing off and on, and
// the interrupt rate one level sustains (items per second). The floor is
// one blocking wait request answered by the same simulated controller,
// woken by the same raise, on a thread of the same priority (measured in
// the same run); the dispatch's own cost is the difference.
//
// Counters: p50_ns, p99_ns, max_ns of the latency of each iteration.
// Needs permission for SCHED_FIFO threads (root or CAP_SYS_NICE).
#include <benchmark/benchmark.h>
#include <bsp/clock.h>
#include <bsp/gic.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "irq/gic_internal.h"
#include "port/port.h"
#include "sim/board.h"
#include "sim/counter.h"
#include "sim/drivers/tovi_gic.h"
#include "sim/uio.h"

namespace {

constexpr u32 kVector = 42;

u64 now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

std::atomic<u64> g_entry{0};
void handler(u32) { g_entry.store(now_ns(), std::memory_order_release); }

void report(benchmark::State &state, std::vector<u64> &lat) {
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  state.counters["p50_ns"] = static_cast<double>(lat[lat.size() / 2]);
  state.counters["p99_ns"] = static_cast<double>(lat[lat.size() * 99 / 100]);
  state.counters["max_ns"] = static_cast<double>(lat.back());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Waits (spinning, bounded) until pred holds.
template <class P>
bool spin(P pred) {
  for (long i = 0; i < 200000000L; i++) {
    if (pred()) return true;
    if ((i & 1023) == 1023) sched_yield();
  }
  return false;
}

// One environment: a board, the controller, optionally a clock in slot 0.
struct Env {
  sim::Board board;
  std::shared_ptr<sim::ToviGic> gic = sim::install_tovi_gic(board, 63);
  std::shared_ptr<sim::UioDevice> uio;
  std::unique_ptr<sim::Counter> counter;
  explicit Env(bool with_clock) {
    if (!with_clock) return;
    uio = sim::add_uio(board, "sysclk", {{"regs", 0x40000000, 0x1000}});
    counter = std::make_unique<sim::Counter>(uio->window(0), sim::CounterLayout{0x200, false, {{0x208, 1, 1}}});
    auto node = std::make_shared<sim::RequestNode>();
    node->on(DC_SYSCLK_CMD_GET_FREQ, [](unsigned long) { return 100000000; });
    board.add_node(DC_SYSCLK_DEV_PATH, node);
    static u32 phys = 0x40000000;
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_clock_tovi_install), &phys};
    dc_new_clock(0, &d);
    counter->start(10, 100000);
    gic->clock([this] { return counter->count(); });
  }
  ~Env() {
    bsp::gic::reset_for_tests([this] { gic->shutdown(); });
    if (counter) counter->stop();
    dc_delete_clock(0);
  }
};

// Raise to handler entry through the dispatch task of `level`.
void BM_Dispatch(benchmark::State &state) {
  const u32 level = static_cast<u32>(state.range(0));
  const bool timing = state.range(1) != 0;
  Env env(timing);
  dc_gic_int_map none[1] = {};
  if (dc_gic_init_ext(none, 0) != 0 || dc_gic_start_thread_ext(level) != 0 ||
      !env.gic->await_waiters(static_cast<int>(level), 1)) {
    state.SkipWithError("dispatch task not started (SCHED_FIFO permission?)");
    return;
  }
  dc_gic_connect(kVector, handler, 0);
  dc_gic_set_priority(kVector, level);
  dc_gic_enable(kVector);
  dc_gic_set_debug(timing ? DC_GIC_DEBUG_TIME : 0);
  std::vector<u64> lat;
  lat.reserve(1 << 20);
  for (auto _ : state) {
    g_entry.store(0, std::memory_order_relaxed);
    u64 t0 = now_ns();
    env.gic->raise(kVector);
    if (!spin([] { return g_entry.load(std::memory_order_acquire) != 0; })) {
      state.SkipWithError("handler not reached");
      break;
    }
    lat.push_back(g_entry.load() - t0);
    // Re-armed once the task has enabled the vector again.
    spin([&] { return env.gic->enabled(kVector); });
  }
  report(state, lat);
}
BENCHMARK(BM_Dispatch)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"level", "timing"})->UseRealTime();

// The floor: a FIFO thread of the same priority waiting in the same
// request, re-enabling the vector itself.
void BM_WaitFloor(benchmark::State &state) {
  const u32 level = static_cast<u32>(state.range(0));
  Env env(false);
  int fd = bsp::port::open(DC_GIC_DEV_PATH, O_RDWR);
  bsp::port::ioctl(fd, DC_GIC_CMD_REGISTER, kVector);
  dc_gic_pair_req lv = {kVector, level};
  bsp::port::ioctl(fd, DC_GIC_CMD_SET_LEVEL, &lv);
  bsp::port::ioctl(fd, DC_GIC_CMD_ENABLE, kVector);
  std::atomic<bool> stop{false};
  auto body = [&] {
    while (!stop.load()) {
      dc_gic_wait_req rec;
      if (bsp::port::ioctl(fd, DC_GIC_CMD_WAIT_LOW + level, &rec) != 0) break;
      g_entry.store(now_ns(), std::memory_order_release);
      bsp::port::ioctl(fd, DC_GIC_CMD_ENABLE, kVector);
    }
  };
  std::thread t(body);
  struct sched_param sp = {};
  sp.sched_priority = 97 + static_cast<int>(level);
  if (pthread_setschedparam(t.native_handle(), SCHED_FIFO, &sp) != 0) {
    stop = true;
    env.gic->shutdown();
    t.join();
    bsp::port::close(fd);
    state.SkipWithError("no SCHED_FIFO thread");
    return;
  }
  env.gic->await_waiters(static_cast<int>(level), 1);
  std::vector<u64> lat;
  lat.reserve(1 << 20);
  for (auto _ : state) {
    g_entry.store(0, std::memory_order_relaxed);
    u64 t0 = now_ns();
    env.gic->raise(kVector);
    if (!spin([] { return g_entry.load(std::memory_order_acquire) != 0; })) break;
    lat.push_back(g_entry.load() - t0);
    spin([&] { return env.gic->enabled(kVector); });
  }
  stop = true;
  env.gic->shutdown();
  t.join();
  bsp::port::close(fd);
  report(state, lat);
}
BENCHMARK(BM_WaitFloor)->Arg(0)->Arg(1)->Arg(2)->ArgName("level")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
