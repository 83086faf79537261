/*
 * Advances a 64-bit count in a mapped window with atomic accesses, since other code may read the
 * same registers meanwhile. Manual advances and the ticker thread share running() for the gates
 * and tick() for the change. start() and stop() handle the thread object without a lock, so one
 * thread at a time should call them.
 */
#include "sim/counter.h"

#include <time.h>

namespace sim {

Counter::Counter(uint8_t *window, CounterLayout layout) : win_(window), layout_(std::move(layout)) {}

// Destroying a std::thread that is still joinable ends the program.
Counter::~Counter() { stop(); }

void Counter::word(uint32_t off, uint32_t v) {
  // off must be 4-aligned and lie inside the window.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(win_ + off)).store(v);
}

uint32_t Counter::word(uint32_t off) const {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(win_ + off)).load();
}

bool Counter::running() const {
  for (const auto &g : layout_.gates)
    if ((word(g.off) & g.mask) != g.want) return false;
  return true;
}

void Counter::set_raw(uint64_t v) {
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(win_ + layout_.value_off)).store(v);
}

uint64_t Counter::raw() const {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(win_ + layout_.value_off)).load();
}

uint64_t Counter::count() const { return layout_.down ? ~raw() : raw(); }

void Counter::tick(uint64_t step) {
  std::atomic_ref<uint64_t> v(*reinterpret_cast<uint64_t *>(win_ + layout_.value_off));
  if (layout_.down)
    v.fetch_sub(step);
  else
    v.fetch_add(step);
  ticks_.fetch_add(1, std::memory_order_relaxed);
}

bool Counter::advance(uint64_t n, uint64_t step) {
  // Gates are checked once for the whole batch, not before each tick.
  if (!running()) return false;
  for (uint64_t i = 0; i < n; i++) tick(step);
  return true;
}

void Counter::start(uint64_t step, uint64_t period_ns) {
  // Assigning to a joinable std::thread would also terminate, so the old ticker is joined first.
  stop();
  run_.store(true);
  thread_ = std::thread([this, step, period_ns] {
    struct timespec ts = {static_cast<time_t>(period_ns / 1000000000ull), static_cast<long>(period_ns % 1000000000ull)};
    while (run_.load(std::memory_order_relaxed)) {
      if (running()) tick(step);
      if (period_ns != 0)
        nanosleep(&ts, nullptr);
      else
        std::this_thread::yield();
    }
  });
}

void Counter::stop() {
  run_.store(false);
  // May wait for the rest of one sleep period.
  if (thread_.joinable()) thread_.join();
}

}  // namespace sim
