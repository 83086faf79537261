#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/task.h"
#include "port/port.h"
#include "sim/board.h"
#include "sim/realtime.h"
#include "sim/capture.h"
#include "sim/child.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#define REQUIRE_REALTIME() SIM_REQUIRE_REALTIME("tasks are real-time threads")

// The row dc_task_show prints for one task.
struct Row {
  std::string name;
  unsigned priority = 0, stack = 0, joinable = 0, tid = 0, state = 0, ext_id = 0;
};

bool parse_row(const std::string &line, Row *r) {
  std::smatch m;
  static const std::regex re(R"(^ *(\S+) +(\d+)   0x([0-9a-f]{8})   (\d)   +(\d+)  (\d)  (\d+)\n$)");
  if (!std::regex_match(line, m, re)) return false;
  r->name = m[1];
  r->priority = static_cast<unsigned>(std::stoul(m[2]));
  r->stack = static_cast<unsigned>(std::stoul(m[3], nullptr, 16));
  r->joinable = static_cast<unsigned>(std::stoul(m[4]));
  r->tid = static_cast<unsigned>(std::stoul(m[5]));
  r->state = static_cast<unsigned>(std::stoul(m[6]));
  r->ext_id = static_cast<unsigned>(std::stoul(m[7]));
  return true;
}

Row show(void *h) {
  Row r;
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_task_show(h), 0u); });
  // A task starting meanwhile may log a line of its own (without real-time
  // permission, "Set sched fail"): the row is the line that parses.
  bool found = false;
  for (size_t pos = 0; !found && pos < out.size();) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size() - 1;
    found = parse_row(out.substr(pos, nl + 1 - pos), &r);
    pos = nl + 1;
  }
  EXPECT_TRUE(found) << "[" << out << "]";
  return r;
}

unsigned total_tasks() {
  std::string out = sim::capture_stdout([] { dc_task_show(nullptr); });
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Total task num is (\d+)\n$)"))) return ~0u;
  return static_cast<unsigned>(std::stoul(m[1]));
}

template <class Pred>
bool eventually(Pred p, int ms = 10000) {  // generous: slow or emulated machines
  auto until = Clock::now() + milliseconds(ms);
  while (Clock::now() < until) {
    if (p()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return p();
}

// Task bodies: the argument points at one of these.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<bool> stop{false};
  std::atomic<unsigned> tid{0};
  std::atomic<size_t> stack{0};
};

void body_once(u64 a) {
  auto *p = reinterpret_cast<Probe *>(a);
  p->tid = dc_gettid();
  pthread_attr_t at;
  if (pthread_getattr_np(pthread_self(), &at) == 0) {
    size_t sz = 0;
    pthread_attr_getstacksize(&at, &sz);
    p->stack = sz;
    pthread_attr_destroy(&at);
  }
  p->runs++;
}

void body_until_stopped(u64 a) {
  auto *p = reinterpret_cast<Probe *>(a);
  p->tid = dc_gettid();
  while (!p->stop.load()) {
    p->runs++;
    dc_task_sleep_milisecond(5);
  }
}

// Like body_until_stopped, but takes 100 ms to unwind when cancelled.
void body_slow_to_end(u64 a) {
  auto *p = reinterpret_cast<Probe *>(a);
  struct SlowEnd {
    Probe *p;
    ~SlowEnd() {
      std::this_thread::sleep_for(milliseconds(100));
      p->stop = true;
    }
  } end{p};
  body_until_stopped(a);
}

u64 arg(Probe &p) { return reinterpret_cast<u64>(&p); }

bool thread_exists(unsigned tid) {
  struct stat st;
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// --- creation, names, priorities -----------------------------------------------

TEST(Task, UnnamedTasksAreNumberedFromOne) {
  REQUIRE_REALTIME();
  Probe p;
  void *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(dc_task_create(&a, nullptr, body_once, arg(p), 10, 65536, 1), 0u);
  ASSERT_EQ(dc_task_create(&b, nullptr, body_once, arg(p), 10, 65536, 1), 0u);
  ASSERT_EQ(dc_task_create(&c, "worker", body_once, arg(p), 10, 65536, 1), 0u);
  EXPECT_EQ(show(a).name, "BspTask1");
  EXPECT_EQ(show(b).name, "BspTask2");
  EXPECT_EQ(show(c).name, "worker");
  for (void *h : {a, b, c}) EXPECT_EQ(dc_task_wait(h), 0u);
  EXPECT_EQ(p.runs.load(), 3);
}

TEST(Task, ArgumentsAreChecked) {
  REQUIRE_REALTIME();
  Probe p;
  struct Case {
    u32 priority;
    void (*entry)(u64);
    const char *name;
    u32 rc;
  } cases[] = {
      {0, body_once, "p0", DC_TASK_ERR_PARAM},
      {100, body_once, "p100", DC_TASK_ERR_PARAM},
      {10, nullptr, "noentry", DC_TASK_ERR_PARAM},
      {10, body_once, "0123456789abcdef0123456789abcdef", DC_TASK_ERR_PARAM},  // 32 characters
      {1, body_once, "0123456789abcdef0123456789abcde", 0},                    // 31 characters
      {99, body_once, "p99", 0},
  };
  for (const auto &c : cases) {
    void *h = nullptr;
    EXPECT_EQ(dc_task_create(&h, c.name, c.entry, arg(p), c.priority, 65536, 1), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(show(h).priority, c.priority);
      EXPECT_EQ(dc_task_wait(h), 0u);
    }
  }
  EXPECT_EQ(total_tasks(), 2u);  // refused ones never joined the list
  for (auto fn : {dc_task_delete, dc_task_wait, dc_task_show}) EXPECT_EQ(fn(&p), DC_TASK_ERR_PARAM);
  u32 prio;
  EXPECT_EQ(dc_task_get_priority(nullptr, &prio), DC_TASK_ERR_PARAM);
  EXPECT_EQ(dc_task_set_priority(nullptr, 5), DC_TASK_ERR_PARAM);
}

TEST(Task, PriorityIsSetOnTheRunningThread) {
  REQUIRE_REALTIME();
  Probe p;
  void *h = nullptr;
  ASSERT_EQ(dc_task_create(&h, "prio", body_until_stopped, arg(p), 10, 65536, 1), 0u);
  ASSERT_TRUE(eventually([&] { return p.tid.load() != 0; }));
  struct sched_param sp = {};
  ASSERT_EQ(sched_getparam(static_cast<pid_t>(p.tid.load()), &sp), 0);
  EXPECT_EQ(sp.sched_priority, 10);
  EXPECT_EQ(sched_getscheduler(static_cast<pid_t>(p.tid.load())), SCHED_FIFO);

  u32 prio = 0;
  EXPECT_EQ(dc_task_set_priority(h, 42), 0u);
  EXPECT_EQ(dc_task_get_priority(h, &prio), 0u);
  EXPECT_EQ(prio, 42u);
  ASSERT_EQ(sched_getparam(static_cast<pid_t>(p.tid.load()), &sp), 0);
  EXPECT_EQ(sp.sched_priority, 42);
  EXPECT_EQ(dc_task_set_priority(h, 42), 0u);
  EXPECT_EQ(dc_task_set_priority(h, 0), DC_TASK_ERR_PARAM);
  EXPECT_EQ(dc_task_set_priority(h, 100), DC_TASK_ERR_PARAM);
  EXPECT_EQ(dc_task_get_priority(h, nullptr), DC_TASK_ERR_PARAM);
  Row r = show(h);
  EXPECT_EQ(r.priority, 42u);
  EXPECT_EQ(r.tid, p.tid.load());
  EXPECT_EQ(r.state, DC_TASK_STATE_RUNNING);
  p.stop = true;
  EXPECT_EQ(dc_task_wait(h), 0u);
}

TEST(Task, SmallStacksAreRoundedUpToThePlatformMinimum) {
  REQUIRE_REALTIME();
  const size_t min = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
  struct Case {
    u32 requested;
    size_t shown;
  } cases[] = {{0, min}, {4096, min}, {1u << 20, 1u << 20}};
  for (const auto &c : cases) {
    Probe p;
    void *h = nullptr;
    ASSERT_EQ(dc_task_create(&h, "stack", body_once, arg(p), 5, c.requested, 1), 0u) << c.requested;
    EXPECT_EQ(show(h).stack, c.shown);
    EXPECT_EQ(dc_task_wait(h), 0u);
    EXPECT_GE(p.stack.load(), c.shown);
  }
}

// --- joinable and detached tasks ----------------------------------------------

TEST(Task, EndedJoinableTaskWaitsInStateEightUntilJoined) {
  REQUIRE_REALTIME();
  sim::Board b;
  b.time_scale(0.01);  // "dcTaskBg" passes every 300 s: the handle stays valid
  Probe p;
  void *h = nullptr;
  ASSERT_EQ(dc_task_create(&h, "joinme", body_once, arg(p), 10, 65536, 1), 0u);
  ASSERT_TRUE(eventually([&] { return show(h).state == DC_TASK_STATE_ENDED_JOINABLE; }));
  Row r = show(h);
  EXPECT_EQ(r.joinable, 1u);
  EXPECT_EQ(r.tid, p.tid.load());
  EXPECT_EQ(dc_task_wait(h), 0u);
  EXPECT_EQ(show(h).state, DC_TASK_STATE_RECLAIMABLE);
  // Joined already: a second wait or delete is refused, not a double join.
  EXPECT_EQ(dc_task_wait(h), DC_TASK_ERR_PARAM);
  EXPECT_EQ(dc_task_delete(h), DC_TASK_ERR_PARAM);
}

TEST(Task, DetachedTaskCannotBeWaitedForOrDeleted) {
  REQUIRE_REALTIME();
  Probe p;
  void *h = nullptr;
  ASSERT_EQ(dc_task_create(&h, "free", body_until_stopped, arg(p), 10, 65536, 0), 0u);
  EXPECT_EQ(dc_task_wait(h), DC_TASK_ERR_DETACHED);
  EXPECT_EQ(dc_task_delete(h), DC_TASK_ERR_DETACHED);
  int before = p.runs.load();
  EXPECT_TRUE(eventually([&] { return p.runs.load() > before + 2; }));  // still running
  p.stop = true;
  // The body uses p: let it end before p goes out of scope.
  EXPECT_TRUE(eventually([&] { return !thread_exists(p.tid.load()); }));
}

TEST(Task, DeleteCancelsAndJoinsTheThread) {
  REQUIRE_REALTIME();
  sim::Board b;
  b.time_scale(0.01);  // "dcTaskBg" passes every 300 s: the handle stays valid
  Probe p;
  void *h = nullptr;
  ASSERT_EQ(dc_task_create(&h, "victim", body_slow_to_end, arg(p), 10, 65536, 1), 0u);
  ASSERT_TRUE(eventually([&] { return p.runs.load() > 0; }));
  unsigned tid = p.tid.load();
  ASSERT_TRUE(thread_exists(tid));
  EXPECT_EQ(dc_task_delete(h), 0u);
  EXPECT_TRUE(p.stop.load());  // its unwinding finished before delete returned
  // Joined: the thread is gone (the kernel drops its entry a moment after
  // the join returns, and later still under emulation).
  EXPECT_TRUE(eventually([&] { return !thread_exists(tid); }));
  EXPECT_EQ(show(h).state, DC_TASK_STATE_RECLAIMABLE);
  int runs = p.runs.load();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(p.runs.load(), runs);
}

// Deletes its own task once the creator has published the handle, then
// returns.
struct SelfDelete {
  std::atomic<void *> handle{nullptr};
  std::atomic<u32> rc{1};
  std::atomic<unsigned> tid{0};
};

void body_delete_self(u64 a) {
  auto *p = reinterpret_cast<SelfDelete *>(a);
  p->tid = dc_gettid();
  while (p->handle.load() == nullptr) std::this_thread::yield();
  p->rc = dc_task_delete(p->handle.load());
}

TEST(Task, TaskThatDeletesItselfStaysReclaimable) {
  REQUIRE_REALTIME();
  sim::Board b;
  b.time_scale(0.01);  // "dcTaskBg" passes every 300 s: the record stays
  SelfDelete p;
  void *h = nullptr;
  ASSERT_EQ(dc_task_create(&h, "selfdel", body_delete_self, reinterpret_cast<u64>(&p), 10, 65536, 1), 0u);
  p.handle = h;
  ASSERT_TRUE(eventually([&] { return p.rc.load() != 1; }));
  EXPECT_EQ(p.rc.load(), 0u);
  // Its body returned after the delete: the record must not fall back to
  // "ended, waiting to be joined", which would invite a join of a detached
  // thread.
  ASSERT_TRUE(eventually([&] { return !thread_exists(p.tid.load()); }));
  EXPECT_EQ(show(h).state, DC_TASK_STATE_RECLAIMABLE);
  EXPECT_EQ(dc_task_wait(h), DC_TASK_ERR_PARAM);
}

TEST(Task, BackgroundTaskReclaimsEndedTasks) {
  REQUIRE_REALTIME();
  sim::Board b;
  b.time_scale(100);  // a 3-second pass takes 30 ms
  Probe p, held;
  void *joinable = nullptr;
  ASSERT_EQ(dc_task_create(&joinable, "held", body_once, arg(p), 10, 65536, 1), 0u);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(dc_task_create(nullptr, nullptr, body_until_stopped, arg(held), 10, 65536, 0), 0u);
  std::this_thread::sleep_for(milliseconds(100));  // several passes: nothing to reclaim yet
  EXPECT_EQ(total_tasks(), 4u);
  held.stop = true;
  // The detached ones are freed; the ended joinable one stays until joined.
  EXPECT_TRUE(eventually([&] { return total_tasks() == 1u; }));
  EXPECT_EQ(show(joinable).state, DC_TASK_STATE_ENDED_JOINABLE);
  EXPECT_EQ(dc_task_wait(joinable), 0u);
  EXPECT_TRUE(eventually([&] { return total_tasks() == 0u; }));
}

TEST(Task, FirstUseFromManyThreadsStartsOneFramework) {
  REQUIRE_REALTIME();
  Probe p;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      void *h = nullptr;
      if (dc_task_create(&h, nullptr, body_once, arg(p), 10, 65536, 1) == 0 && dc_task_wait(h) == 0) ok++;
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(total_tasks(), 8u);
  // Exactly one background task besides the test's own threads.
  int bg = 0;
  DIR *d = opendir("/proc/self/task");
  ASSERT_NE(d, nullptr);
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct sched_param sp = {};
    if (sched_getscheduler(atoi(e->d_name)) == SCHED_FIFO && sched_getparam(atoi(e->d_name), &sp) == 0 &&
        sp.sched_priority == 1)
      bg++;
  }
  closedir(d);
  EXPECT_EQ(bg, 1);
}

// --- a registered thread layer ----------------------------------------------

struct FakeLayer {
  struct Call {
    std::string name;
    u32 priority, stack, joinable;
  };
  static inline std::mutex mu;
  static inline std::vector<Call> creates;
  static inline std::vector<pthread_t> threads;
  static inline std::vector<u32> deletes, waits;

  static u32 create(u32 *id, const char *name, dc_task_3rd_entry entry, void *a, u32 prio, u32 stack, u32 join) {
    std::lock_guard<std::mutex> g(mu);
    pthread_t t;
    if (pthread_create(&t, nullptr, entry, a) != 0) return 1;
    if (!join) pthread_detach(t);
    threads.push_back(t);
    creates.push_back({name ? name : "<null>", prio, stack, join});
    *id = static_cast<u32>(threads.size()) + 100;
    return 0;
  }
  static u32 del(u32 id) {
    std::lock_guard<std::mutex> g(mu);
    deletes.push_back(id);
    return 0;
  }
  static u32 wait(u32 id) {
    pthread_t t;
    {
      std::lock_guard<std::mutex> g(mu);
      waits.push_back(id);
      t = threads[id - 101];
    }
    pthread_join(t, nullptr);
    return 7;  // ignored
  }
};

TEST(Task, RegisteredThreadLayerCreatesDeletesAndJoins) {
  EXPECT_EQ(dc_task_3rd_lib_register(nullptr), DC_TASK_ERR_PARAM);
  dc_task_3rd_ops ops = {FakeLayer::create, FakeLayer::del, FakeLayer::wait};
  ASSERT_EQ(dc_task_3rd_lib_register(&ops), 0u);
  Probe pa, pb;
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(dc_task_create(&a, nullptr, body_once, arg(pa), 20, 1000, 1), 0u);
  ASSERT_EQ(dc_task_create(&b, "named", body_until_stopped, arg(pb), 30, 2000, 1), 0u);
  {
    std::lock_guard<std::mutex> g(FakeLayer::mu);
    ASSERT_EQ(FakeLayer::creates.size(), 3u);
    // The background task first, then the tasks, with the caller's name
    // (NULL stays NULL) and stack size unchanged.
    EXPECT_EQ(FakeLayer::creates[0].name, "dcTaskBg");
    EXPECT_EQ(FakeLayer::creates[0].priority, 1u);
    EXPECT_EQ(FakeLayer::creates[0].stack, 4096u);
    EXPECT_EQ(FakeLayer::creates[0].joinable, 0u);
    EXPECT_EQ(FakeLayer::creates[1].name, "<null>");
    EXPECT_EQ(FakeLayer::creates[1].stack, 1000u);
    EXPECT_EQ(FakeLayer::creates[2].name, "named");
  }
  Row ra = show(a);
  EXPECT_EQ(ra.name, "BspTask1");
  EXPECT_EQ(ra.ext_id, 102u);
  EXPECT_EQ(ra.stack, 1000u);
  ASSERT_TRUE(eventually([&] { return pa.runs.load() == 1 && pb.runs.load() > 0; }));
  // The wrapper gave the layer's thread its FIFO priority.
  if (sim::realtime_allowed()) {
    struct sched_param sp = {};
    ASSERT_EQ(sched_getparam(static_cast<pid_t>(pb.tid.load()), &sp), 0);
    EXPECT_EQ(sp.sched_priority, 30);
    EXPECT_EQ(dc_task_set_priority(b, 31), 0u);
    ASSERT_EQ(sched_getparam(static_cast<pid_t>(pb.tid.load()), &sp), 0);
    EXPECT_EQ(sp.sched_priority, 31);
  }
  EXPECT_EQ(dc_task_wait(a), 0u);
  EXPECT_EQ(dc_task_delete(b), 0u);
  pb.stop = true;
  EXPECT_EQ(FakeLayer::waits, std::vector<u32>{102});
  EXPECT_EQ(FakeLayer::deletes, std::vector<u32>{103});
  pthread_join(FakeLayer::threads[2], nullptr);
}

// --- sleeps, timer, symbols --------------------------------------------------

TEST(TaskSleep, IntervalsAreSplitIntoSecondsAndNanoseconds) {
  sim::Board b;
  b.time_scale(20);
  struct Case {
    const char *what;
    u32 (*fn)();
    uint64_t ns;
  } cases[] = {
      {"1500 ms", [] { return dc_task_sleep_milisecond(1500); }, 1500000000ull},
      {"2500000 us", [] { return dc_task_sleep_microsecond(2500000); }, 2500000000ull},
      {"2 s", [] { return dc_task_sleep_second(2); }, 2000000000ull},
      {"999 us", [] { return dc_task_sleep_microsecond(999); }, 999000ull},
  };
  for (const auto &c : cases) {
    uint64_t t0 = bsp::port::monotonic_ns();
    EXPECT_EQ(c.fn(), 0u) << c.what;
    uint64_t dt = bsp::port::monotonic_ns() - t0;
    EXPECT_GE(dt, c.ns * 99 / 100) << c.what;
    EXPECT_LT(dt, 2 * c.ns + 20000000000ull) << c.what;  // 1 s of real time to spare
  }
  EXPECT_EQ(dc_task_sleep_second(-1), DC_TASK_ERR_PARAM);
}

std::atomic<int> g_ticks{0};
void on_tick(int) { g_ticks++; }

TEST(TaskTimer, HandlerFiresAndBlockingReadsAreNotInterrupted) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer defers the delivery of asynchronous signals";
#endif
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_timer_init(0, 0, nullptr), DC_TIMER_ERR_HANDLER); });
  EXPECT_NE(out.find("dc timer handle is NULL!\n"), std::string::npos) << out;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The writer blocks the alarm, so it is delivered to this (reading) thread.
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &old);
  // It writes once several alarms have hit the blocked read (however slow
  // the machine), or after 10 s.
  std::thread writer([&] {
    for (int i = 0; i < 1000 && g_ticks.load() < 5; i++) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(write(fds[1], "x", 1), 1);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_EQ(dc_timer_init(0, 10000, on_tick), 0u);  // every 10 ms
  char c = 0;
  ssize_t n = read(fds[0], &c, 1);
  int err = errno;
  writer.join();
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(n, 1) << strerror(err);
  EXPECT_EQ(c, 'x');
  EXPECT_GE(g_ticks.load(), 5);
  close(fds[0]);
  close(fds[1]);
}

TEST(TaskSymbol, FindsSymbolsOfLoadedLibraries) {
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(dc_symbol_lookup("sched_get_priority_max", &a, &b), 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, dlsym(RTLD_DEFAULT, "sched_get_priority_max"));
  void *only = nullptr;
  EXPECT_EQ(dc_symbol_lookup("sched_get_priority_min", &only, nullptr), 0u);
  EXPECT_EQ(only, dlsym(RTLD_DEFAULT, "sched_get_priority_min"));

  a = b = nullptr;
  EXPECT_EQ(dc_symbol_lookup("bsp_no_such_symbol_anywhere", &a, &b), DC_TASK_ERR_PARAM);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(dc_symbol_lookup(nullptr, &a, &b), DC_TASK_ERR_PARAM);
}

// ---------------------------------------------------------------------------
// Deleting tasks at any moment. Each runs in a child bounded in time: the
// faults they guard against hang the process.
// ---------------------------------------------------------------------------

// Sends the child's standard output to /dev/null (the tasks log at level 1).
void quiet_stdout() {
  fflush(stdout);
  int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
}

void body_log_forever(u64 a) {
  auto *p = reinterpret_cast<Probe *>(a);
  for (;;) {
    dc_log_msg(BSP_LOG_LEVEL_FAIL, "logging task line %d\n", p->runs.fetch_add(1));
  }
}

TEST(TaskStress, DeletingALoggingTaskLeavesLoggingWorking) {
  REQUIRE_REALTIME();
  sim::Board b;
  sim::ChildResult res = sim::run_bounded(
      [] {
        quiet_stdout();
        for (int round = 0; round < 40; round++) {
          Probe p;
          void *h = nullptr;
          if (dc_task_create(&h, "logger", body_log_forever, arg(p), 10, 65536, 1) != 0) return false;
          while (p.runs.load() == 0) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::microseconds(250 * (round % 8)));
          if (dc_task_delete(h) != 0) return false;
          // The stream lock, the windows and the show functions are free.
          dc_log_msg(BSP_LOG_LEVEL_FAIL, "main thread line %d\n", round);
          if (dc_task_show(nullptr) != 0) return false;
        }
        return true;
      },
      60000);
  EXPECT_FALSE(res.timed_out) << "logging froze after a task was deleted while it logged";
  EXPECT_TRUE(res.exited_ok()) << "status " << res.status;
}

// A task that deletes itself and goes on running past several passes of
// "dcTaskBg": its record must stay in the list until its body returns.
struct SelfDeleteThenRun {
  std::atomic<void *> handle{nullptr};
  std::atomic<bool> deleted{false};
  std::atomic<bool> finish{false};
};

void body_delete_self_then_run(u64 a) {
  auto *p = reinterpret_cast<SelfDeleteThenRun *>(a);
  while (p->handle.load() == nullptr) sched_yield();
  if (dc_task_delete(p->handle.load()) != 0) return;
  // Goes on without being cancelled, and returns normally later.
  int old;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  p->deleted = true;
  while (!p->finish.load()) std::this_thread::sleep_for(milliseconds(1));
}

TEST(TaskStress, SelfDeletedTaskKeepsItsRecordUntilItEnds) {
  REQUIRE_REALTIME();
  sim::Board b;
  b.time_scale(100);  // a 3-second pass of "dcTaskBg" takes 30 ms
  SelfDeleteThenRun p;
  void *h = nullptr;
  ASSERT_EQ(dc_task_create(&h, "selfrun", body_delete_self_then_run, reinterpret_cast<u64>(&p), 10, 65536, 1), 0u);
  p.handle = h;
  ASSERT_TRUE(eventually([&] { return p.deleted.load(); }));
  std::this_thread::sleep_for(milliseconds(200));  // several passes
  EXPECT_EQ(total_tasks(), 1u) << "the running task's record was reclaimed";
  EXPECT_EQ(dc_task_delete(h), DC_TASK_ERR_PARAM);  // deleted already
  EXPECT_EQ(dc_task_wait(h), DC_TASK_ERR_PARAM);
  p.finish = true;
  // Reclaimed once it has ended (AddressSanitizer sees any later touch).
  EXPECT_TRUE(eventually([&] { return total_tasks() == 0u; }));
}

}  // namespace
