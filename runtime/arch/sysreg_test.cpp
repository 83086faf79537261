// The system-register reads: the counter never goes back, its frequency is
// usable, and reading the cycle counter never crashes a process, whatever
// the kernel allows and however many threads ask first.
#include "runtime/arch/sysreg.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace bsp::arch;

TEST(SysReg, VirtualCounterNeverGoesBackAndCountsAtItsFrequency) {
  uint64_t freq = counter_frequency();
  ASSERT_NE(0u, freq);
#if !defined(__aarch64__)
  EXPECT_EQ(1000000000u, freq);
#endif
  uint64_t prev = virtual_counter();
  for (int i = 0; i < 10000; i++) {
    uint64_t now = virtual_counter();
    ASSERT_GE(now, prev);
    prev = now;
  }
  // Units: 20 ms of sleep read back as a plausible span of seconds.
  uint64_t a = virtual_counter();
  struct timespec ts = {0, 20 * 1000 * 1000};
  nanosleep(&ts, nullptr);
  double secs = static_cast<double>(virtual_counter() - a) / static_cast<double>(freq);
  EXPECT_GE(secs, 0.015);
  EXPECT_LT(secs, 60.0);
}

void host_sigill(int) {}

TEST(SysReg, CycleCounterProbeIsOnceThreadSafeAndLeavesSignalsAlone) {
  struct sigaction mine = {};
  mine.sa_handler = host_sigill;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(0, sigaction(SIGILL, &mine, nullptr));

  std::atomic<int> permitted{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      (cycle_counter_permitted() ? permitted : refused)++;
      for (int k = 0; k < 100; k++) (void)cycle_counter();
    });
  for (auto &t : ts) t.join();
  EXPECT_TRUE(permitted == 8 || refused == 8) << "every thread sees the one probe's answer";

  struct sigaction now = {};
  ASSERT_EQ(0, sigaction(SIGILL, nullptr, &now));
  EXPECT_EQ(reinterpret_cast<void *>(host_sigill), reinterpret_cast<void *>(now.sa_handler))
      << "the host's SIGILL handler is untouched";

  if (!cycle_counter_permitted()) {
    // The stand-in is the virtual counter.
    uint64_t a = virtual_counter();
    uint64_t c = cycle_counter();
    uint64_t b = virtual_counter();
    EXPECT_LE(a, c);
    EXPECT_LE(c, b);
  }
#if !defined(__aarch64__)
  EXPECT_FALSE(cycle_counter_permitted());
#endif
}

}  // namespace
