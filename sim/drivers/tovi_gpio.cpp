/*
 * Decodes GPIO requests against a map of lines and keeps a log of what was asked and answered.
 * ioctl() holds the lock while it either uses up an armed failure or lets answer() do the work,
 * then logs the request. If an output changed, it copies the hook and the value under the lock and
 * calls the hook after releasing it. Tests set inputs, failures and the hook through the remaining
 * methods, which share the same mutex.
 */
#include "sim/drivers/tovi_gpio.h"

#include <string.h>

namespace sim {

int ToviGpio::answer(uint32_t req, unsigned long arg, Request *rec, bool *changed, uint32_t *pin_out) {
  // Must run before pins_ is indexed, since operator[] on the map would create a line for a number
  // outside the range.
  auto bad_pin = [&](uint32_t pin) {
    if (pin < lines_) return false;
    errno = EINVAL;
    return true;
  };
  switch (req) {
    case kSetDir: {
      uint32_t v = static_cast<uint32_t>(arg), pin = v & 0xFFFF;
      rec->value = v;
      if (bad_pin(pin)) return -1;
      Line &l = pins_[pin];
      // 0x10005 makes pin 5 an output with mode 0. Only the step from input to output counts as a
      // change, so repeating the request doesn't call the hook again.
      uint32_t dir = (v >> 16) & 1;
      *changed = dir == 1 && l.dir == 0;
      l.dir = dir;
      l.mode = (v >> 17) & 3;
      *pin_out = pin;
      return 0;
    }
    case kSetData: {
      uint32_t v = static_cast<uint32_t>(arg), pin = v & 0xFFFF;
      rec->value = v;
      if (bad_pin(pin)) return -1;
      Line &l = pins_[pin];
      // 0x20005 stores value 1 for pin 5. An input line keeps the value without reporting a
      // change; the hook gets it once the line turns into an output.
      uint32_t val = (v >> 17) & 3;
      *changed = l.dir == 1 && l.out != val;
      l.out = val;
      *pin_out = pin;
      return 0;
    }
    case kGetDir:
    case kGetData: {
      if (arg == 0) {
        errno = EFAULT;
        return -1;
      }
      uint16_t r[2];
      memcpy(r, reinterpret_cast<void *>(arg), sizeof r);
      rec->value = r[0] | static_cast<uint32_t>(r[1]) << 16;
      if (bad_pin(r[0])) return -1;
      const Line &l = pins_[r[0]];
      // An output holding 1 answers 1 | 1 << 1 = 3; an input driven to 1 answers 2.
      r[1] = static_cast<uint16_t>(l.dir | (l.dir == 1 ? l.out : l.in) << 1);
      memcpy(reinterpret_cast<void *>(arg), r, sizeof r);
      return 0;
    }
    case kSetFunc:
    case kGetFunc: {
      if (arg == 0) {
        errno = EFAULT;
        return -1;
      }
      uint32_t r[2];
      memcpy(r, reinterpret_cast<void *>(arg), sizeof r);
      rec->value = r[0];
      rec->word2 = r[1];
      if (bad_pin(r[0])) return -1;
      if (req == kSetFunc) {
        pins_[r[0]].function = r[1];
      } else {
        r[1] = pins_[r[0]].function;
        memcpy(reinterpret_cast<void *>(arg), r, sizeof r);
      }
      return 0;
    }
    case kGpioFunc: {
      uint32_t pin = static_cast<uint32_t>(arg);
      rec->value = pin;
      if (bad_pin(pin)) return -1;
      pins_[pin].function = gpio_fn_;
      return 0;
    }
    default:
      rec->value = static_cast<uint32_t>(arg);
      errno = ENOTTY;
      return -1;
  }
}

int ToviGpio::ioctl(uint32_t req, unsigned long arg) {
  OutputHook hook;
  uint32_t pin = 0, value = 0;
  bool changed = false;
  int r;
  {
    std::lock_guard<std::mutex> g(mu_);
    Request rec{req, 0, 0, 0};
    auto f = faults_.find(req);
    // A used-up entry stays in the map with count 0, so finding it isn't enough.
    if (f != faults_.end() && f->second.first > 0) {
      // Record what was asked, but leave the lines and the record untouched.
      if (arg != 0 && (req == kGetDir || req == kGetData)) {
        uint16_t w[2];
        memcpy(w, reinterpret_cast<void *>(arg), sizeof w);
        rec.value = w[0] | static_cast<uint32_t>(w[1]) << 16;
      } else if (arg != 0 && (req == kSetFunc || req == kGetFunc)) {
        uint32_t w[2];
        memcpy(w, reinterpret_cast<void *>(arg), sizeof w);
        rec.value = w[0];
        rec.word2 = w[1];
      } else {
        rec.value = static_cast<uint32_t>(arg);
      }
      f->second.first--;
      rec.result = f->second.second.first;
      reqs_.push_back(rec);
      errno = f->second.second.second;
      return rec.result;
    }
    r = answer(req, arg, &rec, &changed, &pin);
    rec.result = r;
    reqs_.push_back(rec);
    if (changed) {
      hook = hook_;
      value = pins_[pin].out;
    }
  }
  // The mutex isn't recursive, so a hook that calls line() or drive() would deadlock if this ran
  // inside the locked block.
  if (hook) hook(pin, value);
  return r;
}

ToviGpio::Line ToviGpio::line(uint32_t pin) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = pins_.find(pin);
  return it == pins_.end() ? Line{} : it->second;
}

void ToviGpio::drive(uint32_t pin, uint32_t level) {
  std::lock_guard<std::mutex> g(mu_);
  // Two bits are kept, so a level of 5 reads back as 1.
  pins_[pin].in = level & 3;
}

void ToviGpio::gpio_function(uint32_t f) {
  std::lock_guard<std::mutex> g(mu_);
  gpio_fn_ = f;
}

void ToviGpio::fail_next(uint32_t req, unsigned count, int result, int err) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces what was armed for this request number; a count of 0 disarms it.
  faults_[req] = {count, {result, err}};
}

void ToviGpio::on_output(OutputHook h) {
  std::lock_guard<std::mutex> g(mu_);
  hook_ = std::move(h);
}

std::vector<ToviGpio::Request> ToviGpio::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return reqs_;
}

void ToviGpio::clear_requests() {
  std::lock_guard<std::mutex> g(mu_);
  reqs_.clear();
}

std::shared_ptr<ToviGpio> install_tovi_gpio(Board &b, uint32_t lines) {
  auto n = std::make_shared<ToviGpio>(lines);
  b.add_node("/dev/tovi_gpio0", n);
  return n;
}

}  // namespace sim
