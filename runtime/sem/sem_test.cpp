#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bsp/logwin.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "runtime/sem/sem_core.h"
#include "sim/board.h"
#include "sim/self_case.h"
#include "sim/capture.h"
#include "sim/child.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr u32 kFlashId = 0x2000001;

long elapsed_ms(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
}

// Whether another open file description can take the lock file of share_id
// right now (what another process would see).
bool file_lock_free(const sim::Board &b, u32 share_id) {
  char name[32];
  snprintf(name, sizeof name, "/tmp/flock/%08X", share_id);
  int fd = open(b.host_path(name).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return ok;
}

int flock_fd_of(void *sem) {
  std::string out = sim::capture_stdout([&] { dc_sem_show(sem); });
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(flock_fd: (-?\d+))"))) return -2;
  return std::stoi(m[1]);
}

// --- counting, blocking and timeouts -------------------------------------

TEST(Sem, CountsLikeACountingSemaphore) {
  void *s = dc_sem_create(0, 3, 0);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(dc_sem_try_down(s, 0), 0u) << i;
  EXPECT_EQ(dc_sem_try_down(s, 0), DC_SEM_ERR_WAIT);
  // Any thread may release a plain semaphore.
  std::thread([&] { EXPECT_EQ(dc_sem_up(s), 0u); }).join();
  EXPECT_EQ(dc_sem_try_down(s, 0), 0u);
}

TEST(Sem, CountZeroBlocksDownUntilAnotherThreadReleases) {
  void *s = dc_sem_create(0, 0, 0);
  ASSERT_NE(s, nullptr);
  std::atomic<bool> taken{false};
  std::thread t([&] {
    EXPECT_EQ(dc_sem_down(s), 0u);
    taken = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(taken.load());
  EXPECT_EQ(dc_sem_up(s), 0u);
  t.join();
  EXPECT_TRUE(taken.load());
}

TEST(Sem, TimedTryReturnsAfterTheTimeout) {
  void *s = dc_sem_create(0, 0, 0);
  ASSERT_NE(s, nullptr);
  auto t0 = Clock::now();
  EXPECT_EQ(dc_sem_try_down(s, 200), DC_SEM_ERR_WAIT);
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 195);
  EXPECT_LT(ms, 5000);  // generous: slow or emulated machines
}

TEST(Sem, TimedTrySucceedsWhenReleasedInTime) {
  void *s = dc_sem_create(0, 0, 0);
  ASSERT_NE(s, nullptr);
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(50));
    dc_sem_up(s);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(dc_sem_try_down(s, 20000), 0u);
  EXPECT_LT(elapsed_ms(t0), 10000);
  t.join();
}

TEST(Sem, TimeoutFollowsTheBoardClock) {
  // The simulated board runs time 1000 times faster: a 20-second timeout
  // passes in a fraction of a second, in the order the board clock gives.
  sim::Board b;
  b.time_scale(1000);
  void *s = dc_sem_create(0, 0, 0);
  ASSERT_NE(s, nullptr);
  auto t0 = Clock::now();
  EXPECT_EQ(dc_sem_try_down(s, 20000), DC_SEM_ERR_WAIT);
  EXPECT_LT(elapsed_ms(t0), 10000);
}

void on_usr1(int) {}

TEST(Sem, SignalsDoNotBreakWaits) {
  struct sigaction sa = {};
  sa.sa_handler = on_usr1;  // no SA_RESTART: semaphore waits return EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  void *s = dc_sem_create(0, 0, 0);
  ASSERT_NE(s, nullptr);
  std::atomic<int> phase{0};
  u32 rc_down = 1, rc_timed = 1;
  std::thread t([&] {
    phase = 1;
    rc_down = dc_sem_down(s);
    phase = 2;
    rc_timed = dc_sem_try_down(s, 5000);
    phase = 3;
  });
  for (int round = 1; round <= 2; round++) {
    while (phase.load() != round) std::this_thread::yield();
    for (int i = 0; i < 5; i++) {
      std::this_thread::sleep_for(milliseconds(10));
      pthread_kill(t.native_handle(), SIGUSR1);
    }
    EXPECT_EQ(phase.load(), round);  // still waiting despite the signals
    dc_sem_up(s);
  }
  t.join();
  EXPECT_EQ(rc_down, 0u);
  EXPECT_EQ(rc_timed, 0u);
}

// --- recursion -------------------------------------------------------------

TEST(Sem, RecursiveNeedsAsManyReleasesAsTakes) {
  void *s = dc_sem_create(DC_SEM_RECURSIVE, 0, 0);  // count is forced to 1
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 3; i++) ASSERT_EQ(dc_sem_down(s), 0u);
  auto other_try = [&] {
    u32 rc = 0;
    std::thread([&] { rc = dc_sem_try_down(s, 0); }).join();
    return rc;
  };
  EXPECT_EQ(dc_sem_up(s), 0u);
  EXPECT_EQ(dc_sem_up(s), 0u);
  EXPECT_EQ(other_try(), DC_SEM_ERR_WAIT);
  EXPECT_EQ(dc_sem_up(s), 0u);
  u32 rc = 1;
  std::thread([&] {
    rc = dc_sem_try_down(s, 0);
    dc_sem_up(s);
  }).join();
  EXPECT_EQ(rc, 0u);
}

TEST(Sem, RecursiveReleaseByNonOwnerIsRefused) {
  void *s = dc_sem_create(DC_SEM_RECURSIVE, 1, 0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(dc_sem_down(s), 0u);
  u32 rc = 0;
  std::thread([&] { rc = dc_sem_up(s); }).join();
  EXPECT_EQ(rc, DC_SEM_ERR_NOT_OWNER);
  EXPECT_EQ(dc_sem_up(s), 0u);
  // Released for real now: not owned by anyone.
  std::thread([&] { rc = dc_sem_up(s); }).join();
  EXPECT_EQ(rc, DC_SEM_ERR_NOT_OWNER);
}

// --- arguments, deletion, show ---------------------------------------------

TEST(Sem, BadHandlesAreRefused) {
  alignas(64) unsigned char junk[256] = {};
  for (void *h : {static_cast<void *>(nullptr), static_cast<void *>(junk)}) {
    EXPECT_EQ(dc_sem_down(h), DC_SEM_ERR_PARAM);
    EXPECT_EQ(dc_sem_try_down(h, 0), DC_SEM_ERR_PARAM);
    EXPECT_EQ(dc_sem_try_down(h, 10), DC_SEM_ERR_PARAM);
    EXPECT_EQ(dc_sem_up(h), DC_SEM_ERR_PARAM);
    EXPECT_EQ(dc_sem_delete(h), DC_SEM_ERR_PARAM);
  }
  EXPECT_EQ(dc_sem_show(junk), DC_SEM_ERR_PARAM);
}

TEST(Sem, ShowListsActiveThenDeletedRecords) {
  sim::Board b;
  void *a = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  void *p = dc_sem_create(DC_SEM_RECURSIVE | 0x10, 7, 0x42);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(dc_sem_down(p), 0u);
  ASSERT_EQ(dc_sem_down(p), 0u);
  int fd = flock_fd_of(a);
  EXPECT_GE(fd, 0);
  auto rec = [](u32 flag, u32 id, int fd, u32 owner, u32 rec) {
    char buf[256];
    snprintf(buf, sizeof buf,
             "********id\n      flag: 0x%x\n  share_id: 0x%x\n  flock_fd: %d\n      ower: %u\n recursive: %u\n", flag,
             id, fd, owner, rec);
    return std::string(buf);
  };
  std::string one = sim::capture_stdout([&] { EXPECT_EQ(dc_sem_show(p), 0u); });
  EXPECT_EQ(one, rec(0x12, 0x42, -1, dc_gettid(), 1));

  ASSERT_EQ(dc_sem_delete(a), 0u);
  std::string all = sim::capture_stdout([&] { EXPECT_EQ(dc_sem_show(nullptr), 0u); });
  EXPECT_EQ(all, "Active sem:\n" + rec(0x12, 0x42, -1, dc_gettid(), 1) + "Deleted sem:\n" +
                     rec(0x1, kFlashId, -1, 0, 0));
  // A deleted handle is only ever refused.
  EXPECT_EQ(dc_sem_show(a), DC_SEM_ERR_PARAM);
  EXPECT_EQ(dc_sem_down(a), DC_SEM_ERR_PARAM);
  EXPECT_EQ(dc_sem_try_down(a, 0), DC_SEM_ERR_PARAM);
  EXPECT_EQ(dc_sem_up(a), DC_SEM_ERR_PARAM);
  EXPECT_EQ(dc_sem_delete(a), DC_SEM_ERR_PARAM);
}

TEST(Sem, GuardHoldsForItsScope) {
  void *s = dc_sem_create(0, 1, 0);
  ASSERT_NE(s, nullptr);
  {
    bsp::SemGuard g(s);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(dc_sem_try_down(s, 0), DC_SEM_ERR_WAIT);
  }
  EXPECT_EQ(dc_sem_try_down(s, 0), 0u);
  bsp::SemGuard busy(s, 10);
  EXPECT_FALSE(busy.ok());
  EXPECT_EQ(busy.result(), DC_SEM_ERR_WAIT);
  bsp::SemGuard none(nullptr);
  EXPECT_EQ(none.result(), DC_SEM_ERR_PARAM);
}

// --- shared semaphores: the lock file ---------------------------------------

TEST(SemShared, CreatesLockFileNamedByShareId) {
  sim::Board b;
  ASSERT_FALSE(b.exists("/tmp/flock"));
  void *s = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(b.exists("/tmp/flock/02000001"));
  struct stat st;
  ASSERT_EQ(lstat(b.host_path("/tmp/flock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0007, 0u);  // not open to others
  int fd = flock_fd_of(s);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // not inherited by spawned programs
}

TEST(SemShared, HolderExcludesOtherOpenFilesAndReleaseFreesIt) {
  sim::Board b;
  void *s = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(file_lock_free(b, kFlashId));
  ASSERT_EQ(dc_sem_down(s), 0u);
  EXPECT_FALSE(file_lock_free(b, kFlashId));
  ASSERT_EQ(dc_sem_up(s), 0u);
  EXPECT_TRUE(file_lock_free(b, kFlashId));
}

TEST(SemShared, TimedTryPollsABusyFileLockUntilTheDeadline) {
  sim::Board b;
  void *s = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  ASSERT_NE(s, nullptr);
  // Someone else (another open file description) holds the lock.
  int other = open(b.host_path("/tmp/flock/02000001").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(dc_sem_try_down(s, 0), DC_SEM_ERR_WAIT);
  EXPECT_EQ(dc_sem_try_down(s, 150), DC_SEM_ERR_WAIT);
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 145);
  EXPECT_LT(ms, 5000);
  // The failed takes gave the semaphore back.
  std::thread rel([&] {
    std::this_thread::sleep_for(milliseconds(50));
    flock(other, LOCK_UN);
  });
  EXPECT_EQ(dc_sem_try_down(s, 20000), 0u);
  rel.join();
  EXPECT_EQ(dc_sem_up(s), 0u);
  close(other);
}

TEST(SemShared, SameShareIdInOneProcessExcludes) {
  sim::Board b;
  void *a = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  void *c = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(flock_fd_of(a), flock_fd_of(c));  // one descriptor per id
  ASSERT_EQ(dc_sem_down(a), 0u);
  u32 rc_try = 0, rc_timed = 0, rc_block = 1;
  std::thread([&] {
    rc_try = dc_sem_try_down(c, 0);
    rc_timed = dc_sem_try_down(c, 100);
  }).join();
  EXPECT_EQ(rc_try, DC_SEM_ERR_WAIT);
  EXPECT_EQ(rc_timed, DC_SEM_ERR_WAIT);
  std::atomic<bool> got{false};
  std::thread t([&] {
    rc_block = dc_sem_down(c);
    got = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(got.load());
  ASSERT_EQ(dc_sem_up(a), 0u);
  t.join();
  EXPECT_EQ(rc_block, 0u);
  EXPECT_FALSE(file_lock_free(b, kFlashId));
  // Deleting the other semaphore of the id keeps c's lock and descriptor.
  ASSERT_EQ(dc_sem_delete(a), 0u);
  EXPECT_FALSE(file_lock_free(b, kFlashId));
  ASSERT_EQ(dc_sem_up(c), 0u);
  EXPECT_TRUE(file_lock_free(b, kFlashId));
  ASSERT_EQ(dc_sem_down(c), 0u);
  EXPECT_FALSE(file_lock_free(b, kFlashId));
}

TEST(SemShared, RacingReleasesOpenTheIdOnlyOnce) {
  // Two threads releasing one held semaphore at once (a plain semaphore may
  // be released by any thread) raise its count twice, but must give its
  // id's in-process gate back only once, or the id would no longer exclude.
  sim::Board b;
  void *a = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  void *c = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(dc_sem_down(a), 0u);
    std::atomic<int> ready{0};
    auto release = [&] {
      ready++;
      while (ready.load() < 2) {
      }
      dc_sem_up(a);
    };
    std::thread t1(release), t2(release);
    t1.join();
    t2.join();
  }
  ASSERT_EQ(dc_sem_down(a), 0u);
  EXPECT_EQ(dc_sem_try_down(c, 0), DC_SEM_ERR_WAIT);
}

TEST(SemShared, DeletingAHeldSemaphoreDropsItsLock) {
  sim::Board b;
  void *a = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  void *c = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(dc_sem_down(a), 0u);
  ASSERT_EQ(dc_sem_delete(a), 0u);
  EXPECT_TRUE(file_lock_free(b, kFlashId));
  EXPECT_EQ(dc_sem_try_down(c, 0), 0u);
}

TEST(SemShared, LastUserClosesTheDescriptorAndANewOneReopens) {
  sim::Board b;
  void *a = dc_sem_create(DC_SEM_SHARED, 1, 0x100001);
  ASSERT_NE(a, nullptr);
  int fd = flock_fd_of(a);
  ASSERT_EQ(dc_sem_delete(a), 0u);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
  void *c = dc_sem_create(DC_SEM_SHARED, 1, 0x100001);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(dc_sem_down(c), 0u);
  EXPECT_FALSE(file_lock_free(b, 0x100001));
}

TEST(SemShared, UnsafeLockDirectoryIsRefused) {
  struct Case {
    const char *what;
    void (*make)(sim::Board &);
  } cases[] = {
      {"symbolic link", [](sim::Board &b) {
         b.dir("/tmp/elsewhere");
         b.symlink(b.host_path("/tmp/elsewhere"), "/tmp/flock");
       }},
      {"regular file", [](sim::Board &b) { b.file("/tmp/flock", "x"); }},
  };
  for (const auto &c : cases) {
    sim::Board b;
    c.make(b);
    EXPECT_EQ(dc_sem_create(DC_SEM_SHARED, 1, kFlashId), nullptr) << c.what;
    EXPECT_FALSE(b.exists("/tmp/elsewhere/02000001")) << c.what;
    void *plain = dc_sem_create(0, 1, kFlashId);  // private ones need no file
    EXPECT_NE(plain, nullptr) << c.what;
  }
}

TEST(SemShared, LockFileThatIsALinkIsRefused) {
  sim::Board b;
  b.dir("/tmp/flock", 0770);
  b.file("/tmp/target", "");
  b.symlink(b.host_path("/tmp/target"), "/tmp/flock/02000001");
  EXPECT_EQ(dc_sem_create(DC_SEM_SHARED, 1, kFlashId), nullptr);
}

TEST(SemShared, FailureIsLoggedWhileLogWindowsUseSharedSemaphores) {
  // The public log window holds a shared semaphore, so logging a failure
  // takes a shared semaphore: reporting a refused lock file must not do so
  // while the lock-file table is held. A deadlock ends the test by SIGALRM.
  sim::Board b;
  constexpr uint64_t kLogMem = 0x80000000ull;
  // One UIO memory window for the public log.
  b.file("/sys/class/uio/uio0/name", "logmem\n");
  b.file("/sys/class/uio/uio0/version", "1.0\n");
  b.file("/sys/class/uio/uio0/maps/map0/name", "logmem\n");
  b.file("/sys/class/uio/uio0/maps/map0/addr", "0x80000000\n");
  b.file("/sys/class/uio/uio0/maps/map0/size", "0x10000\n");
  b.file("/sys/class/uio/uio0/maps/map0/offset", "0x0\n");
  b.add_mem("/dev/uio0", 0x10000);
  u32 rc = 1;
  sim::capture_stdout([&] { rc = dc_log_init(kLogMem + 0x100, 4096); });
  ASSERT_EQ(rc, 0u);
  b.file("/tmp/target", "");
  b.symlink(b.host_path("/tmp/target"), "/tmp/flock/02000001");
  alarm(20);
  void *s = reinterpret_cast<void *>(1);
  std::string out = sim::capture_stdout([&] { s = dc_sem_create(DC_SEM_SHARED, 1, kFlashId); });
  alarm(0);
  EXPECT_EQ(s, nullptr);
  EXPECT_NE(out.find("sem: open"), std::string::npos) << out;
  // The table is usable afterwards.
  EXPECT_NE(dc_sem_create(DC_SEM_SHARED, 1, 0x1E10000), nullptr);
}

// --- shared semaphores across processes ---------------------------------------

// Runs this test program again as a child that attaches to the board root
// and creates its own semaphore with the id, then tries it.
int run_child(const sim::Board &b, u32 share_id, u32 timeout_ms) {
  return sim::run_self_case("SemChildHelper.DISABLED_TryTheSharedSemaphore",
                            {"BSP_SEM_CHILD_ROOT=" + b.root(), "BSP_SEM_CHILD_ID=" + std::to_string(share_id),
                             "BSP_SEM_CHILD_TIMEOUT=" + std::to_string(timeout_ms)});
}

// Child exit codes: 10 taken, 11 refused as busy after waiting its timeout
// (measured in the child, so that the start of an emulated process does not
// count), 12 anything else.
// Run only by the cross-process tests (disabled in ordinary runs).
TEST(SemChildHelper, DISABLED_TryTheSharedSemaphore) {
  const char *root = getenv("BSP_SEM_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "helper of the cross-process tests, run by them only";
  sim::Board b{std::string(root)};
  u32 id = static_cast<u32>(std::strtoul(getenv("BSP_SEM_CHILD_ID"), nullptr, 10));
  u32 timeout = static_cast<u32>(std::strtoul(getenv("BSP_SEM_CHILD_TIMEOUT"), nullptr, 10));
  void *s = dc_sem_create(DC_SEM_SHARED, 1, id);
  if (s == nullptr) _exit(12);
  auto t0 = Clock::now();
  u32 rc = dc_sem_try_down(s, timeout);
  long ms = elapsed_ms(t0);
  const long want = static_cast<long>(timeout);
  if (rc == DC_SEM_ERR_WAIT && (ms + 5 < want || ms > want + 5000)) _exit(12);
  _exit(rc == 0 ? 10 : rc == DC_SEM_ERR_WAIT ? 11 : 12);
}

TEST(SemShared, ExcludesAnotherProcess) {
  sim::Board b;
  void *s = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(dc_sem_down(s), 0u);
  int first = run_child(b, kFlashId, 0);
  if (first == 127 || first < 0) GTEST_SKIP() << "this test program cannot start a copy of itself here";
  EXPECT_EQ(first, 11);
  EXPECT_EQ(run_child(b, kFlashId, 200), 11);  // waits its timeout, no longer
  EXPECT_EQ(run_child(b, 0x1E10000, 0), 10);  // another id is independent
  // Released while the child waits: it gets the lock within its timeout.
  std::thread rel([&] {
    std::this_thread::sleep_for(milliseconds(100));
    dc_sem_up(s);
  });
  EXPECT_EQ(run_child(b, kFlashId, 5000), 10);
  rel.join();
  EXPECT_EQ(run_child(b, kFlashId, 0), 10);
}

// A child made by fork() without exec inherits the semaphore, and with it
// the lock descriptor; it must still be kept out while the parent holds the
// lock, and get it once the parent lets go.
TEST(SemShared, ForkedChildDoesNotShareTheParentsLock) {
  sim::Board b;
  void *s = dc_sem_create(DC_SEM_SHARED, 1, kFlashId);
  ASSERT_NE(s, nullptr);
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    if (read(to_child[0], &c, 1) != 1) _exit(20);  // the parent holds the lock now
    u32 busy = dc_sem_try_down(s, 0);
    if (write(to_parent[1], "x", 1) != 1) _exit(21);
    if (read(to_child[0], &c, 1) != 1) _exit(22);  // the parent has let go
    u32 free_rc = dc_sem_try_down(s, 5000);
    _exit(busy == DC_SEM_ERR_WAIT && free_rc == 0 ? 0 : 23);
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(dc_sem_down(s), 0u);
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  char c;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(dc_sem_up(s), 0u);
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  // The parent's own lock still works after the child went.
  EXPECT_EQ(dc_sem_try_down(s, 0), 0u);
  EXPECT_EQ(dc_sem_up(s), 0u);
}

// ---------------------------------------------------------------------------
// A delete racing with takes costs only the deleted semaphore. Run in a child
// bounded in time: the fault wedges the share id for good.
// ---------------------------------------------------------------------------
TEST(SemStress, DeleteRacingTakesLeavesTheShareIdUsable) {
  sim::Board b;
  constexpr u32 kId = 0x5151;
  sim::ChildResult res = sim::run_bounded(
      [&] {
        for (int round = 0; round < 300; round++) {
          void *s = dc_sem_create(DC_SEM_SHARED, 1, kId);
          if (s == nullptr) return false;
          std::atomic<int> started{0};
          auto taker = [&] {
            started++;
            // Ends at the first refusal: the semaphore is gone.
            while (dc_sem_down(s) == 0 && dc_sem_up(s) == 0) {
            }
          };
          std::thread t1(taker), t2(taker);
          while (started.load() < 2) std::this_thread::yield();
          for (int spin = 0; spin < (round % 16) * 50; spin++) std::atomic_signal_fence(std::memory_order_seq_cst);
          if (dc_sem_delete(s) != 0) return false;
          t1.join();
          t2.join();
          // A later semaphore of the same id is free at once, in this
          // process (the gate) and for other processes (the file lock).
          void *next = dc_sem_create(DC_SEM_SHARED, 1, kId);
          if (next == nullptr) return false;
          if (dc_sem_try_down(next, 2000) != 0) {
            fprintf(stderr, "round %d: share id wedged\n", round);
            return false;
          }
          if (dc_sem_up(next) != 0 || dc_sem_delete(next) != 0 || !file_lock_free(b, kId)) return false;
        }
        return true;
      },
      120000);
  EXPECT_FALSE(res.timed_out) << "a take racing a delete left a thread or the share id blocked";
  EXPECT_TRUE(res.exited_ok()) << "status " << res.status;
}

TEST(SemStress, DeleteWakesATakeBlockedOnIt) {
  sim::Board b;
  sim::ChildResult res = sim::run_bounded(
      [] {
        void *s = dc_sem_create(DC_SEM_SHARED, 0, 0x5152);
        if (s == nullptr) return false;
        std::atomic<u32> rc{0xFFFFFFFFu};
        std::thread waiter([&] { rc = dc_sem_down(s); });
        std::this_thread::sleep_for(milliseconds(20));
        if (dc_sem_delete(s) != 0) return false;
        waiter.join();
        return rc.load() == DC_SEM_ERR_PARAM;
      },
      30000);
  EXPECT_TRUE(res.exited_ok()) << (res.timed_out ? "the take stayed blocked on a deleted semaphore" : "take succeeded");
}

// The listing reads each record's recursion count and owner while other
// threads change them (ThreadSanitizer checks the accesses).
TEST(SemStress, ListingWhileRecursiveTakesRun) {
  sim::Board b;
  void *s = dc_sem_create(DC_SEM_RECURSIVE, 1, 0);
  ASSERT_NE(s, nullptr);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop.load()) {
      for (int i = 0; i < 3; i++) dc_sem_down(s);
      for (int i = 0; i < 3; i++) dc_sem_up(s);
    }
  });
  std::string out = sim::capture_stdout([&] {
    for (int i = 0; i < 200; i++) EXPECT_EQ(dc_sem_show(nullptr), 0u);
  });
  stop = true;
  t.join();
  EXPECT_NE(out.find(" recursive: "), std::string::npos);
  EXPECT_EQ(dc_sem_delete(s), 0u);
}

}  // namespace
