// The clock class and its counter drivers: class codes, time of day and the
// busy wait on a driver of the test's own, the count in log prefixes, and
// the six counter drivers on simulated UIO counter windows (start-up,
// frequency sources, running checks, half-word carries, failures).
#include <bsp/clock.h>
#include <bsp/log.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/capture.h"
#include "sim/counter.h"
#include "sim/drivers/tovi_sysctl.h"
#include "sim/uio.h"

namespace {

using sim::capture_stdout;

// ---------------------------------------------------------------------------
// A clock driver of the test's own: fixed frequency, a count that advances
// by `step` on every read and wraps after `max`.
// ---------------------------------------------------------------------------
struct TestClock {
  // The registry is given the address of this member, so g_tc must not be reset while the clock is
  // installed.
  dc_clock_interf ops;
  u32 freq;
  // The value that the next read returns.
  u64 count;
  // With 0 the counter stands still, which the stall and exact-time tests use.
  u64 step;
  u64 max;
  // Anything but 0 makes dc_new_clock fail with this code.
  u32 init_rc;
  unsigned reads;
};
// Global because the install function gets nowhere to receive a state pointer; the driver
// functions ignore the object they are passed and use this one.
TestClock g_tc;
// Looked at only in tc_install, so they must be set before the clock is created.
bool g_with_max = true, g_with_freq = true;

u32 tc_init(dc_clock_interf *, void *) { return g_tc.init_rc; }
u32 tc_destroy(dc_clock_interf *) { return 0; }
u32 tc_freq(dc_clock_interf *, u32 *hz) {
  *hz = g_tc.freq;
  return 0;
}
// Returns the count first and advances it afterwards, so the first read gives exactly the
// installed value.
u32 tc_count(dc_clock_interf *, u64 *c) {
  *c = g_tc.count;
  g_tc.reads++;
  // Comparing with the room left avoids overflow when max is all ones. With max 999, count 999 and
  // step 3 the room is 0 and the next count is 3 - 0 - 1 = 2, after passing 0 and 1.
  u64 room = g_tc.max - g_tc.count;
  g_tc.count = g_tc.step > room ? g_tc.step - room - 1 : g_tc.count + g_tc.step;
  return 0;
}
u32 tc_max(dc_clock_interf *, u64 *m) {
  *m = g_tc.max;
  return 0;
}
// get_count is present on every install; get_freq and get_max_val become null when their switch is
// off.
u32 tc_install(void **obj) {
  g_tc.ops = {tc_init, tc_destroy, nullptr, nullptr, g_with_freq ? tc_freq : nullptr, tc_count,
              g_with_max ? tc_max : nullptr};
  *obj = &g_tc.ops;
  return 0;
}

// Each test starts with an empty slot 0 and a cleared driver, although both are global to the
// process.
class Clock : public ::testing::Test {
 protected:
  void SetUp() override {
    g_tc = TestClock{};
    // All ones, so the counter does not wrap unless a test sets a smaller maximum.
    g_tc.max = ~0ull;
    g_with_max = g_with_freq = true;
  }
  // Runs even when an ASSERT ended the test early. If the slot is already empty, the code returned
  // is ignored.
  void TearDown() override { dc_delete_clock(0); }
  // Leaves max and init_rc alone, so a test may set them beforehand. Returns the code of
  // dc_new_clock.
  u32 install_test_clock(u32 freq, u64 count, u64 step = 0) {
    g_tc.freq = freq;
    g_tc.count = count;
    g_tc.step = step;
    g_tc.reads = 0;
    dc_dev_desc d = {tc_install, nullptr};
    return dc_new_clock(0, &d);
  }
  sim::Board board;
};

TEST_F(Clock, ClassCodes) {
  u32 hz = 0;
  u64 c = 0;
  u32 c32 = 0, ns = 0;
  // The output pointers are valid here, so the missing clock is the only thing left to report.
  EXPECT_EQ(dc_clock_get_freq(0, &hz), DC_CLOCK_ERR_NO_DEV);
  EXPECT_EQ(dc_clock_get_64(0, &c), DC_CLOCK_ERR_NO_DEV);
  EXPECT_EQ(dc_clock_get_time(0, &c, &ns), DC_CLOCK_ERR_NO_DEV);
  dc_dev_desc d = {tc_install, nullptr};
  EXPECT_EQ(dc_new_clock(1, &d), DC_CLOCK_ERR_PARAM);
  // A driver that fails the class's completeness check is refused and leaves slot 0 empty, which
  // is why the install further down can succeed.
  g_with_freq = false;
  EXPECT_EQ(dc_new_clock(0, &d), DC_CLOCK_ERR_NO_DEV) << "get_freq is required";
  g_with_freq = true;
  g_with_max = false;
  // get_max_val is optional: the clock installs without it, and only the query for it fails.
  ASSERT_EQ(install_test_clock(1000, 5), 0u);
  EXPECT_EQ(dc_new_clock(0, &d), DC_CLOCK_ERR_EXIST);
  EXPECT_EQ(dc_clock_get_max_val(0, &c), DC_CLOCK_ERR_NO_OP);
  // The index is signed in the queries, so -1 has to be refused as well as 1.
  EXPECT_EQ(dc_clock_get_freq(1, &hz), DC_CLOCK_ERR_PARAM);
  EXPECT_EQ(dc_clock_get_freq(-1, &hz), DC_CLOCK_ERR_PARAM);
  EXPECT_EQ(dc_clock_get_freq(0, nullptr), DC_CLOCK_ERR_PARAM);
  EXPECT_EQ(dc_clock_get_64(0, nullptr), DC_CLOCK_ERR_PARAM);
  EXPECT_EQ(dc_clock_get_32(0, nullptr), DC_CLOCK_ERR_PARAM);
  EXPECT_EQ(dc_clock_get_time(0, nullptr, &ns), DC_CLOCK_ERR_PARAM);
  EXPECT_EQ(dc_clock_get_time(0, &c, nullptr), DC_CLOCK_ERR_PARAM);
  // The test driver supplies no self-test, and that is reported as an error code and not as a
  // pass.
  EXPECT_EQ(dc_clock_self_test(0), 0x2100004u);
  // Wider than 32 bits on purpose: dc_clock_get_32 drops the leading 1 and keeps 0x23456789.
  g_tc.count = 0x123456789ull;
  EXPECT_EQ(dc_clock_get_32(0, &c32), 0u);
  EXPECT_EQ(c32, 0x23456789u);
  EXPECT_EQ(dc_delete_clock(1), DC_CLOCK_ERR_PARAM);
  EXPECT_EQ(dc_delete_clock(0), 0u);
  EXPECT_EQ(dc_delete_clock(0), DC_CLOCK_ERR_NO_DEV);
}

TEST_F(Clock, AFailingInitIsPrintedAndLeavesTheSlotEmpty) {
  g_tc.init_rc = 0x2110007;
  // The driver's own code reaches the caller unchanged. The output is compared as a whole, so the
  // line must appear without a log prefix or anything else around it.
  std::string out = capture_stdout([&] { EXPECT_EQ(install_test_clock(1000, 0), 0x2110007u); });
  EXPECT_EQ(out, "clock init fail 0x2110007\n");
  u32 hz = 0;
  EXPECT_EQ(dc_clock_get_freq(0, &hz), DC_CLOCK_ERR_NO_DEV);
}

TEST_F(Clock, TimeOfDayIsExactForEveryFrequency) {
  struct Case {
    u32 f;
    u64 count;
    u64 sec;
    u32 nsec;
  };
  // Seconds are count / f, nanoseconds are the remainder * 10^9 / f. In the first case 250000123
  // leaves 50000123 ticks of 10 ns, giving 500001230. In the second the 96 spare ticks at 19.2 MHz
  // last 5000 ns. In the last, 2^64 - 1 divided by 2^32 - 1 is exactly 2^32 + 1.
  const Case cases[] = {
      {100000000, 250000123, 2, 500001230},     // whole MHz
      {19200000, 19200000ull * 7 + 96, 7, 5000},  // not whole MHz
      {32768, 32768ull * 3 + 16384, 3, 500000000},  // below 1 MHz
      {1, 41, 41, 0},
      {0xFFFFFFFFu, ~0ull, 4294967297ull, 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(install_test_clock(c.f, c.count), 0u);
    u64 sec = 0;
    u32 ns = 0;
    EXPECT_EQ(dc_clock_get_time(0, &sec, &ns), 0u);
    EXPECT_EQ(sec, c.sec) << c.f;
    EXPECT_EQ(ns, c.nsec) << c.f;
    // Needed inside the loop, since creating a clock in an occupied slot fails.
    dc_delete_clock(0);
  }
  ASSERT_EQ(install_test_clock(0, 1000), 0u);
  // Marker values that would reveal a write on the failing path.
  u64 sec = 77;
  u32 ns = 88;
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_clock_get_time(0, &sec, &ns), DC_CLOCK_ERR_NO_FREQ); });
  EXPECT_NE(out.find("g_clock_interf[0] freq 0 error\n"), std::string::npos) << out;
  EXPECT_EQ(sec, 77u) << "a clock without frequency writes nothing";
  EXPECT_EQ(ns, 88u);
}

// A clock of 0 Hz (a driver answering 0, a counter frequency never
// programmed) and a counter that does not advance (a gated clock) fail the
// wait with a code and a log line instead of returning at once or spinning
// for ever.
TEST_F(Clock, BusyWaitRefusesAZeroHertzClockAndEndsOnAStalledCounter) {
  // The counter advances here, so the zero frequency is the only reason to fail.
  ASSERT_EQ(install_test_clock(0, 0, 1), 0u);
  std::string out = capture_stdout([] { EXPECT_EQ(dc_clock_delay_us(0, 10), DC_CLOCK_ERR_NO_FREQ); });
  EXPECT_NE(out.find("g_clock_interf[0] freq 0 error\n"), std::string::npos) << out;
  dc_delete_clock(0);

  // The real-time bound of 10 s passes in 10 ms of the test.
  board.time_scale(1000);
  struct Case {
    u32 us;
    u64 step;
  };
  // The shortest wait and the longest one allowed. With step 0 the elapsed ticks stay at 0, so
  // both can end only through the real-time bound, which is the same whatever wait was asked for.
  const Case cases[] = {{1, 0}, {DC_CLOCK_DELAY_MAX_US, 0}};
  for (const auto &c : cases) {
    ASSERT_EQ(install_test_clock(1000000, 5, c.step), 0u);
    out = capture_stdout([&] { EXPECT_EQ(dc_clock_delay_us(0, c.us), DC_CLOCK_ERR_STALLED) << c.us; });
    EXPECT_NE(out.find("g_clock_interf[0] count stalled, " + std::to_string(c.us) + " us not reached\n"),
              std::string::npos)
        << out;
    dc_delete_clock(0);
  }
  // A running counter still finishes the longest wait well inside the bound.
  ASSERT_EQ(install_test_clock(1000000, 0, 100000), 0u);
  // At 1 MHz the wait is 10000000 ticks; at 100000 ticks per read it is covered after 100 polls.
  EXPECT_EQ(dc_clock_delay_us(0, DC_CLOCK_DELAY_MAX_US), 0u);
  board.time_scale(1.0);
}

TEST_F(Clock, BusyWaitChecksAndCountsTicks) {
  std::string out = capture_stdout([] { EXPECT_EQ(dc_clock_delay_us(0, 10), DC_CLOCK_ERR_NO_DEV); });
  EXPECT_NE(out.find("g_clock_interf[0] null\n"), std::string::npos) << out;
  // One microsecond above the maximum. Slot 0 is still empty, so the result also shows that the
  // arguments are checked before the clock is looked up.
  out = capture_stdout([] { EXPECT_EQ(dc_clock_delay_us(0, 10000001), DC_CLOCK_ERR_PARAM); });
  EXPECT_NE(out.find("para(0, 10000001) error\n"), std::string::npos) << out;
  out = capture_stdout([] { EXPECT_EQ(dc_clock_delay_us(1, 5), DC_CLOCK_ERR_PARAM); });
  EXPECT_NE(out.find("para(1, 5) error\n"), std::string::npos) << out;

  g_with_max = false;
  ASSERT_EQ(install_test_clock(1000000, 0, 1), 0u);
  // A wait of 0 returns before the driver's operations are checked, so it succeeds without
  // get_max_val. The 5 us wait below needs the maximum to handle a wrap and is refused.
  EXPECT_EQ(dc_clock_delay_us(0, 0), 0u);
  out = capture_stdout([] { EXPECT_EQ(dc_clock_delay_us(0, 5), DC_CLOCK_ERR_NO_DEV); });
  EXPECT_NE(out.find("g_clock_interf[0] init error\n"), std::string::npos) << out;
  // The slot has to be free, and the maximum available again, before the cases below install their
  // clocks.
  dc_delete_clock(0);
  g_with_max = true;

  struct Case {
    u32 f;
    u64 start, step, max;
    u32 us;
    u64 ticks;  // ticks the wait must cover
  };
  // Ticks are us * f / 1000000 rounded up: 32768 Hz for 1000 us is 32.768, so 33. In the wrapping
  // case the fourth poll reads 2 after starting at 990, and (999 - 990) + 2 + 1 = 12 ticks have
  // passed, four steps of 3.
  const Case cases[] = {
      {1000000, 100, 1, ~0ull, 50, 50},
      {19200000, 0, 7, ~0ull, 10, 192},        // not whole MHz: 192 ticks, not 190
      {32768, 0, 1, ~0ull, 1000, 33},          // below 1 MHz: rounded up, not 0
      {1000000, 990, 3, 999, 20, 20},          // wraps after 999
      {1000000, ~0ull - 5, 2, ~0ull, 30, 30},  // wraps at all ones
  };
  for (const auto &c : cases) {
    // Set before the install, which does not touch it.
    g_tc.max = c.max;
    ASSERT_EQ(install_test_clock(c.f, c.start, c.step), 0u);
    EXPECT_EQ(dc_clock_delay_us(0, c.us), 0u) << c.f;
    // reads: the start, then one per poll; the wait ends on the first poll
    // that has covered the ticks.
    u64 polls = g_tc.reads - 1;
    // The expected count is ticks / step rounded up: 192 ticks in steps of 7 need 28 polls, 20 in
    // steps of 3 need 7. One poll more or fewer means a wait that is too long or too short.
    EXPECT_EQ(polls, (c.ticks + c.step - 1) / c.step) << c.f << " " << c.start;
    dc_delete_clock(0);
  }
}

TEST_F(Clock, LogPrefixesCarryTheCountOfClockZero) {
  // Finds the clock field from its right-hand end: the colon before the tag closes it and the
  // colon before that opens it.
  auto prefix_clock = [] {
    std::string out = capture_stdout([] { dc_log_msg(0x2100001, "tick\n"); });
    // "[time:CLOCK:tag:p..:t..]": the second field.
    size_t close = out.find(":p");
    size_t tag = out.rfind(':', close - 1);
    size_t clk = out.rfind(':', tag - 1);
    return out.substr(clk + 1, tag - clk - 1);
  };
  EXPECT_EQ(prefix_clock(), "0");
  ASSERT_EQ(install_test_clock(1000, 0xABCDEF12ull), 0u);
  // The count is printed in upper-case hex. The test clock has step 0, so writing the log line
  // does not move it.
  EXPECT_EQ(prefix_clock(), "ABCDEF12");
  dc_delete_clock(0);
  // Deleting the clock does not unregister the log's count source; the source finds slot 0 empty
  // and the prefix falls back to 0.
  EXPECT_EQ(prefix_clock(), "0");
}

// ---------------------------------------------------------------------------
// Counter drivers on simulated windows
// ---------------------------------------------------------------------------
constexpr u64 kPhys = 0x50000000;

// What one counter driver needs and what it should report. The tests below run once for each
// entry.
struct DriverCase {
  const char *name;
  u32 (*install)(dc_clock_interf **);
  u32 window;  // bytes of the UIO window
  sim::CounterLayout layout;
  u32 freq;    // expected frequency
  // Where the driver takes its frequency from: a request to the sysclk or sysctl node, its own
  // parameter, or a register in the window. SetUp provides all of these, and the tests treat
  // Register specially.
  enum Source { Sysclk, Sysctl, Param, Register } source;
};

dc_clock_timer64_v2_param g_v2 = {static_cast<u32>(kPhys), 25000000};
// The offset 0x100 is tied to the layout in kDriverCases, whose registers sit at 0x108 and 0x110.
// The same holds for 0x40 in g_t64 and 0x80 in g_ext, so change both places together.
dc_clock_timer64_v3_param g_v3 = {static_cast<u32>(kPhys), 0x100, 19200000};
dc_clock_timer64_param g_t64 = {static_cast<u32>(kPhys), 0x40, 1, 2};
// This driver looks its window up by device and map name, which must match the names SetUp gives
// the UIO device.
dc_clock_timer64_ext_param g_ext = {static_cast<u32>(kPhys), 0x80, "timerdev", "regs"};
u32 g_tovi_phys = static_cast<u32>(kPhys);
// 64 bits wide, unlike the tovi address above. Both travel as untyped pointers, so the compiler
// would not notice if they were swapped.
u64 g_sys_phys = kPhys;

// Lets GoogleTest show the driver's name for a case and not its raw bytes.
void PrintTo(const DriverCase &c, std::ostream *os) { *os << c.name; }

// Names it does not know fall through to g_ext, so a new driver case needs its own line here.
void *param_of(const std::string &n) {
  if (n == "tovi") return &g_tovi_phys;
  if (n == "syscounter") return &g_sys_phys;
  if (n == "v2") return &g_v2;
  if (n == "v3") return &g_v3;
  if (n == "timer64") return &g_t64;
  return &g_ext;
}

// The frequencies repeat what the sources supply: 50000000 and 100000000 are answered by the nodes
// in SetUp, 24000000 is the register word written there, and 25000000 and 19200000 stand in g_v2
// and g_v3.
const DriverCase kDriverCases[] = {
    {"tovi", dc_clock_tovi_install, 0x1000, {0x200, false, {{0x208, 1, 1}}}, 50000000, DriverCase::Sysclk},
    {"syscounter", dc_syscounter_install, 0x2000, {0x1008, false, {{0x0, 1, 1}, {0x4, 2, 0}}}, 24000000,
     DriverCase::Register},
    {"v2", dc_clock_timer64_v2_install, 0x1000, {0x20, true, {{0x10, 0x80, 0x80}}}, 25000000, DriverCase::Param},
    {"v3", dc_clock_timer64_v3_install, 0x1000, {0x108, true, {{0x110, 1, 1}}}, 19200000, DriverCase::Param},
    {"timer64", dc_clock_timer64_install, 0x1000, {0x48, true, {{0x50, 0x80, 0x80}}}, 100000000,
     DriverCase::Sysctl},
    {"ext", dc_clock_timer64_ext_install, 0x1000, {0x88, true, {{0x90, 0x80, 0x80}}}, 100000000,
     DriverCase::Sysctl},
};

class CounterDriver : public ::testing::TestWithParam<DriverCase> {
 protected:
  void SetUp() override {
    const DriverCase &c = GetParam();
    uio = sim::add_uio(board, std::string(c.name) == "ext" ? "timerdev" : "clk",
                       {{"regs", kPhys, c.window}}, sim::UioNaming::Named);
    // The simulated counter works on the same window that the driver will map, so the driver's
    // register writes decide whether it runs.
    counter = std::make_unique<sim::Counter>(uio->window(0), c.layout);
    sysclk = std::make_shared<sim::RequestNode>();
    sysclk->on(DC_SYSCLK_CMD_GET_FREQ, [](unsigned long) { return 50000000; });
    board.add_node(DC_SYSCLK_DEV_PATH, sysclk);
    sysctl = sim::install_tovi_sysctl(board);
    sysctl->on(DC_SYSCTL_CMD_GET_TIMER_FREQ, [](unsigned long) { return 100000000; });
    // Has to be in the register before the driver is created; it matches the frequency expected
    // for syscounter.
    if (c.source == DriverCase::Register) counter->word(0x20, 24000000);
  }
  void TearDown() override {
    // Stopped before the driver goes. A test may have stopped it already, so this can be the
    // second call.
    counter->stop();
    dc_delete_clock(0);
  }
  // The typed install function is cast to the generic type of the descriptor, so nothing checks
  // that param_of returns the matching structure.
  u32 create() {
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(GetParam().install), param_of(GetParam().name)};
    return dc_new_clock(0, &d);
  }
  // Members are destroyed in reverse order: the counter goes before the UIO device whose window it
  // uses, and the board goes last.
  sim::Board board;
  std::shared_ptr<sim::UioDevice> uio;
  std::unique_ptr<sim::Counter> counter;
  std::shared_ptr<sim::RequestNode> sysclk;
  std::shared_ptr<sim::ToviSysctl> sysctl;
};

TEST_P(CounterDriver, StartsTheCounterAndReadsFrequencyCountAndMaximum) {
  const DriverCase &c = GetParam();
  if (c.source == DriverCase::Register) {
    counter->word(0x0, 1);  // the system counter is enabled by the firmware
  }
  std::string out = capture_stdout([&] { ASSERT_EQ(create(), 0u); });
  // Of the six drivers only tovi is checked for printing its frequency.
  if (std::string(c.name) == "tovi") {
    EXPECT_NE(out.find("clock freq 50000000\n"), std::string::npos) << out;
  }
  ASSERT_TRUE(counter->running()) << "the driver started a stopped counter";
  u32 hz = 0;
  EXPECT_EQ(dc_clock_get_freq(0, &hz), 0u);
  EXPECT_EQ(hz, c.freq);
  u64 max = 0, a = 0, b = 0;
  EXPECT_EQ(dc_clock_get_max_val(0, &max), 0u);
  // All six report a full 64-bit range, those that count down included.
  EXPECT_EQ(max, ~0ull);
  EXPECT_EQ(dc_clock_get_64(0, &a), 0u);
  EXPECT_EQ(a, counter->count());
  ASSERT_TRUE(counter->advance(1000, 3));
  EXPECT_EQ(dc_clock_get_64(0, &b), 0u);
  // 1000 times 3 ticks. The difference is positive for counters that run down too, so their
  // drivers must turn the raw value into a rising count.
  EXPECT_EQ(b - a, 3000u);
  EXPECT_EQ(dc_delete_clock(0), 0u);
}

TEST_P(CounterDriver, ReadsAcrossCarriesNeverJump) {
  const DriverCase &c = GetParam();
  if (c.source == DriverCase::Register) counter->word(0x0, 1);
  ASSERT_EQ(create(), 0u);
  // Carries of the low word happen every 16 ticks, back to back.
  counter->set_raw(c.layout.down ? ~0x7FFFFFF00ull : 0x7FFFFFF00ull);
  // Each tick adds 2^28, so 16 ticks carry out of the low word. For a down counter the start value
  // above is complemented, so that the driver's rising count starts at the same place.
  counter->start(0x10000000, 0);
  u64 prev = 0;
  ASSERT_EQ(dc_clock_get_64(0, &prev), 0u);
  int backwards = 0;
  // Read until the counter has carried into the high word a few hundred
  // times (bounded by the number of reads).
  for (long i = 0; i < 50000000 && (i < 20000 || counter->ticks() < 4000); i++) {
    u64 now = 0;
    ASSERT_EQ(dc_clock_get_64(0, &now), 0u);
    // Shows a read torn by a carry: from 0x7FFFFFF00 the next tick gives 0x80FFFFF00, and the old
    // high word with the new low word would read 0x70FFFFF00. A true wrap of the 64-bit count
    // would take about 2^36 ticks.
    if (now < prev) backwards++;
    prev = now;
  }
  counter->stop();
  EXPECT_EQ(backwards, 0) << "a half-word carry between two reads made the count jump";
  // Without this a counter that never moved would pass the check above.
  EXPECT_GT(counter->ticks(), 0u);
}

// GoogleTest requires unique names of letters, digits and underscores, so this applies to the name
// of each case.
INSTANTIATE_TEST_SUITE_P(Drivers, CounterDriver, ::testing::ValuesIn(kDriverCases),
                         [](const auto &i) { return std::string(i.param.name); });

// For tests that build their own devices. It has no TearDown, so a test that creates a clock must
// delete it itself, or the next create would find slot 0 taken.
class CounterFixture : public ::testing::Test {
 protected:
  sim::Board board;
};

TEST_F(CounterFixture, ARunningCounterIsNotRestarted) {
  auto uio = sim::add_uio(board, "clk", {{"regs", kPhys, 0x1000}});
  sim::Counter counter(uio->window(0), {0x200, false, {{0x208, 1, 1}}});
  // Sets the run bit before the driver starts; a driver that started the counter again could lose
  // the count set on the next line.
  counter.word(0x208, 1);
  counter.set_raw(0x123456789ull);
  auto sysclk = std::make_shared<sim::RequestNode>();
  sysclk->on(DC_SYSCLK_CMD_GET_FREQ, [](unsigned long) { return 1000; });
  board.add_node(DC_SYSCLK_DEV_PATH, sysclk);
  dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_clock_tovi_install), &g_tovi_phys};
  ASSERT_EQ(dc_new_clock(0, &d), 0u);
  u64 c = 0;
  EXPECT_EQ(dc_clock_get_64(0, &c), 0u);
  EXPECT_EQ(c, 0x123456789ull);
  dc_delete_clock(0);
}

TEST_F(CounterFixture, AStoppedSystemCounterReportsZero) {
  auto uio = sim::add_uio(board, "sys", {{"regs", kPhys, 0x2000}});
  sim::Counter counter(uio->window(0), {0x1008, false, {}});
  counter.set_raw(500);
  dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_syscounter_install), &g_sys_phys};
  // Creation succeeds although the counter is stopped; the state is checked on each read.
  ASSERT_EQ(dc_new_clock(0, &d), 0u);
  struct Case {
    u32 ctl, status;
    u32 rc;
  };
  // The counter counts as running only with bit 0 of the first word set and bit 1 of the second
  // clear.
  const Case cases[] = {{0, 0, DC_CLOCK_TOVI_ERR_STOPPED}, {1, 2, DC_CLOCK_TOVI_ERR_STOPPED}, {1, 0, 0}};
  for (const auto &k : cases) {
    counter.word(0x0, k.ctl);
    counter.word(0x4, k.status);
    // Differs from both expected results, so the 0 on a failed read is shown to be written by the
    // call.
    u64 c = 99;
    EXPECT_EQ(dc_clock_get_64(0, &c), k.rc) << k.ctl << k.status;
    EXPECT_EQ(c, k.rc == 0 ? 500u : 0u);
  }
  dc_delete_clock(0);
}

TEST_F(CounterFixture, DriverFailuresAtInit) {
  // No windows at all, no nodes: each driver reports its own code.
  u32 bad_phys = 0x60000000;
  u64 bad64 = 0x60000000;
  dc_clock_timer64_v2_param v2 = {bad_phys, 1};
  dc_clock_timer64_v3_param v3 = {bad_phys, 0, 1};
  // The offset 0xFF0 gets the same code as a null parameter, not the 0x2E00007 that v3 with offset
  // 0 gets for its missing window.
  dc_clock_timer64_v3_param v3_far = {bad_phys, 0xFF0, 1};
  dc_clock_timer64_param t64 = {bad_phys, 0, 0, 0};
  dc_clock_timer64_ext_param ext = {bad_phys, 0, "nodev", "regs"};
  dc_clock_timer64_ext_param ext_null = {bad_phys, 0, nullptr, "regs"};
  struct Case {
    const char *what;
    u32 (*install)(dc_clock_interf **);
    void *param;
    u32 rc;
    const char *msg;
  };
  // Everything is missing here, so the message shows which step comes first: tovi and timer64 fail
  // on opening their node before they look for a window.
  const Case no_nodes[] = {
      {"tovi", dc_clock_tovi_install, &bad_phys, 0x2110007, "open /dev/tovi_sysclk0 fail errno<"},
      {"timer64", dc_clock_timer64_install, &t64, 0x2E00007, "open /dev/tovi_sysctl0 fail errno<"},
      {"ext null", dc_clock_timer64_ext_install, &ext_null, 0x2E00001, nullptr},
      {"v3 offset", dc_clock_timer64_v3_install, &v3_far, 0x2E00001, nullptr},
      {"syscounter", dc_syscounter_install, &bad64, 0xFFFFFFFF, "get uio vaddr by phy addr(0x60000000) err, ret<"},
      {"v2", dc_clock_timer64_v2_install, &v2, 0x2E00007, "get uio vaddr by phy addr(0x60000000) err, ret<"},
      {"v3", dc_clock_timer64_v3_install, &v3, 0x2E00007, "get uio vaddr by phy addr(0x60000000) err, ret<"},
      {"null param", dc_clock_timer64_v2_install, nullptr, 0x2E00001, nullptr},
  };
  // No delete is needed between cases, as a failed create leaves the slot empty.
  for (const auto &c : no_nodes) {
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(c.install), c.param};
    u32 r = 0;
    std::string out = capture_stdout([&] { r = dc_new_clock(0, &d); });
    EXPECT_EQ(r, c.rc) << c.what;
    if (c.msg != nullptr) {
      EXPECT_NE(out.find(c.msg), std::string::npos) << c.what << ": " << out;
    }
    char want[64];
    snprintf(want, sizeof want, "clock init fail 0x%x\n", c.rc);
    EXPECT_NE(out.find(want), std::string::npos) << c.what << ": " << out;
  }

  // The nodes answer, the windows are missing; then a negative frequency.
  auto sysclk = std::make_shared<sim::RequestNode>();
  sysclk->on(DC_SYSCLK_CMD_GET_FREQ, [](unsigned long) { return 1000; });
  board.add_node(DC_SYSCLK_DEV_PATH, sysclk);
  auto sysctl = sim::install_tovi_sysctl(board);
  sysctl->on(DC_SYSCTL_CMD_GET_TIMER_FREQ, [](unsigned long) { return 1000; });
  // With the nodes answering, both drivers get as far as the window. For tovi the code stays
  // 0x2110007, so only the message tells the two failures apart; timer64 changes to 0x2E00066.
  const Case no_windows[] = {
      {"tovi", dc_clock_tovi_install, &bad_phys, 0x2110007, "get uio vaddr by phy addr(0x60000000) err, ret<"},
      {"timer64", dc_clock_timer64_install, &t64, 0x2E00066, "get uio vaddr by phy addr(0x60000000) err, ret<"},
      {"ext", dc_clock_timer64_ext_install, &ext, 0x2E00066, nullptr},
  };
  for (const auto &c : no_windows) {
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(c.install), c.param};
    u32 r = 0;
    std::string out = capture_stdout([&] { r = dc_new_clock(0, &d); });
    EXPECT_EQ(r, c.rc) << c.what;
    if (c.msg != nullptr) {
      EXPECT_NE(out.find(c.msg), std::string::npos) << c.what << ": " << out;
    }
  }
  // Fails the way an ioctl does, with -1 and errno. Taken as an unsigned frequency, -1 would pass
  // for 4294967295 Hz.
  sysctl->on(DC_SYSCTL_CMD_GET_TIMER_FREQ, [](unsigned long) {
    errno = EIO;
    return -1;
  });
  sysclk->on(DC_SYSCLK_CMD_GET_FREQ, [](unsigned long) {
    errno = EIO;
    return -1;
  });
  // The windows are still missing, yet timer64 now returns 0x2E00007 and not 0x2E00066, so it asks
  // for the frequency before it maps the window.
  const Case bad_freq[] = {
      {"tovi", dc_clock_tovi_install, &bad_phys, 0x2110007, nullptr},
      {"timer64", dc_clock_timer64_install, &t64, 0x2E00007, nullptr},
  };
  for (const auto &c : bad_freq) {
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(c.install), c.param};
    u32 r = 0;
    capture_stdout([&] { r = dc_new_clock(0, &d); });
    EXPECT_EQ(r, c.rc) << c.what << ": a request failure is not a frequency";
  }
  // Called directly, not through the registry, to reach the install functions' own check of a null
  // output pointer.
  EXPECT_EQ(dc_clock_tovi_install(nullptr), 0x2110001u);
  EXPECT_EQ(dc_clock_timer64_install(nullptr), 0x2E00001u);
}

}  // namespace
