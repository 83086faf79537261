// A thread cancelled at any moment inside the library (as dc_task_delete
// cancels a task) leaves no library lock held: afterwards the same calls, the
// log call and the show functions all still return. Plain threads, so no
// real-time permission is needed; each case runs in a child bounded in time.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bsp/exec.h"
#include "bsp/log.h"
#include "bsp/logwin.h"
#include "bsp/sem.h"
#include "bsp/task.h"
#include "sim/board.h"
#include "sim/child.h"
#include "sim/uio.h"

namespace {

constexpr uint64_t kBase = 0x80000000ull;
constexpr u32 kShareId = 0x6161;

struct Shared {
  void *sem = nullptr;    // shared semaphore of kShareId
  void *other = nullptr;  // a second one of the same id, used by a bystander
};
Shared g;

void op_console_log() { dc_log_msg(BSP_LOG_LEVEL_FAIL, "console line %d\n", 1); }
void op_window_log() { dc_log_msg(BSP_LOG_LEVEL_DETAIL, "window and mirror line %d\n", 2); }
void op_sem() {
  if (dc_sem_down(g.sem) == 0) dc_sem_up(g.sem);
}
void op_sem_show() { dc_sem_show(nullptr); }
void op_task_show() { dc_task_show(nullptr); }
void op_uio_log() { dc_uio_log_msg(BSP_LOG_LEVEL_FAIL, "uio line %d\n", 3); }
void op_system() { dc_system("/bin/true"); }

struct Case {
  const char *name;
  void (*op)();
};

const Case kCases[] = {
    {"log call printing on the console", op_console_log},
    {"log call into the public window and its mirror file", op_window_log},
    {"shared semaphore take and give, with a bystander on the id", op_sem},
    {"semaphore listing", op_sem_show},
    {"task listing", op_task_show},
    {"UIO log call", op_uio_log},
    {"command run and waited for", op_system},
};

// Whether this process has a child that ended and was not waited for (the
// children of every thread are looked at).
bool has_zombie() {
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool zombie = false;
  while (struct dirent *t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + t->d_name + "/children";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    int pid;
    while (!zombie && fscanf(f, "%d", &pid) == 1) {
      char stat_path[64], state = 0;
      snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", pid);
      FILE *s = fopen(stat_path, "r");
      if (s != nullptr) {
        if (fscanf(s, "%*d (%*[^)]) %c", &state) == 1 && state == 'Z') zombie = true;
        fclose(s);
      }
    }
    fclose(f);
  }
  closedir(tasks);
  return zombie;
}

void *victim(void *p) {
  auto *op = reinterpret_cast<void (*)()>(p);
  for (;;) op();
  return nullptr;
}

class CancelInside : public ::testing::TestWithParam<Case> {};

TEST_P(CancelInside, LeavesNoLockHeld) {
  sim::Board b;
  auto mem = sim::add_uio(b, "logmem", {{"logmem", kBase, 0x10000}});
  std::string mirror = b.host_path("/tmp");
  const Case c = GetParam();
  sim::ChildResult res = sim::run_bounded(
      [&] {
        fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        if (dc_log_init(kBase + 0x100, 0x4000) != 0) return false;
        g_saveLogDir = const_cast<char *>(mirror.c_str());  // hosts set it by assignment
        g.sem = dc_sem_create(DC_SEM_SHARED, 1, kShareId);
        g.other = dc_sem_create(DC_SEM_SHARED, 1, kShareId);
        if (g.sem == nullptr || g.other == nullptr) return false;
        std::atomic<bool> stop{false};
        std::thread bystander([&] {
          while (!stop.load()) {
            if (dc_sem_down(g.other) == 0) dc_sem_up(g.other);
          }
        });
        bool ok = true;
        for (int round = 0; round < 60 && ok; round++) {
          pthread_t t;
          if (pthread_create(&t, nullptr, victim, reinterpret_cast<void *>(c.op)) != 0) return false;
          std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));
          pthread_cancel(t);
          pthread_join(t, nullptr);
          c.op();
          dc_log_msg(BSP_LOG_LEVEL_FAIL, "after round %d\n", round);
          ok = dc_sem_try_down(g.sem, 5000) == 0 && dc_sem_up(g.sem) == 0;
          // Interrupt and quit are ignored only while a command runs.
          struct sigaction sa;
          if (ok && sigaction(SIGINT, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL) {
            fprintf(stderr, "round %d: SIGINT left ignored\n", round);
            ok = false;
          }
        }
        stop = true;
        bystander.join();
        // Every child of a cancelled wait is reaped: none stays a zombie.
        for (int i = 0; i < 500 && has_zombie(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ok && !has_zombie();
      },
      60000);
  EXPECT_FALSE(res.timed_out) << c.name << ": a lock stayed held by the cancelled thread";
  EXPECT_TRUE(res.exited_ok()) << c.name << ": status " << res.status;
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelInside, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string n;
                           for (const char *p = i.param.name; *p; ++p)
                             n += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return n;
                         });

}  // namespace
