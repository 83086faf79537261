// LEDs: creation, codes, start/stop/configure, the tick rules stepped one
// pass at a time, the show text, on and off functions that call back into
// the LED functions, and the blink task on the simulated board's scaled
// time with other threads adding, deleting, starting and stopping LEDs (run
// it under ThreadSanitizer: cmake --preset tsan).
#include <bsp/led.h>
#include <bsp/task.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/led/led_internal.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/realtime.h"

namespace {

using bsp::led::blink_pass;
using sim::capture_stdout;

// Events of the on and off functions: +para for on, -para for off.
std::vector<int> g_events;
void on_fn(u32 p) { g_events.push_back(static_cast<int>(p)); }
void off_fn(u32 p) { g_events.push_back(-static_cast<int>(p)); }

dc_led_cfg cfg(u32 on_ms, u32 off_ms, u32 para, u32 start_phase = 1, u32 stop_phase = 0) {
  return dc_led_cfg{on_ms, off_ms, para, start_phase, stop_phase, 0, on_fn, off_fn};
}

class Led : public ::testing::Test {
 protected:
  void SetUp() override { g_events.clear(); }
  sim::Board board;
};

TEST_F(Led, CreationAndCodes) {
  dc_led_cfg c = cfg(500, 500, 1);
  EXPECT_EQ(dc_new_led(1, nullptr), DC_LED_ERR_PARAM);
  dc_led_cfg no_on = c, no_off = c;
  no_on.on = nullptr;
  no_off.off = nullptr;
  EXPECT_EQ(dc_new_led(1, &no_on), DC_LED_ERR_PARAM);
  EXPECT_EQ(dc_new_led(1, &no_off), DC_LED_ERR_PARAM);
  EXPECT_EQ(dc_new_led(1, &c), 0u);
  EXPECT_EQ(dc_new_led(1, &c), DC_LED_ERR_EXIST);
  EXPECT_EQ(dc_new_led(-4, &c), 0u);
  EXPECT_EQ(dc_led_start(2), DC_LED_ERR_NOT_FOUND);
  EXPECT_EQ(dc_led_stop(2), DC_LED_ERR_NOT_FOUND);
  EXPECT_EQ(dc_led_config(2, &c), DC_LED_ERR_NOT_FOUND);
  EXPECT_EQ(dc_led_config(1, nullptr), DC_LED_ERR_PARAM);
  EXPECT_EQ(dc_delete_led(2), DC_LED_ERR_DEL_NOT_FOUND);
  EXPECT_EQ(dc_delete_led(1), 0u);
  EXPECT_EQ(dc_delete_led(1), DC_LED_ERR_DEL_NOT_FOUND);
  EXPECT_EQ(dc_new_led(1, &c), 0u) << "a deleted id can be created again";
  EXPECT_EQ(dc_led_stop(static_cast<u32>(-4)), 0u);
  EXPECT_TRUE(g_events.empty() == false);
}

TEST_F(Led, OnFiveTicksOffFifteen) {
  dc_led_cfg c = cfg(500, 1500, 3);
  ASSERT_EQ(dc_new_led(7, &c), 0u);
  blink_pass();
  EXPECT_TRUE(g_events.empty()) << "a stopped LED does not blink";
  ASSERT_EQ(dc_led_start(7), 0u);
  EXPECT_EQ(g_events, std::vector<int>{3}) << "on at once";
  std::vector<int> at;  // pass numbers of the switches
  for (int pass = 1; pass <= 40; pass++) {
    size_t before = g_events.size();
    blink_pass();
    if (g_events.size() != before) at.push_back(pass);
  }
  EXPECT_EQ(at, (std::vector<int>{5, 20, 25, 40}));
  EXPECT_EQ(g_events, (std::vector<int>{3, -3, 3, -3, 3}));
}

TEST_F(Led, StartPhaseStopPhaseAndShortTimes) {
  dc_led_cfg c = cfg(50, 0, 4, /*start*/ 0, /*stop*/ 1);
  ASSERT_EQ(dc_new_led(1, &c), 0u);
  ASSERT_EQ(dc_led_start(1), 0u);
  EXPECT_EQ(g_events, std::vector<int>{-4}) << "start_phase 0 begins off";
  for (int i = 0; i < 4; i++) blink_pass();
  EXPECT_EQ(g_events, (std::vector<int>{-4, 4, -4, 4, -4})) << "below 100 ms: a switch at every tick";
  EXPECT_EQ(dc_led_start(1), 0u);
  EXPECT_EQ(g_events.size(), 5u) << "starting a blinking LED changes nothing";
  ASSERT_EQ(dc_led_stop(1), 0u);
  EXPECT_EQ(g_events.back(), 4) << "stop_phase 1 leaves it on";
  blink_pass();
  EXPECT_EQ(g_events.size(), 6u);
  // A start phase other than 0 or 1 begins off and still blinks.
  dc_led_cfg odd = cfg(100, 100, 5, 2, 0);
  ASSERT_EQ(dc_new_led(2, &odd), 0u);
  ASSERT_EQ(dc_led_start(2), 0u);
  g_events.clear();
  blink_pass();
  blink_pass();
  EXPECT_EQ(g_events, (std::vector<int>{5, -5}));
}

TEST_F(Led, ConfigCopiesTheFirstFiveWords) {
  dc_led_cfg c = cfg(100, 100, 1);
  ASSERT_EQ(dc_new_led(9, &c), 0u);
  dc_led_cfg n = cfg(300, 200, 8, 0, 1);
  n.on = nullptr;  // not read
  ASSERT_EQ(dc_led_config(9, &n), 0u);
  ASSERT_EQ(dc_led_start(9), 0u);
  blink_pass();
  blink_pass();
  EXPECT_EQ(g_events, (std::vector<int>{-8, 8})) << "off (start phase 0), on after 200 ms";
  std::string out = capture_stdout([] { EXPECT_EQ(dc_led_show(), 0u); });
  EXPECT_EQ(out,
            "id          :9\nstate       :1\nticks       :0\nphase       :1\non_time     :300ms\n"
            "off_time    :200ms\npara        :8\nstart_phase :0\nstop_phase  :1\n----------------\n");
}

TEST_F(Led, ShowListsInCreationOrder) {
  dc_led_cfg c = cfg(100, 100, 1);
  for (i32 id : {5, 3, 8}) ASSERT_EQ(dc_new_led(id, &c), 0u);
  ASSERT_EQ(dc_delete_led(3), 0u);
  std::string out = capture_stdout([] { dc_led_show(); });
  EXPECT_LT(out.find("id          :5\n"), out.find("id          :8\n"));
  EXPECT_EQ(out.find("id          :3\n"), std::string::npos);
}

// An off function that deletes its own LED and the next one during a pass.
void deleting_off(u32 p) {
  g_events.push_back(-static_cast<int>(p));
  EXPECT_EQ(dc_delete_led(static_cast<i32>(p)), 0u);
  EXPECT_EQ(dc_delete_led(static_cast<i32>(p) + 1), 0u);
}

TEST_F(Led, OnAndOffFunctionsMayCallTheLedFunctions) {
  dc_led_cfg a = cfg(100, 100, 1);
  a.off = deleting_off;
  dc_led_cfg b = cfg(100, 100, 2), c3 = cfg(100, 100, 3);
  ASSERT_EQ(dc_new_led(1, &a), 0u);
  ASSERT_EQ(dc_new_led(2, &b), 0u);
  ASSERT_EQ(dc_new_led(3, &c3), 0u);
  for (i32 id : {1, 2, 3}) ASSERT_EQ(dc_led_start(id), 0u);
  g_events.clear();
  blink_pass();  // LED 1 goes off and deletes 1 and 2; 3 still blinks
  EXPECT_EQ(g_events, (std::vector<int>{-1, -3}));
  EXPECT_EQ(dc_led_start(1), DC_LED_ERR_NOT_FOUND);
  EXPECT_EQ(dc_led_start(2), DC_LED_ERR_NOT_FOUND);
  std::string out = capture_stdout([] { dc_led_show(); });
  EXPECT_EQ(out.find("id          :1\n"), std::string::npos);
  EXPECT_NE(out.find("id          :3\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The blink task.
// ---------------------------------------------------------------------------
std::atomic<unsigned> g_on{0}, g_off{0};
// LED 0 (para 0) counts; the LEDs of the other threads (para 1) do not.
void count_on(u32 p) { g_on += p == 0; }
void count_off(u32 p) { g_off += p == 0; }

TEST_F(Led, BlinkTaskWithConcurrentAddAndDelete) {
  SIM_REQUIRE_REALTIME("the blink task is a real-time task");
  board.time_scale(100);  // a 100 ms tick takes 1 ms
  dc_led_cfg c = {100, 100, 0, 1, 0, 0, count_on, count_off};
  ASSERT_EQ(dc_new_led(0, &c), 0u);
  ASSERT_EQ(dc_led_start(0), 0u);
  ASSERT_EQ(dc_led_start_task(), 0u);
  EXPECT_EQ(dc_led_start_task(), DC_LED_ERR_EXIST) << "one blink task per process";
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++)
    ts.emplace_back([&, t] {
      for (unsigned k = 0; !stop.load(); k++) {
        i32 id = 1 + t * 10 + static_cast<i32>(k % 10);
        dc_led_cfg cc = {static_cast<u32>(k % 3) * 100, 100, 1, k & 1, 0, 0, count_on, count_off};
        if (dc_new_led(id, &cc) == 0) {
          dc_led_start(id);
          if (k % 4 == 0) dc_led_config(static_cast<u32>(id), &cc);
          if (k % 3 == 0) dc_led_stop(static_cast<u32>(id));
          EXPECT_EQ(dc_delete_led(id), 0u);
        }
      }
    });
  // LED 0 switches at every tick: wait (bounded) until the task has run a
  // good number of passes.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_on.load() + g_off.load() < 200 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop = true;
  for (auto &t : ts) t.join();
  EXPECT_GE(g_on.load() + g_off.load(), 200u);
  ASSERT_EQ(dc_led_stop(0), 0u);
  std::string out = capture_stdout([] { dc_led_show(); });
  EXPECT_EQ(out.find("id          :"), out.rfind("id          :")) << "only LED 0 is left:\n" << out;
  std::string tasks = capture_stdout([] { dc_task_show(nullptr); });
  EXPECT_EQ(tasks.find("BspLedBlink"), tasks.rfind("BspLedBlink")) << tasks;
  EXPECT_NE(tasks.find("BspLedBlink"), std::string::npos) << tasks;
}

}  // namespace
