// Test support for the operating-system services: what a log line says
// behind its prefix, and port backends with a clock of the test's choosing.
#pragma once

#include <time.h>

#include <functional>
#include <string>
#include <utility>

#include "port/port.h"

namespace os_test {

// The messages of captured log lines, each without its "[...]" prefix.
inline std::string messages(const std::string &out) {
  std::string r;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
    if (!line.empty() && line[0] == '[') {
      size_t close = line.find(']');
      if (close != std::string::npos) line = line.substr(close + 1);
    }
    r += line;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return r;
}

// A Linux backend whose real-time clock and time() come from the test.
// Installed for the life of the object; the previous backend is restored.
class ClockBackend : public bsp::port::Backend {
 public:
  explicit ClockBackend(std::function<void(struct timespec *)> realtime,
                        std::function<time_t()> now = nullptr)
      : realtime_(std::move(realtime)), now_(std::move(now)), prev_(&bsp::port::active()) {
    bsp::port::set_backend(this);
  }
  ~ClockBackend() override { bsp::port::set_backend(prev_); }
  ClockBackend(const ClockBackend &) = delete;
  ClockBackend &operator=(const ClockBackend &) = delete;

  int realtime(struct timespec *ts) override {
    if (!realtime_) return Backend::realtime(ts);
    realtime_(ts);
    return 0;
  }
  time_t time_now() override { return now_ ? now_() : Backend::time_now(); }

 private:
  std::function<void(struct timespec *)> realtime_;
  std::function<time_t()> now_;
  bsp::port::Backend *prev_;
};

}  // namespace os_test
