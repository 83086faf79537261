/*
 * Simulates an interrupt controller node: raised vectors become time-stamped entries in one queue
 * per level, and threads blocked in a wait ioctl take them out. A vector must be registered before
 * it can be raised, and enabled before it is delivered; delivery masks it, and a raise while
 * masked is kept pending until the next enable. One mutex guards all state. cv_ wakes the waiting
 * threads, while waiter_cv_ tells tests that a waiter count or queue has changed. Planned faults
 * are applied before anything else a request does.
 */
#include "sim/drivers/tovi_gic.h"

#include <string.h>

#include <chrono>

namespace sim {

ToviGic::ToviGic(int max_vector) { this->max_vector(max_vector); }

ToviGic::~ToviGic() { shutdown(); }

void ToviGic::max_vector(int v) {
  std::lock_guard<std::mutex> g(mu_);
  max_ = v;
  // A negative maximum leaves the vector table alone and makes the kMaxVector request fail with
  // EIO. Otherwise the table gets v + 1 entries, as vector v itself is valid; shrinking drops the
  // state of the vectors cut off.
  if (v >= 0) vecs_.resize(static_cast<size_t>(v) + 1);
}

void ToviGic::translate(uint32_t hw, uint32_t v) {
  std::lock_guard<std::mutex> g(mu_);
  translate_[hw] = v;
}

void ToviGic::clock(std::function<uint64_t()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  clock_ = std::move(fn);
}

void ToviGic::fail_next(uint32_t req, int err, int result) {
  std::lock_guard<std::mutex> g(mu_);
  // Faults for the same request are used up in the order they were added, one per call.
  faults_.push_back({req, err, result});
}

void ToviGic::on_request(std::function<void(uint32_t, uint32_t)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  on_request_ = std::move(fn);
}

void ToviGic::shutdown() {
  std::lock_guard<std::mutex> g(mu_);
  shutdown_ = true;
  cv_.notify_all();
}

// The caller holds mu_ and has checked that v is in range. The clock runs under the lock too, so
// it must not call back into this object.
void ToviGic::deliver_locked(uint32_t v) {
  Vec &x = vecs_[v];
  x.enabled = false;  // masked until the library enables it again
  x.pending = false;
  x.delivered++;
  uint64_t stamp = clock_ ? clock_() : 0;
  uint32_t lvl = x.level < kLevels ? x.level : 0;
  queues_[lvl].push_back({v, stamp});
  // Waiters of all levels share cv_, so waking just one could pick a thread of another level and
  // leave this entry unserved.
  cv_.notify_all();
}

bool ToviGic::raise(uint32_t v) {
  std::lock_guard<std::mutex> g(mu_);
  if (!in_range(v) || !vecs_[v].registered) return false;
  // Raises while masked collapse: three of them leave one pending flag, and so one delivery at the
  // next enable. The result is true in either case.
  if (vecs_[v].enabled)
    deliver_locked(v);
  else
    vecs_[v].pending = true;
  return true;
}

// Bypasses the vector table: no range or registration check, no masking, no delivery count. A v of
// -1 reaches the waiter as 0xFFFFFFFF.
void ToviGic::inject(int level, int32_t v) {
  if (level < 0 || level >= kLevels) return;
  std::lock_guard<std::mutex> g(mu_);
  queues_[level].push_back({static_cast<uint32_t>(v), clock_ ? clock_() : 0});
  cv_.notify_all();
}

int ToviGic::wait(int level, unsigned long arg) {
  std::unique_lock<std::mutex> g(mu_);
  waiting_[level]++;
  waiter_cv_.notify_all();
  cv_.wait(g, [&] { return shutdown_ || !queues_[level].empty(); });
  waiting_[level]--;
  waiter_cv_.notify_all();
  // Shutdown wins over queued entries, which stay in the queue.
  if (shutdown_) {
    errno = ESHUTDOWN;
    return -1;
  }
  Fired f = queues_[level].front();
  queues_[level].pop_front();
  waiter_cv_.notify_all();
  g.unlock();
  // The stamp is split high word first: 0x100000002 on vector 5 gives {5, 1, 2}.
  uint32_t rec[3] = {f.vector, static_cast<uint32_t>(f.stamp >> 32), static_cast<uint32_t>(f.stamp)};
  memcpy(reinterpret_cast<void *>(arg), rec, sizeof rec);
  return 0;
}

int ToviGic::ioctl(uint32_t req, unsigned long arg) {
  bool is_wait = req == kWaitLow || req == kWaitMid || req == kWaitHigh;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Counted before the fault check, so requests made to fail are included.
    counts_[req]++;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->req != req) continue;
      Fault f = *it;
      faults_.erase(it);
      errno = f.err;
      return f.result;
    }
  }
  if (!is_wait) {
    std::function<void(uint32_t, uint32_t)> watch;
    {
      std::lock_guard<std::mutex> g(mu_);
      watch = on_request_;
    }
    if (watch) {
      uint32_t first = 0;
      if (req == kRegister || req == kEnable || req == kDisable)
        first = static_cast<uint32_t>(arg);
      else if (req != kMaxVector && arg != 0)
        memcpy(&first, reinterpret_cast<void *>(arg), sizeof first);
      // Called without mu_, so the watcher may use this object's own methods, such as raise(). It
      // runs before the request takes effect.
      watch(req, first);
    }
  }
  if (is_wait) {
    if (arg == 0) {
      errno = EFAULT;
      return -1;
    }
    // The level is the offset from kWaitLow, so the three wait requests must have consecutive
    // numbers in level order.
    return wait(static_cast<int>(req - kWaitLow), arg);
  }

  std::lock_guard<std::mutex> g(mu_);
  auto bad = [](int e) {
    errno = e;
    return -1;
  };
  uint32_t w[2] = {0, 0};
  switch (req) {
    case kRegister:
    case kEnable:
    case kDisable:
      w[0] = static_cast<uint32_t>(arg);
      break;
    case kSetLevel:
    case kConfig:
    case kTranslate:
    case kCount:
      if (arg == 0) return bad(EFAULT);
      // kCount passes a single word, which is later overwritten with the answer; the others pass
      // two.
      memcpy(w, reinterpret_cast<void *>(arg), req == kCount ? 4 : 8);
      break;
    case kMaxVector:
      break;
    default:
      return bad(ENOTTY);
  }
  // Logged before the checks below, so a request refused for its vector or level still appears in
  // control(). Waits, injected faults and null arguments do not.
  control_.push_back({req, w[0], w[1]});

  switch (req) {
    case kMaxVector:
      if (max_ < 0) return bad(EIO);
      return max_;
    case kRegister:
      if (!in_range(w[0])) return bad(EINVAL);
      vecs_[w[0]].registered = true;
      return 0;
    case kEnable:
      if (!in_range(w[0]) || !vecs_[w[0]].registered) return bad(EINVAL);
      // A pending vector fires at once and is left masked, so enabled() still reads false after
      // this successful enable.
      if (vecs_[w[0]].pending)
        deliver_locked(w[0]);
      else
        vecs_[w[0]].enabled = true;
      return 0;
    case kDisable:
      if (!in_range(w[0]) || !vecs_[w[0]].registered) return bad(EINVAL);
      vecs_[w[0]].enabled = false;
      return 0;
    case kSetLevel:
      if (!in_range(w[0]) || w[1] >= kLevels) return bad(EINVAL);
      vecs_[w[0]].level = w[1];
      return 0;
    case kConfig:
      if (!in_range(w[0])) return bad(EINVAL);
      vecs_[w[0]].config = w[1];
      return 0;
    case kCount: {
      if (!in_range(w[0])) return bad(EINVAL);
      uint32_t c = vecs_[w[0]].delivered;
      memcpy(reinterpret_cast<void *>(arg), &c, sizeof c);
      return 0;
    }
    case kTranslate: {
      auto it = translate_.find(w[0]);
      if (it == translate_.end()) return bad(EINVAL);
      uint32_t out[2] = {w[0], it->second};
      memcpy(reinterpret_cast<void *>(arg), out, sizeof out);
      return 0;
    }
    default:
      return bad(ENOTTY);
  }
}

// Each getter takes the lock and gives zero or false for a vector out of range.
#define SIM_GIC_GET(name, field, type)                  \
  type ToviGic::name(uint32_t v) const {                \
    std::lock_guard<std::mutex> g(mu_);                 \
    return in_range(v) ? vecs_[v].field : type{};       \
  }
SIM_GIC_GET(registered, registered, bool)
SIM_GIC_GET(enabled, enabled, bool)
SIM_GIC_GET(pending, pending, bool)
SIM_GIC_GET(level, level, uint32_t)
SIM_GIC_GET(config, config, uint32_t)
SIM_GIC_GET(delivered, delivered, uint32_t)
#undef SIM_GIC_GET

unsigned ToviGic::count(uint32_t req) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = counts_.find(req);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<ToviGic::Request> ToviGic::control() const {
  std::lock_guard<std::mutex> g(mu_);
  return control_;
}

unsigned ToviGic::waiting(int level) const {
  std::lock_guard<std::mutex> g(mu_);
  return level >= 0 && level < kLevels ? waiting_[level] : 0;
}

size_t ToviGic::queued(int level) const {
  std::lock_guard<std::mutex> g(mu_);
  return level >= 0 && level < kLevels ? queues_[level].size() : 0;
}

bool ToviGic::await_waiters(int level, unsigned n, int timeout_ms) const {
  if (level < 0 || level >= kLevels) return false;
  std::unique_lock<std::mutex> g(mu_);
  return waiter_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return waiting_[level] >= n; });
}

// An empty queue alone is not enough: a thread that took the last entry may still be handling it.
// It counts as waiting only once it is back in wait(), so both conditions together show that n
// threads have finished.
bool ToviGic::await_idle(int level, unsigned n, int timeout_ms) const {
  if (level < 0 || level >= kLevels) return false;
  std::unique_lock<std::mutex> g(mu_);
  return waiter_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                             [&] { return queues_[level].empty() && waiting_[level] >= n; });
}

std::shared_ptr<ToviGic> install_tovi_gic(Board &b, int max_vector, const std::string &path) {
  auto n = std::make_shared<ToviGic>(max_vector);
  b.add_node(path, n);
  return n;
}

}  // namespace sim
