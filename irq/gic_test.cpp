// Interrupt dispatch on the simulated interrupt controller: initialisation
// and its failures, number resolution through the map, registration,
// levels and configuration, the counts, the show output, and (with the
// real-time dispatch tasks) interrupts at all three levels: ordering,
// masking and re-enabling, latching while disabled, hooks and traces,
// disconnect while a handler runs, timing and failed waits.
#include <bsp/clock.h>
#include <bsp/gic.h>
#include <bsp/task.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "irq/gic_internal.h"
#include "sim/board.h"
#include "sim/realtime.h"
#include "sim/capture.h"
#include "sim/counter.h"
#include "sim/drivers/tovi_gic.h"
#include "sim/uio.h"

namespace {

using sim::capture_stdout;
using sim::ToviGic;

// Tests that start no dispatch task, because they call dc_gic_init_ext alone or start with an
// empty level list, go without this line. In the others it stands before the first call that
// starts a task.
#define REQUIRE_REALTIME() SIM_REQUIRE_REALTIME("the dispatch tasks are real-time threads")

// Polls pred until it holds or 10 s pass (a bound, not a timing check).
template <class P>
bool eventually(P pred) {
  // The predicate may run thousands of times, so it must have no side effects. Each round sleeps
  // for at least 1 ms, which makes 10 s the shortest time before a failure is reported.
  for (int i = 0; i < 10000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look after the last sleep, so that a condition which became true during that sleep
  // still counts.
  return pred();
}

// A gate a handler can wait on (bounded) until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Returns at once if the gate was opened earlier, because open stays true. The result of the
  // timed wait is dropped: after 10 s the handler goes on even with a closed gate, and the test
  // fails on its own checks instead of hanging.
  void wait() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait_for(g, std::chrono::seconds(10), [&] { return open; });
  }
  // open changes under mu so that the notification cannot fall between a waiter's check and its
  // sleep, which would leave the waiter there for the full 10 s. Nothing closes a gate again, so a
  // test that needs a closed one each round makes a new one.
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

// What handlers and hooks saw, in order.
std::mutex g_ev_mu;
std::vector<std::string> g_events;
void ev(const std::string &s) {
  std::lock_guard<std::mutex> g(g_ev_mu);
  g_events.push_back(s);
}
// Returns a copy, so a test can walk through the list while handlers go on appending to it.
std::vector<std::string> events() {
  std::lock_guard<std::mutex> g(g_ev_mu);
  return g_events;
}

// Indexed by the low byte of the handler's argument, not by the vector. The two agree for attach,
// which passes the vector as the argument; a vector connected with argument 100 counts in slot
// 100.
std::atomic<int> g_calls[256];
// Raised before the gate, while g_calls is raised at the end. Entered 1 with calls 0 therefore
// means that the handler is running or held.
std::atomic<int> g_entered[256];
std::atomic<i32> g_trace_seen{0};
// These are plain pointers, not atomics: set a slot before its vector is raised, and clear it only
// when no handler can still be reading it.
Gate *g_gate[256];

void handler(u32 arg) {
  g_entered[arg & 0xFF]++;
  if (g_gate[arg & 0xFF] != nullptr) g_gate[arg & 0xFF]->wait();
  ev("h" + std::to_string(arg));
  // Counted last, so a test that has seen the count also finds the event text in g_events.
  g_calls[arg & 0xFF]++;
}

// Each of the four hooks writes its own prefix, so the order of the entries in g_events shows how
// the hooks nest around the handler.
void gpio_pre(u32 v) { ev("gpre" + std::to_string(v)); }
void pre(u32 v) { ev("pre" + std::to_string(v)); }
void post(u32 v) { ev("post" + std::to_string(v)); }
void gpio_post(u32 v) { ev("gpost" + std::to_string(v)); }

// Fixture that gives each test its own board and simulated controller. The interrupt library and
// the counters above are global to the process, so SetUp clears the counters and TearDown resets
// the library; without both, one test's state would leak into the next.
class Gic : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto &c : g_calls) c = 0;
    for (auto &c : g_entered) c = 0;
    for (auto &g : g_gate) g = nullptr;
    std::lock_guard<std::mutex> g(g_ev_mu);
    g_events.clear();
  }
  void TearDown() override {
    // A handler still held at a gate, for instance after a failed assertion, is let go here rather
    // than after its 10 s. This covers the fixture's own gates; a Gate local to a test has to be
    // released by that test.
    for (auto &g : gates_) g.release();
    bsp::gic::reset_for_tests([this] { gic->shutdown(); });
  }
  // Initialises without tasks and starts the tasks of the given levels.
  void start(std::initializer_list<u32> levels, dc_gic_int_map *map = nullptr, u32 count = 0) {
    // An empty map still needs a real array, because dc_gic_init_ext refuses a null table even
    // with a count of 0.
    dc_gic_int_map none[1] = {};
    // A failed ASSERT leaves this helper only, not the calling test, which then goes on and fails
    // at a later check.
    ASSERT_EQ(dc_gic_init_ext(map != nullptr ? map : none, count), 0u);
    for (u32 l : levels) {
      ASSERT_EQ(dc_gic_start_thread_ext(l), 0u);
      // Waits until the new task has reached its wait request, so the test starts from a known
      // state rather than racing the start of the thread.
      ASSERT_TRUE(gic->await_waiters(static_cast<int>(l), 1));
    }
  }
  // Connects vector v (argument v) at level l and enables it.
  void attach(u32 v, u32 level = 0, dc_gic_func h = handler) {
    // The connect has to come first, since it registers the vector and dc_gic_enable refuses an
    // unregistered one. The level is set before the enable so that the first interrupt already
    // arrives at that level.
    ASSERT_EQ(dc_gic_connect(static_cast<i32>(v), h, v), 0u);
    ASSERT_EQ(dc_gic_set_priority(v, level), 0u);
    ASSERT_EQ(dc_gic_enable(v), 0u);
  }
  // Call this before the vector is raised, or the handler finds no gate. Vectors with the same
  // remainder modulo 8 share a gate: 20 uses gate 4 and 26 uses gate 2, but 26 and 34 would open
  // together.
  Gate &gate(u32 v) {
    g_gate[v] = &gates_[v % 8];
    return gates_[v % 8];
  }

  sim::Board board;
  // Needs board, so it must stay declared after it: members are initialised in order of
  // declaration. The highest vector is 63, which gives 64 vectors, 0 to 63, and makes 64 the first
  // number out of range in the tests below.
  std::shared_ptr<ToviGic> gic = sim::install_tovi_gic(board, 63);
  Gate gates_[8];
};

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------
TEST_F(Gic, InitFailuresReleaseEverythingAndAllowALaterInit) {
  dc_gic_int_map map[1] = {{100, 5}};
  std::string out = capture_stdout([] { EXPECT_EQ(dc_gic_init_ext(nullptr, 0), DC_GIC_ERR_PARAM); });
  EXPECT_NE(out.find("table is null\n"), std::string::npos);

  // The highest-vector request fails: no tables can be sized.
  gic->fail_next(ToviGic::kMaxVector);
  out = capture_stdout([&] { EXPECT_EQ(dc_gic_init_ext(map, 1), DC_GIC_ERR_NOMEM); });
  EXPECT_NE(out.find("dc_malloc_zero error(0x0)"), std::string::npos) << out;
  u32 n = 0;
  EXPECT_EQ(dc_gic_get_int_num(&n), 0u);
  // The request failed before any real number was known, so the query has to answer as it did
  // before the first attempt.
  EXPECT_EQ(n, 160u) << "the default comes back after a failed initialisation";

  board.remove_node("/dev/tovi_gic0");
  out = capture_stdout([&] { EXPECT_EQ(dc_gic_init_ext(map, 1), DC_GIC_ERR_OPEN); });
  EXPECT_NE(out.find("dc_open2 /dev/tovi_gic0 error, errno("), std::string::npos) << out;
  // A failed open must leave the library uninitialised, not half set up, so a connect is still
  // refused.
  EXPECT_EQ(dc_gic_connect(100, handler, 0), DC_GIC_ERR_NOT_INIT);

  // Putting the same controller back is enough for the next attempt to succeed, which shows that
  // the two failures left nothing behind that blocks it.
  board.add_node("/dev/tovi_gic0", gic);
  out = capture_stdout([&] { EXPECT_EQ(dc_gic_init_ext(map, 1), 0u); });
  EXPECT_NE(out.find("g_max_irq_no(63)\n"), std::string::npos) << out;
  EXPECT_EQ(dc_gic_get_int_num(&n), 0u);
  EXPECT_EQ(n, 64u);

  // The map was copied: the caller's array may change afterwards.
  map[0].virtual_int_no = 9;
  dc_gic_int_map *stored = nullptr;
  u32 count = 0;
  EXPECT_EQ(dc_gic_get_init_info(&stored, &count), 0u);
  ASSERT_EQ(count, 1u);
  // The stored table must be a different array that still holds 5 after the caller's entry was
  // changed to 9.
  EXPECT_NE(stored, map);
  EXPECT_EQ(stored[0].irq_no, 100u);
  EXPECT_EQ(stored[0].virtual_int_no, 5u);

  // Both entry points must refuse a second initialisation. dc_gic_init is refused before it starts
  // tasks, so this test needs no real-time threads.
  out = capture_stdout([&] {
    EXPECT_EQ(dc_gic_init_ext(map, 1), DC_GIC_ERR_INITED);
    EXPECT_EQ(dc_gic_init(map, 1), DC_GIC_ERR_INITED);
  });
  EXPECT_NE(out.find("inited\n"), std::string::npos);
}

TEST_F(Gic, QueriesBeforeInitialisation) {
  u32 n = 0;
  EXPECT_EQ(dc_gic_get_int_num(&n), 0u);
  EXPECT_EQ(n, 160u);
  EXPECT_EQ(dc_gic_get_int_num(nullptr), DC_GIC_ERR_PARAM);
  dc_gic_int_map *m = nullptr;
  EXPECT_EQ(dc_gic_get_init_info(&m, &n), DC_GIC_ERR_NOT_INIT);
  EXPECT_EQ(dc_gic_get_init_info(nullptr, &n), DC_GIC_ERR_PARAM);
  EXPECT_EQ(dc_gic_start_thread_ext(3), DC_GIC_ERR_PARAM);
  // Showing a vector before initialisation succeeds and prints nothing, unlike the calls in the
  // table below, which report an error.
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(dc_gic_show(5), 0u); }), "");

  struct Case {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and carry
    // their arguments as literals.
    u32 (*call)();
    const char *msg;
  };
  const Case cases[] = {
      {"connect", [] { return dc_gic_connect(5, handler, 0); }, "not init\n"},
      {"disconnect", [] { return dc_gic_disconnect(5); }, "not init\n"},
      {"enable", [] { return dc_gic_enable(5); }, "not init(5)\n"},
      {"disable", [] { return dc_gic_disable(5); }, "not init(5)\n"},
      {"priority", [] { return dc_gic_set_priority(5, 1); }, "not init(5)\n"},
      {"config", [] { return dc_gic_config(5, 7); }, "not init(5)\n"},
  };
  for (const auto &c : cases) {
    u32 r = 0;
    std::string out = capture_stdout([&] { r = c.call(); });
    EXPECT_EQ(r, DC_GIC_ERR_NOT_INIT) << c.what;
    EXPECT_NE(out.find(c.msg), std::string::npos) << c.what << ": " << out;
  }
  EXPECT_TRUE(gic->control().empty()) << "nothing reaches the driver before initialisation";
}

TEST_F(Gic, HighestVectorZeroHasNoCount) {
  gic->max_vector(0);
  dc_gic_int_map none[1] = {};
  // Initialisation accepts a highest vector of 0; it is the later query for the count that refuses
  // it.
  ASSERT_EQ(dc_gic_init_ext(none, 0), 0u);
  u32 n = 0;
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_gic_get_int_num(&n), DC_GIC_ERR_RANGE); });
  EXPECT_NE(out.find("g_max_irq_no=0\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Numbers, map and driver requests
// ---------------------------------------------------------------------------
TEST_F(Gic, NumbersResolveThroughTheMapThenTheBound) {
  // Number 200 appears twice. Going from number to vector the first entry wins and gives 7, yet
  // the second entry still serves the way back, where vector 8 gives 200.
  dc_gic_int_map map[] = {{200, 7}, {3, 9}, {200, 8}, {300, 64}};
  ASSERT_EQ(dc_gic_init_ext(map, 4), 0u);
  struct Case {
    i32 number;
    u32 rc;
    u32 vector;  // registered vector on success
  };
  const Case cases[] = {
      {200, 0, 7},                 // first matching entry, above the bound
      {3, 0, 9},                   // a mapped number is not its own vector
      {63, 0, 63},                 // the highest vector
      {64, DC_GIC_ERR_RANGE, 0},   // above the bound
      {-1, DC_GIC_ERR_RANGE, 0},   // negative is far above
      {300, DC_GIC_ERR_RANGE, 0},  // an entry pointing outside the table
  };
  for (const auto &c : cases) {
    u32 r = 0;
    // The call runs inside the capture, so the message of a refused number can be compared, and
    // its result is carried out in r.
    std::string out = capture_stdout([&] { r = dc_gic_connect(c.number, handler, 1); });
    EXPECT_EQ(r, c.rc) << c.number;
    if (c.rc == 0) {
      EXPECT_TRUE(gic->registered(c.vector)) << c.number;
    } else {
      EXPECT_NE(out.find("not support(" + std::to_string(c.number) + ")\n"), std::string::npos) << out;
    }
  }
  // Number 3 was connected above but maps to vector 9, so vector 3 itself must remain untouched.
  EXPECT_FALSE(gic->registered(3));
  u32 irq = 0;
  EXPECT_EQ(dc_gic_get_irq_no(9, &irq), 0u);
  EXPECT_EQ(irq, 3u);
  EXPECT_EQ(dc_gic_get_irq_no(8, &irq), 0u);
  EXPECT_EQ(irq, 200u);
  // Vector 10 has no map entry. The lookup back to a number reports an error and does not fall
  // back to returning 10.
  EXPECT_EQ(dc_gic_get_irq_no(10, &irq), DC_GIC_ERR_PARAM);
  std::string out = capture_stdout([] { EXPECT_EQ(dc_gic_get_irq_no(9, nullptr), DC_GIC_ERR_PARAM); });
  EXPECT_NE(out.find("irq_no is null pointer!\r\n"), std::string::npos);
}

TEST_F(Gic, RegistrationHappensOnceAndDisconnectKeepsIt) {
  start({});
  ASSERT_EQ(dc_gic_connect(5, handler, 1), 0u);
  ASSERT_EQ(dc_gic_set_priority(5, 2), 0u);
  ASSERT_EQ(dc_gic_connect(5, handler, 2), 0u);  // replaces, no request
  EXPECT_EQ(gic->count(ToviGic::kRegister), 1u);
  ASSERT_EQ(dc_gic_disconnect(5), 0u);
  EXPECT_FALSE(gic->enabled(5));
  ASSERT_EQ(dc_gic_connect(5, handler, 3), 0u);
  EXPECT_EQ(gic->count(ToviGic::kRegister), 1u) << "the registration is never undone or repeated";
  std::string out = capture_stdout([] { dc_gic_show(5); });
  EXPECT_NE(out.find("priority    = 2\n"), std::string::npos) << "the level survives disconnect: " << out;
  // The argument shown is that of the third connect, so connecting again replaces the argument
  // although no new registration is made.
  EXPECT_NE(out.find("para        = 0x3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("count       = 0\n"), std::string::npos) << out;

  // A refused registration leaves the vector unregistered.
  gic->fail_next(ToviGic::kRegister, EIO, -5);
  out = capture_stdout([] { EXPECT_EQ(dc_gic_connect(6, handler, 0), DC_GIC_ERR_REGISTER); });
  // The simulated call returns -5, which appears as 0xFFFFFFFB when printed as an unsigned 32-bit
  // number.
  EXPECT_NE(out.find("dc_ioctl3 error(0xFFFFFFFB)\n"), std::string::npos) << out;
  out = capture_stdout([] { EXPECT_EQ(dc_gic_enable(6), DC_GIC_ERR_NOT_INIT); });
  EXPECT_NE(out.find("not register(6)\n"), std::string::npos) << out;
  out = capture_stdout([] { EXPECT_EQ(dc_gic_disconnect(6), DC_GIC_ERR_NOT_INIT); });
  EXPECT_NE(out.find("para error(36700163)\n"), std::string::npos) << out;
}

TEST_F(Gic, LevelsConfigurationAndCountsReachTheDriver) {
  start({});
  ASSERT_EQ(dc_gic_connect(4, handler, 0), 0u);
  // Compared with the count after the next call. Setting level 0, which the vector already has,
  // must leave it unchanged.
  unsigned before = gic->count(ToviGic::kSetLevel);
  EXPECT_EQ(dc_gic_set_priority(4, 0), 0u);
  EXPECT_EQ(gic->count(ToviGic::kSetLevel), before) << "the current level makes no request";
  EXPECT_EQ(dc_gic_set_priority(4, 1), 0u);
  EXPECT_EQ(gic->level(4), 1u);
  // The level is passed through; this driver refuses levels above 2.
  std::string out = capture_stdout([] { EXPECT_EQ(dc_gic_set_priority(4, 7), DC_GIC_ERR_NOT_INIT); });
  // errno 22 is EINVAL on Linux. The caller sees DC_GIC_ERR_NOT_INIT for a refused level just as
  // for a refused configuration below, so only the printed errno tells the causes apart.
  EXPECT_NE(out.find("dc_ioctl3 error(4), errno(22)\n"), std::string::npos) << out;
  EXPECT_EQ(dc_gic_set_priority(10, 2), 0u) << "an unregistered vector may get a level";

  EXPECT_EQ(dc_gic_config(4, 0xABCD1234u), 0u);
  EXPECT_EQ(gic->config(4), 0xABCD1234u);
  gic->fail_next(ToviGic::kConfig, EPERM);
  out = capture_stdout([] { EXPECT_EQ(dc_gic_config(4, 1), DC_GIC_ERR_NOT_INIT); });
  EXPECT_NE(out.find("dc_ioctl3 error(4), errno(1)\n"), std::string::npos) << out;

  // Starting from 99 shows that the call really writes both zeros and does not merely leave the
  // variables alone.
  u32 drv = 99, disp = 99;
  EXPECT_EQ(dc_gic_get_count(4, &drv, &disp), 0u);
  EXPECT_EQ(drv, 0u);
  EXPECT_EQ(disp, 0u);
  struct Case {
    i32 n;
    u32 *a;
    u32 *b;
  };
  // The numbers just outside 0 to 63 on either side, then a null pointer for each of the two
  // outputs in turn.
  const Case bad[] = {{-1, &drv, &disp}, {64, &drv, &disp}, {4, nullptr, &disp}, {4, &drv, nullptr}};
  for (const auto &c : bad) {
    out = capture_stdout([&] { EXPECT_EQ(dc_gic_get_count(c.n, c.a, c.b), DC_GIC_ERR_PARAM) << c.n; });
    EXPECT_NE(out.find("para error(" + std::to_string(c.n) + ")\n"), std::string::npos) << out;
  }
}

TEST_F(Gic, TranslatingAMapStopsAtTheFirstRefusal) {
  gic->translate(1000, 11);
  gic->translate(1001, 12);
  // The second field is both input and output: 1000 is replaced by 11 and 1001 by 12. 4242 has no
  // translation and stops the run, so the last entry keeps 1000 although it could have been
  // translated.
  dc_gic_int_map map[] = {{1, 1000}, {2, 1001}, {3, 4242}, {4, 1000}};
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_gic_get_virtual_int_no(map, 4), DC_GIC_ERR_REGISTER); });
  EXPECT_NE(out.find("dc_ioctl3 error\n"), std::string::npos);
  EXPECT_EQ(map[0].virtual_int_no, 11u);
  EXPECT_EQ(map[1].virtual_int_no, 12u);
  EXPECT_EQ(map[2].virtual_int_no, 4242u);
  EXPECT_EQ(map[3].virtual_int_no, 1000u);
  dc_gic_int_map ok[] = {{1, 1001}};
  EXPECT_EQ(dc_gic_get_virtual_int_no(ok, 1), 0u);
  EXPECT_EQ(ok[0].virtual_int_no, 12u);
  // An empty list is an error here, unlike in dc_gic_init_ext, where a count of 0 is accepted.
  EXPECT_EQ(dc_gic_get_virtual_int_no(ok, 0), DC_GIC_ERR_NOMEM);
  EXPECT_EQ(dc_gic_get_virtual_int_no(nullptr, 1), DC_GIC_ERR_PARAM);
  EXPECT_EQ(gic->calls(sim::Op::Open), gic->calls(sim::Op::Open));
}

TEST_F(Gic, ShowAndTraceOutput) {
  dc_gic_int_map map[] = {{500, 2}};
  ASSERT_EQ(dc_gic_init_ext(map, 1), 0u);
  ASSERT_EQ(dc_gic_connect(2, handler, 0x1F), 0u);
  ASSERT_EQ(dc_gic_connect(7, handler, 1), 0u);
  const std::string vec2 =
      "------vec 2----\npriority    = 0\nfunc\npara        = 0x1F\ncount       = 0\n";
  // Number 500 goes through the map to vector 2, and the plain number 2 reaches the same vector
  // directly, so both calls must print the same block.
  EXPECT_EQ(capture_stdout([] { dc_gic_show(500); }), vec2);
  EXPECT_EQ(capture_stdout([] { dc_gic_show(2); }), vec2);
  EXPECT_EQ(capture_stdout([] { dc_gic_show(3); }), "") << "unregistered, and no timing records";
  // 64 is one past the highest vector and asks for all of them. Just the two registered ones, 2
  // and 7, are printed, in ascending order.
  std::string all = capture_stdout([] { dc_gic_show(64); });
  EXPECT_EQ(all, vec2 + "------vec 7----\npriority    = 0\nfunc\npara        = 0x1\ncount       = 0\n");

  EXPECT_EQ(dc_gic_set_trace_2nd(5), 0u);
  EXPECT_EQ(dc_gic_set_trace_3rd(0xFFFFFFFFu), 0u);
  EXPECT_EQ(dc_gic_set_trace_4th(77), 0u);
  // The words are printed as signed numbers, so 0xFFFFFFFF reads as -1. The first word also reads
  // -1 because nothing has set it yet.
  EXPECT_EQ(capture_stdout([] { dc_gic_trace_show(); }), "1st=-1-2nd=5-3rd=-1-4th=77\r\n");
  EXPECT_EQ(dc_gic_set_trace_1st(3), 0u);
  EXPECT_EQ(capture_stdout([] { dc_gic_trace_show(); }), "1st=3-2nd=5-3rd=-1-4th=77\r\n");
}

// ---------------------------------------------------------------------------
// Dispatch (real-time tasks)
// ---------------------------------------------------------------------------
TEST_F(Gic, InterruptsOfEveryLevelReachTheirHandlers) {
  REQUIRE_REALTIME();
  start({0, 1, 2});
  for (u32 l = 0; l < 3; l++) attach(10 + l, l);
  for (u32 l = 0; l < 3; l++) {
    ASSERT_TRUE(gic->raise(10 + l));
    // The count rises inside the handler and the dispatch enables the vector again only after
    // that, so waiting for both means this interrupt has been dealt with completely.
    ASSERT_TRUE(eventually([&] { return g_calls[10 + l] == 1 && gic->enabled(10 + l); })) << l;
  }
  u32 drv = 0, disp = 0;
  EXPECT_EQ(dc_gic_get_count(12, &drv, &disp), 0u);
  EXPECT_EQ(drv, 1u);
  EXPECT_EQ(disp, 1u);
  // Each task waits only on its own level.
  EXPECT_GE(gic->count(ToviGic::kWaitLow), 2u);
  EXPECT_GE(gic->count(ToviGic::kWaitHigh), 2u);
}

TEST_F(Gic, InitStartsTheThreeTasksWithTheirPriorities) {
  REQUIRE_REALTIME();
  dc_gic_int_map none[1] = {};
  // Unlike dc_gic_init_ext, this call starts the three dispatch tasks itself, so no
  // dc_gic_start_thread_ext follows.
  ASSERT_EQ(dc_gic_init(none, 0), 0u);
  for (int l = 0; l < 3; l++) ASSERT_TRUE(gic->await_waiters(l, 1)) << l;
  // The task registry knows them by name, and the process has one FIFO
  // thread at each of their priorities.
  std::string shown = capture_stdout([] { dc_task_show(nullptr); });
  for (const char *n : {"BspGicLow", "BspGicMid", "BspGicHigh"}) EXPECT_NE(shown.find(n), std::string::npos) << shown;
  std::vector<int> prios;
  DIR *d = opendir("/proc/self/task");
  ASSERT_NE(d, nullptr);
  // Each entry of this directory is named after a thread id of the process. Entries starting with
  // a dot are not threads and are passed over.
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct sched_param sp = {};
    int tid = atoi(e->d_name);
    // Threads under other policies or with a FIFO priority below 97 are left out, so they do not
    // disturb the comparison.
    if (sched_getscheduler(tid) == SCHED_FIFO && sched_getparam(tid, &sp) == 0 && sp.sched_priority >= 97)
      prios.push_back(sp.sched_priority);
  }
  closedir(d);
  // The directory gives the threads in no promised order, so the priorities are sorted before they
  // are compared.
  std::sort(prios.begin(), prios.end());
  EXPECT_EQ(prios, (std::vector<int>{97, 98, 99}));
}

TEST_F(Gic, ADeliveredVectorIsMaskedUntilItsHandlerReturnsAndLatchesOneMore) {
  REQUIRE_REALTIME();
  start({0});
  Gate &g = gate(20);
  attach(20);
  ASSERT_TRUE(gic->raise(20));
  // Waits until the first interrupt has been taken from the queue and its vector masked. Raising
  // earlier could merge with the first one and spoil the count of two.
  ASSERT_TRUE(eventually([&] { return gic->queued(0) == 0 && !gic->enabled(20); }));
  // Raised three times while masked: one pending interrupt.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(gic->raise(20));
  EXPECT_TRUE(gic->pending(20));
  EXPECT_EQ(g_calls[20], 0);
  g.release();
  ASSERT_TRUE(eventually([&] { return g_calls[20] == 2 && gic->enabled(20); }));
  // Waits for the task to go idle and then reads the count again, so a wrong third call would have
  // had time to show.
  ASSERT_TRUE(gic->await_idle(0, 1));
  EXPECT_EQ(g_calls[20], 2);
  EXPECT_EQ(gic->delivered(20), 2u);
}

TEST_F(Gic, ADisabledVectorLatchesUntilEnabled) {
  REQUIRE_REALTIME();
  start({1});
  attach(21, 1);
  ASSERT_EQ(dc_gic_disable(21), 0u);
  ASSERT_TRUE(gic->raise(21));
  // Once the task is idle, a count of 0 means the interrupt was held back, not merely that it had
  // not been handled yet.
  ASSERT_TRUE(gic->await_idle(1, 1));
  EXPECT_EQ(g_calls[21], 0);
  EXPECT_TRUE(gic->pending(21));
  // Enabling alone must deliver the latched interrupt; the test does not raise it again.
  ASSERT_EQ(dc_gic_enable(21), 0u);
  ASSERT_TRUE(eventually([&] { return g_calls[21] == 1; }));
  EXPECT_FALSE(gic->pending(21));
}

TEST_F(Gic, AHighLevelIsNotDelayedBehindARunningLowHandlerAndEachLevelKeepsItsOrder) {
  REQUIRE_REALTIME();
  start({0, 2});
  Gate &low = gate(30);
  attach(30, 0);
  for (u32 v = 31; v <= 33; v++) attach(v, 0);
  for (u32 v = 40; v <= 42; v++) attach(v, 2);
  ASSERT_TRUE(gic->raise(30));
  // Vector 30 must have left the queue before the others are raised, so that the 3 entries counted
  // below are exactly 31, 32 and 33.
  ASSERT_TRUE(eventually([&] { return gic->queued(0) == 0; }));
  for (u32 v = 31; v <= 33; v++) ASSERT_TRUE(gic->raise(v));
  for (u32 v = 40; v <= 42; v++) ASSERT_TRUE(gic->raise(v));
  // The high level completes while the low handler is still held.
  ASSERT_TRUE(eventually([&] { return g_calls[40] + g_calls[41] + g_calls[42] == 3; }));
  EXPECT_EQ(g_calls[30], 0);
  EXPECT_EQ(gic->queued(0), 3u);
  low.release();
  // Vector 33 was raised last, so its call ends the wait. If it had overtaken another one, the
  // comparison of the order below would fail.
  ASSERT_TRUE(eventually([&] { return g_calls[33] == 1; }));
  std::vector<std::string> low_order, high_order;
  // The two levels run on different tasks and may interleave freely, so the events are split and
  // the order is checked within each level.
  for (const auto &e : events()) {
    if (e == "h30" || e == "h31" || e == "h32" || e == "h33") low_order.push_back(e);
    if (e == "h40" || e == "h41" || e == "h42") high_order.push_back(e);
  }
  EXPECT_EQ(low_order, (std::vector<std::string>{"h30", "h31", "h32", "h33"}));
  EXPECT_EQ(high_order, (std::vector<std::string>{"h40", "h41", "h42"}));
}

std::atomic<i32> g_trace_in_handler{0};
// Prints the trace words from inside the handler and records the text as an event, because the
// first word names the vector only while it is being handled.
void trace_handler(u32 arg) {
  ev("h" + std::to_string(arg));
  g_trace_in_handler = static_cast<i32>(arg);
  std::string out = capture_stdout([] { dc_gic_trace_show(); });
  ev(out);
}

TEST_F(Gic, HooksRunAroundTheHandlerAndTraceWordOneNamesIt) {
  REQUIRE_REALTIME();
  start({2});
  ASSERT_EQ(dc_gic_add_hook(pre, post), 0u);
  ASSERT_EQ(dc_gic_gpio_handle_hook(gpio_pre, gpio_post), 0u);
  attach(50, 2, trace_handler);
  ASSERT_TRUE(gic->raise(50));
  ASSERT_TRUE(eventually([&] { return events().size() >= 6; }));
  // The GPIO hooks form the outer pair and the ordinary hooks the inner one, with the handler and
  // its trace text in the middle: six events.
  std::vector<std::string> want = {"gpre50", "pre50", "h50", "1st=50-2nd=-1-3rd=-1-4th=-1\r\n", "post50",
                                   "gpost50"};
  EXPECT_EQ(events(), want);
  EXPECT_EQ(capture_stdout([] { dc_gic_trace_show(); }), "1st=-1-2nd=-1-3rd=-1-4th=-1\r\n");
  // Null hooks are skipped.
  ASSERT_EQ(dc_gic_add_hook(nullptr, nullptr), 0u);
  ASSERT_EQ(dc_gic_gpio_handle_hook(nullptr, post), 0u);
  ASSERT_TRUE(gic->raise(50));
  // The first interrupt left six events. The second adds the handler, its trace text and the one
  // remaining hook, so nine are expected.
  ASSERT_TRUE(eventually([&] { return events().size() >= 9; }));
  EXPECT_EQ(events().back(), "post50");
}

TEST_F(Gic, AnInterruptWithoutHandlerIsReportedAndDisabled) {
  REQUIRE_REALTIME();
  start({0});
  // A null handler is accepted and the vector is registered, so the fault shows up only when an
  // interrupt arrives.
  ASSERT_EQ(dc_gic_connect(25, nullptr, 0), 0u);
  ASSERT_EQ(dc_gic_enable(25), 0u);
  std::string out = capture_stdout([&] {
    ASSERT_TRUE(gic->raise(25));
    ASSERT_TRUE(eventually([&] {
      auto c = gic->control();
      // The disable request for vector 25 marks the end of the wait, which keeps the capture open
      // until the dispatch has dealt with the interrupt.
      return !c.empty() && c.back().req == ToviGic::kDisable && c.back().a == 25;
    }));
  });
  EXPECT_NE(out.find("int[25] error null function\n"), std::string::npos) << out;
  EXPECT_FALSE(gic->enabled(25));
  u32 drv = 0, disp = 0;
  EXPECT_EQ(dc_gic_get_count(25, &drv, &disp), 0u);
  EXPECT_EQ(disp, 1u);
}

TEST_F(Gic, DisconnectWaitsForARunningHandlerAndLeavesTheVectorDisabled) {
  REQUIRE_REALTIME();
  start({0});
  Gate &g = gate(26);
  attach(26);
  ASSERT_TRUE(gic->raise(26));
  // Without this wait the disconnect could run before the handler had begun, and there would be
  // nothing for it to wait for.
  ASSERT_TRUE(eventually([&] { return g_entered[26] == 1; }));
  std::atomic<bool> returned{false};
  std::atomic<int> calls_at_return{-1};
  std::thread t([&] {
    EXPECT_EQ(dc_gic_disconnect(26), 0u);
    // Read straight after the disconnect returns: a 0 here would mean that it came back before the
    // handler had finished.
    calls_at_return = g_calls[26].load();
    returned = true;
  });
  // Gives a disconnect that does not wait the time to return. On a slow machine this can miss an
  // error but cannot report a false one, since the handler stays held until the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load()) << "disconnect returned while the handler still ran";
  g.release();
  t.join();
  EXPECT_EQ(calls_at_return.load(), 1) << "the handler finished before disconnect returned";
  EXPECT_FALSE(gic->enabled(26)) << "a detached vector is not enabled again";
  ASSERT_TRUE(gic->raise(26));
  EXPECT_TRUE(gic->pending(26));
  EXPECT_EQ(g_calls[26], 1);
}

void self_disconnect(u32 v) {
  // Counted before the disconnect, so the count alone does not show that the disconnect is done.
  // The test therefore also waits for the task to go idle.
  g_calls[v & 0xFF]++;
  (void)dc_gic_disconnect(v);
}

TEST_F(Gic, AHandlerMayDisconnectItsOwnVector) {
  REQUIRE_REALTIME();
  start({0});
  // A disconnect normally waits for the running handler to end. Called from that handler it must
  // not, or it would wait for itself and never return.
  attach(27, 0, self_disconnect);
  ASSERT_TRUE(gic->raise(27));
  ASSERT_TRUE(eventually([&] { return g_calls[27] == 1; }));
  ASSERT_TRUE(gic->await_idle(0, 1));
  EXPECT_FALSE(gic->enabled(27));
  u32 drv = 0, disp = 0;
  EXPECT_EQ(dc_gic_get_count(27, &drv, &disp), 0u);
  EXPECT_EQ(disp, 0u) << "disconnect restarts the count";
}

// A disable made while the handler runs sticks: the dispatch does not enable
// the vector again behind the caller's back (a level-triggered line would
// fire again at once).
std::atomic<int> g_disable_rc{-1};
void self_disable(u32 v) {
  // The result is stored before the count rises, so a test that has seen the count reads the
  // result of this call.
  g_disable_rc = static_cast<int>(dc_gic_disable(v));
  g_calls[v & 0xFF]++;
}

TEST_F(Gic, ADisableMadeWhileTheHandlerRunsSticks) {
  REQUIRE_REALTIME();
  start({0});
  struct Case {
    const char *who;
    u32 vector;
    bool by_handler;
  };
  const Case cases[] = {{"the handler itself", 30, true}, {"another thread", 31, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.who);
    Gate *g = c.by_handler ? nullptr : &gate(c.vector);
    attach(c.vector, 0, c.by_handler ? self_disable : handler);
    ASSERT_TRUE(gic->raise(c.vector));
    if (!c.by_handler) {
      ASSERT_TRUE(eventually([&] { return g_entered[c.vector] == 1; }));
      // The handler is held at its gate here, so the disable certainly falls within its run. In
      // the other case the handler makes the call itself.
      EXPECT_EQ(dc_gic_disable(c.vector), 0u);
      g->release();
    }
    ASSERT_TRUE(eventually([&] { return g_calls[c.vector] == 1; }));
    ASSERT_TRUE(gic->await_idle(0, 1));
    if (c.by_handler) {
      EXPECT_EQ(g_disable_rc.load(), 0);
    }
    EXPECT_FALSE(gic->enabled(c.vector)) << "the dispatch enabled a vector disabled during its handler";
    // The line fires again: latched, not delivered, until enabled.
    ASSERT_TRUE(gic->raise(c.vector));
    EXPECT_TRUE(gic->pending(c.vector));
    EXPECT_EQ(g_calls[c.vector], 1);
    // The gate of the second case is still open, so the latched interrupt runs through without
    // being held.
    ASSERT_EQ(dc_gic_enable(c.vector), 0u);
    ASSERT_TRUE(eventually([&] { return g_calls[c.vector] == 2; }));
  }
}

TEST_F(Gic, DisconnectLeavesAVectorConnectedAgainMeanwhileAsItsNewOwnerSetIt) {
  REQUIRE_REALTIME();
  start({0});
  Gate &g = gate(26);
  attach(26);
  ASSERT_TRUE(gic->raise(26));
  ASSERT_TRUE(eventually([&] { return g_entered[26] == 1; }));
  std::thread t([] { EXPECT_EQ(dc_gic_disconnect(26), 0u); });
  // Once the old handler is detached, a new owner connects and enables.
  ASSERT_TRUE(eventually([] {
    // disp starts at 1, so a call that fails or writes nothing is not mistaken for the restarted
    // count. The fall to 0 is the sign that the old handler has been detached.
    u32 drv = 0, disp = 1;
    return dc_gic_get_count(26, &drv, &disp) == 0 && disp == 0;
  }));
  // Argument 100 sends the new handler's calls to slot 100, which has no gate, and so keeps them
  // apart from those of the old handler in slot 26.
  ASSERT_EQ(dc_gic_connect(26, handler, 100), 0u);
  ASSERT_EQ(dc_gic_enable(26), 0u);
  g.release();
  t.join();
  EXPECT_TRUE(gic->enabled(26)) << "the disconnect turned off the new owner's vector";
  ASSERT_TRUE(gic->raise(26));
  ASSERT_TRUE(eventually([] { return g_calls[100] == 1; })) << "the new handler never ran";
}

TEST_F(Gic, ADispatchEndingInsideADisconnectLeavesTheVectorDisabled) {
  REQUIRE_REALTIME();
  start({0});
  // Each round: the handler is released while the disconnect disables the
  // vector, so the dispatch ends in the middle of the disconnect.
  std::atomic<Gate *> release_on_disable{nullptr};
  gic->on_request([&](uint32_t req, uint32_t) {
    if (req != ToviGic::kDisable) return;
    // The exchange takes the gate out of the variable, so each round releases it once and later
    // disable requests find nothing.
    if (Gate *g = release_on_disable.exchange(nullptr)) g->release();
  });
  // Which side finishes first depends on thread timing, so the same race is run 40 times.
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    // A new closed gate for each round. It lives on the stack, so the dispatch has to be idle and
    // the pointer in g_gate cleared before the round ends.
    Gate g;
    g_gate[32] = &g;
    g_entered[32] = 0;
    attach(32);
    ASSERT_TRUE(gic->raise(32));
    ASSERT_TRUE(eventually([] { return g_entered[32] == 1; }));
    // Armed only once the handler is inside its gate, so that the disable request of the coming
    // disconnect is the one that releases it.
    release_on_disable = &g;
    ASSERT_EQ(dc_gic_disconnect(32), 0u);
    ASSERT_TRUE(gic->await_idle(0, 1));
    ASSERT_FALSE(gic->enabled(32)) << "a detached vector was left enabled";
    g_gate[32] = nullptr;
  }
  // The callback refers to a local variable of this test and must be removed before that variable
  // goes away.
  gic->on_request(nullptr);
}

TEST_F(Gic, ConcurrentInitialisationsLetOneWin) {
  // The first caller to reach the driver waits (bounded) for a second one.
  gic->on_request([this](uint32_t req, uint32_t) {
    if (req != ToviGic::kMaxVector) return;
    // With the initialisations properly serialised no second request comes, so this wait runs its
    // full 300 rounds and the first caller then carries on.
    for (int i = 0; i < 300 && gic->count(ToviGic::kMaxVector) < 2; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  dc_gic_int_map none[1] = {};
  std::atomic<u32> rc[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  std::string out = capture_stdout([&] {
    std::thread a([&] { rc[0] = dc_gic_init_ext(none, 0); });
    std::thread b([&] { rc[1] = dc_gic_init_ext(none, 0); });
    a.join();
    b.join();
  });
  gic->on_request(nullptr);
  std::vector<u32> got = {rc[0].load(), rc[1].load()};
  // Either thread may win, so the results are sorted: one success and one refusal are expected, in
  // whichever order they came.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<u32>{0u, DC_GIC_ERR_INITED}));
  EXPECT_NE(out.find("inited\n"), std::string::npos) << out;
  EXPECT_EQ(gic->calls(sim::Op::Open), 1u) << "the node was opened twice";
  EXPECT_EQ(gic->count(ToviGic::kMaxVector), 1u);
}

TEST_F(Gic, EachLevelHasOneDispatchTask) {
  REQUIRE_REALTIME();
  start({1});
  std::string out = capture_stdout([] { EXPECT_EQ(dc_gic_start_thread_ext(1), DC_GIC_ERR_INITED); });
  EXPECT_NE(out.find("inited\n"), std::string::npos) << out;
  // This call is expected to run out of time: finding two waiters would mean that the refused
  // start had left a second task behind.
  EXPECT_FALSE(gic->await_waiters(1, 2, 200)) << "a second task waits on the level";
  // Interrupts of the level still arrive, once each.
  attach(35, 1);
  ASSERT_TRUE(gic->raise(35));
  ASSERT_TRUE(eventually([] { return g_calls[35] == 1; }));
  // The other levels can still be started.
  EXPECT_EQ(dc_gic_start_thread_ext(2), 0u);
  EXPECT_TRUE(gic->await_waiters(2, 1));
}

TEST_F(Gic, GoodInterruptsBehindBadVectorsAreTakenWithoutDelay) {
  REQUIRE_REALTIME();
  // Sleeps last a thousand times longer: a back-off of a few milliseconds
  // after the bad vectors would hold the good interrupt past the bound.
  board.time_scale(0.001);
  start({2});
  attach(45, 2);
  // Vectors 64 to 69 all lie past the highest one. Each comes from a wait that succeeded, so
  // skipping it must not cause the pause meant for failed waits.
  for (int i = 0; i < 6; i++) gic->inject(2, 64 + i);
  ASSERT_TRUE(gic->raise(45));
  EXPECT_TRUE(eventually([] { return g_calls[45] == 1; })) << "the dispatch backed off after successful waits";
  board.time_scale(1.0);
}

TEST_F(Gic, FailedWaitsAreRetriedAndDispatchGoesOn) {
  REQUIRE_REALTIME();
  dc_gic_int_map none[1] = {};
  ASSERT_EQ(dc_gic_init_ext(none, 0), 0u);
  // Set up between the initialisation and the start of the task, which is why start() is not used.
  // The first five waits fail and the sixth holds the task, hence the count of at least 6.
  for (int i = 0; i < 5; i++) gic->fail_next(ToviGic::kWaitMid);
  ASSERT_EQ(dc_gic_start_thread_ext(1), 0u);
  ASSERT_TRUE(gic->await_waiters(1, 1));
  EXPECT_GE(gic->count(ToviGic::kWaitMid), 6u);
  attach(28, 1);
  ASSERT_TRUE(gic->raise(28));
  ASSERT_TRUE(eventually([&] { return g_calls[28] == 1; }));
}

TEST_F(Gic, VectorsOutsideTheTableFromTheDriverAreSkipped) {
  REQUIRE_REALTIME();
  start({2});
  attach(44, 2);
  // One value below the table, the first one past it and the largest 32-bit signed number. Used as
  // an index without a check, any of them would reach outside the table.
  gic->inject(2, -1);
  gic->inject(2, 64);
  gic->inject(2, 0x7FFFFFFF);
  ASSERT_TRUE(gic->raise(44));
  ASSERT_TRUE(eventually([&] { return g_calls[44] == 1; }));
  u32 drv = 0, disp = 0;
  EXPECT_EQ(dc_gic_get_count(44, &drv, &disp), 0u);
  EXPECT_EQ(disp, 1u);
}

TEST_F(Gic, CountMessageAtTheFirstThreshold) {
  REQUIRE_REALTIME();
  start({0});
  attach(29);
  std::string out = capture_stdout([&] {
    // One interrupt more than the threshold, so a message wrongly repeated for the next interrupt
    // would be caught as well.
    for (int i = 1; i <= 1001; i++) {
      // Waits until the vector is enabled again, so that each raise is an interrupt of its own and
      // none merges with the one before.
      ASSERT_TRUE(eventually([&] { return gic->enabled(29); }));
      ASSERT_TRUE(gic->raise(29));
      ASSERT_TRUE(eventually([&] { return g_calls[29] == i; }));
    }
  });
  size_t at = out.find("irq(29) count(1000)\n");
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("irq(29) count(", at + 1), std::string::npos) << "one message per threshold";
}

TEST_F(Gic, DispatchTaskWithoutInitialisationEnds) {
  REQUIRE_REALTIME();
  std::string out = capture_stdout([&] {
    // The start itself succeeds. It is the new task that finds the library uninitialised, reports
    // it and ends without making a wait request.
    EXPECT_EQ(dc_gic_start_thread_ext(0), 0u);
    // Keeps the capture open long enough for the message, which is printed by the other thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_NE(out.find("not init\n"), std::string::npos) << out;
  EXPECT_EQ(gic->count(ToviGic::kWaitLow), 0u);
}

// ---------------------------------------------------------------------------
// Timing with a clock in slot 0
// ---------------------------------------------------------------------------
class GicTiming : public Gic, public ::testing::WithParamInterface<u32> {
 protected:
  void SetUp() override {
    Gic::SetUp();
    // A 64-bit up counter at 0x1000 + 0x200, started by the clock driver.
    uio = sim::add_uio(board, "sysclk", {{"regs", 0x40000000, 0x1000}});
    // Starts counting when bit 0 or the like is not assumed here: the layout gives the counter at
    // 0x200 and its start condition at 0x208, and the clock driver has to meet it before the count
    // is of use.
    counter = std::make_unique<sim::Counter>(uio->window(0), sim::CounterLayout{0x200, false, {{0x208, 1, 1}}});
    auto node = std::make_shared<sim::RequestNode>();
    u32 f = GetParam();
    node->on(DC_SYSCLK_CMD_GET_FREQ, [f](unsigned long) { return static_cast<int>(f); });
    board.add_node(DC_SYSCLK_DEV_PATH, node);
    // Static, because the descriptor holds its address and the clock may still use it after SetUp
    // has returned.
    static u32 phys = 0x40000000;
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_clock_tovi_install), &phys};
    ASSERT_EQ(dc_new_clock(0, &d), 0u);
    // There are 10000 steps of 100 us in a second, so each step adds a ten-thousandth of the
    // frequency plus one: 10001 at 100 MHz, 1921 at 19.2 MHz and 4 at 32768 Hz. The added one
    // keeps the step above zero even for a very low frequency.
    counter->start(GetParam() / 10000 + 1, 100000);  // about real time, in 100 us steps
    // The controller stamps its interrupts from the same counter that the library's clock reads,
    // so the times of both sides can be compared.
    gic->clock([this] { return counter->count(); });
  }
  void TearDown() override {
    // The base class goes first, so the interrupt library is reset before the counter stops and
    // its clock is deleted.
    Gic::TearDown();
    counter->stop();
    dc_delete_clock(0);
  }
  std::shared_ptr<sim::UioDevice> uio;
  std::unique_ptr<sim::Counter> counter;
};

TEST_P(GicTiming, TimedDispatchPrintsAndRecordsForEveryFrequency) {
  REQUIRE_REALTIME();
  dc_gic_int_map none[1] = {};
  ASSERT_EQ(dc_gic_init(none, 0), 0u);
  for (int l = 0; l < 3; l++) ASSERT_TRUE(gic->await_waiters(l, 1));
  attach(60, 1);
  ASSERT_EQ(dc_gic_set_debug(DC_GIC_DEBUG_TIME | DC_GIC_DEBUG_PRINT), 0u);
  std::string out = capture_stdout([&] {
    for (int i = 1; i <= 2; i++) {
      ASSERT_TRUE(eventually([&] { return gic->enabled(60); }));
      ASSERT_TRUE(gic->raise(60));
      // The vector is enabled again after the handler and its timing, so waiting for that keeps
      // the printed line within the capture.
      ASSERT_TRUE(eventually([&] { return g_calls[60] == i && gic->enabled(60); })) << i;
    }
  });
  std::smatch m;
  std::regex line(R"(int\[60\]:2:(\d+):(\d+):(\d+):(\d+):(\d+)\(us\)\n)");
  ASSERT_TRUE(std::regex_search(out, m, line)) << out;
  unsigned long long k = std::stoull(m[1]), s = std::stoull(m[2]), e = std::stoull(m[3]);
  // Equal times are allowed, because at 32768 Hz one tick lasts about 30 us and two moments can
  // easily fall within the same one.
  EXPECT_LE(k, s);
  EXPECT_LE(s, e);
  // The fourth number is the delay from the first time to the second and the fifth the span from
  // the second to the third. They must match the printed times exactly, with no rounding
  // difference.
  EXPECT_EQ(std::stoull(m[4]), s - k);
  EXPECT_EQ(std::stoull(m[5]), e - s);
  // The task did not end: a slow clock still times and re-enables.
  std::string shown = capture_stdout([] { dc_gic_show(60); });
  EXPECT_NE(shown.find("count       = 2\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("handle max time = 0x"), std::string::npos) << shown;
  EXPECT_NE(shown.find("kernel cur time = 0x"), std::string::npos) << shown;
}

// The lowest value matters most: at less than one tick per microsecond, a conversion that divides
// by whole ticks per microsecond would divide by zero.
INSTANTIATE_TEST_SUITE_P(Frequencies, GicTiming, ::testing::Values(100000000u, 19200000u, 32768u));

}  // namespace
