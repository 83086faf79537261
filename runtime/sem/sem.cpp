// Semaphores: a POSIX counting semaphore per record, optionally recursive,
// optionally shared between processes through an exclusive flock on
// "/tmp/flock/%08X" (the share id).
//
// A flock belongs to an open file description, so two descriptors of the same
// file in one process exclude each other, while two holders of one
// descriptor do not. The library therefore opens each share id's lock file
// once per process (a reference-counted table shared by every semaphore with
// that id) and puts an in-process gate in front of the flock: a holder of any
// semaphore with a given id excludes every other holder of that id, in this
// process (the gate) and in every other (the flock).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "runtime/sem/sem_core.h"
#include "runtime/task/cancel.h"

namespace bsp::sem {

namespace {

constexpr u32 kModule = 0x100000u;      // runtime core, for dc_malloc bookkeeping
constexpr u32 kLogFail = 0x00100001u;   // runtime core, failure level
constexpr uint64_t kNsPerMs = 1000000ull;
// Longest single wait on a POSIX semaphore before the port's clock is read
// again (the simulated board may run that clock faster than real time).
constexpr uint64_t kWaitSliceNs = 50 * kNsPerMs;
// Interval between attempts on a busy file lock during a timed take.
constexpr uint64_t kFlockPollNs = 2 * kNsPerMs;
constexpr mode_t kDirMode = 0770;
constexpr mode_t kFileMode = 0660;

// ---------------------------------------------------------------------------
// Lock files: one descriptor and one in-process gate per share id.
// ---------------------------------------------------------------------------
struct LockFile {
  LockFile *next = nullptr;
  u32 share_id = 0;
  int fd = -1;    // open while refs > 0
  u32 refs = 0;   // semaphores using it
  unsigned generation = 0;  // fork generation the descriptor was opened in
  sem_t gate;     // 1 while no semaphore of this id holds the file lock
};

// Entries stay allocated for the life of the process (their number is the
// number of distinct share ids), so a handle racing with a delete never
// touches freed memory; the descriptor is closed when the last user goes.
std::mutex g_lockfile_mu;
LockFile *g_lockfiles = nullptr;

// A child made by fork() inherits the lock descriptors, and with them the
// parent's open file descriptions: a flock taken through one would not
// exclude the other process. Fork bumps a generation; a descriptor from an
// earlier generation is replaced by a fresh open of its file before it is
// used (see lock_fd). The table lock is held across fork so that the child
// never inherits it taken.
std::atomic<unsigned> g_fork_generation{1};

void fork_prepare() { g_lockfile_mu.lock(); }
void fork_parent() { g_lockfile_mu.unlock(); }
void fork_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  g_lockfile_mu.unlock();
}

void register_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
}

// Checks (and makes, when missing) the lock directory: it must be a real
// directory, not a symbolic link, owned by this user or by root.
bool lock_dir_ok() {
  if (port::mkdir(DC_SEM_FLOCK_DIR, kDirMode) != 0 && errno != EEXIST) {
    dc_log_msg(kLogFail, "sem: mkdir %s failed, errno %d\n", DC_SEM_FLOCK_DIR, errno);
    return false;
  }
  struct stat st;
  int r;
  do {
    r = port::lstat(DC_SEM_FLOCK_DIR, &st);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    dc_log_msg(kLogFail, "sem: lstat %s failed, errno %d\n", DC_SEM_FLOCK_DIR, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
    dc_log_msg(kLogFail, "sem: %s is not a directory owned by uid %u, refused\n", DC_SEM_FLOCK_DIR,
               static_cast<unsigned>(geteuid()));
    return false;
  }
  return true;
}

int open_lock_file(u32 share_id) {
  char path[64];
  if (snprintf_s(path, sizeof path, sizeof path - 1, "%s/%08X", DC_SEM_FLOCK_DIR, share_id) < 0) return -1;
  int fd;
  do {
    fd = port::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) dc_log_msg(kLogFail, "sem: open %s failed, errno %d\n", path, errno);
  return fd;
}

LockFile *find_lockfile(u32 share_id) {
  LockFile *lf = g_lockfiles;
  while (lf != nullptr && lf->share_id != share_id) lf = lf->next;
  return lf;
}

// Takes a reference on the lock file of share_id, opening it when this is
// the first user. Returns nullptr on failure.
//
// Checking the directory, opening the file and allocating the entry are
// done outside the table lock: they log on failure, and logging takes the
// log windows' shared semaphores, whose takes read this table.
LockFile *lockfile_acquire(u32 share_id) {
  register_fork_handlers();
  bool known;
  {
    std::lock_guard<std::mutex> g(g_lockfile_mu);
    LockFile *lf = find_lockfile(share_id);
    if (lf != nullptr && lf->refs > 0) {
      lf->refs++;
      return lf;
    }
    known = lf != nullptr;
  }
  if (!lock_dir_ok()) return nullptr;
  port::Fd fd(open_lock_file(share_id));
  if (!fd.ok()) return nullptr;
  LockFile *spare = nullptr;
  if (!known) {
    void *mem = dc_malloc_zero(sizeof(LockFile), kModule);
    if (mem == nullptr) return nullptr;
    spare = new (mem) LockFile;
    spare->share_id = share_id;
    if (sem_init(&spare->gate, 0, 1) != 0) {
      spare->~LockFile();
      dc_free(mem);
      return nullptr;
    }
  }
  LockFile *lf;
  {
    std::lock_guard<std::mutex> g(g_lockfile_mu);
    // Another thread may have opened the id meanwhile: then its descriptor
    // is used and ours is closed.
    lf = find_lockfile(share_id);
    if (lf == nullptr) {
      lf = spare;
      spare = nullptr;
      lf->next = g_lockfiles;
      g_lockfiles = lf;
    }
    if (lf->refs++ == 0) {
      lf->fd = fd.release();
      lf->generation = g_fork_generation.load(std::memory_order_relaxed);
    }
  }
  if (spare != nullptr) {
    sem_destroy(&spare->gate);
    spare->~LockFile();
    dc_free(spare);
  }
  return lf;
}

void lockfile_release(LockFile *lf) {
  std::lock_guard<std::mutex> g(g_lockfile_mu);
  if (lf->refs == 0) return;
  if (--lf->refs == 0) {
    port::close(lf->fd);
    lf->fd = -1;
  }
}

int fd_of(LockFile *lf) {
  std::lock_guard<std::mutex> g(g_lockfile_mu);
  return lf->fd;
}

// The descriptor to take or release the file lock through, called by the
// holder of the id's gate. In a forked child the inherited descriptor is
// first replaced by a fresh open of the file, so that the child's lock is
// its own; the open happens outside the table lock because it may log.
int lock_fd(LockFile *lf) {
  unsigned gen = g_fork_generation.load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(g_lockfile_mu);
    if (lf->fd < 0 || lf->generation == gen) return lf->fd;
  }
  int nfd = open_lock_file(lf->share_id);
  if (nfd < 0) return -1;  // the take fails rather than share the parent's lock
  std::lock_guard<std::mutex> g(g_lockfile_mu);
  if (lf->fd >= 0 && lf->generation != gen) {
    // Closing the inherited descriptor leaves the parent's lock alone: its
    // open file description stays open in the parent.
    port::close(lf->fd);
    lf->fd = nfd;
    lf->generation = gen;
  } else {
    port::close(nfd);
  }
  return lf->fd;
}

// ---------------------------------------------------------------------------
// Records and their lists.
// ---------------------------------------------------------------------------
struct Links {
  Links *next;
  Links *prev;
};

struct Record : Links {
  std::atomic<u32> magic{0};
  u32 flag = 0;
  u32 share_id = 0;
  sem_t sem;
  std::atomic<i32> flock_fd{-1};
  std::atomic<u32> owner{0};
  std::atomic<u32> recursive{0};
  LockFile *lock = nullptr;
  // True while this record holds its id's gate and file lock.
  std::atomic<bool> file_locked{false};
  // Users of the record's lock-file reference: one for the record while it
  // is active, one for each take or give in progress. The reference is given
  // back by whoever drops the count to zero, so a delete racing with a take
  // never closes the descriptor under it.
  std::atomic<u32> pins{1};
};

// Pins a record for one take or give; fails once the record is deleted and
// its last user has gone.
bool pin(Record *r) {
  u32 p = r->pins.load(std::memory_order_acquire);
  while (p != 0) {
    if (r->pins.compare_exchange_weak(p, p + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void unpin(Record *r) {
  if (r->pins.fetch_sub(1, std::memory_order_acq_rel) == 1 && r->lock != nullptr) lockfile_release(r->lock);
}

bool deleted(const Record *r) { return r->magic.load(std::memory_order_seq_cst) != DC_SEM_MAGIC_ACTIVE; }

struct List {
  Links head{&head, &head};
  std::mutex mu;

  void push_back(Record *r) {
    r->prev = head.prev;
    r->next = &head;
    head.prev->next = r;
    head.prev = r;
  }
  static void unlink(Record *r) {
    r->prev->next = r->next;
    r->next->prev = r->prev;
    r->next = r->prev = r;
  }
};

List g_active;
List g_deleted;

Record *active_record(void *h) {
  if (h == nullptr) return nullptr;
  auto *r = static_cast<Record *>(h);
  return r->magic.load(std::memory_order_acquire) == DC_SEM_MAGIC_ACTIVE ? r : nullptr;
}

int try_wait(sem_t *s) {
  for (;;) {
    if (sem_trywait(s) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// How a take waits: without limit, a single attempt, or until a deadline.
enum class Mode { Block, Try, Timed };

int wait_mode(sem_t *s, Mode m, uint64_t deadline) {
  switch (m) {
    case Mode::Block:
      return wait(s);
    case Mode::Try:
      return try_wait(s);
    case Mode::Timed:
      break;
  }
  return wait_until(s, deadline);
}

void post(sem_t *s) { sem_post(s); }

// Takes the gate and the file lock of a shared semaphore. A failure of
// flock itself leaves its errno in *flock_err (0 otherwise): the caller logs
// it once the semaphore is given back, since logging may take this very
// semaphore (a log window's).
// The wait at the gate may be cancelled (the caller's cancellation state
// applies there): the cleanup handler then gives back what the take holds.
void give_back_take(void *p) {
  auto *r = static_cast<Record *>(p);
  sem_post(&r->sem);
  unpin(r);
}

u32 lock_file(Record *r, Mode m, uint64_t deadline, int *flock_err, const NoCancel &nc) {
  LockFile *lf = r->lock;
  *flock_err = 0;
  int e;
  pthread_cleanup_push(give_back_take, r);
  {
    NoCancel::Allow allow(nc);
    e = wait_mode(&lf->gate, m, deadline);
  }
  pthread_cleanup_pop(0);
  if (e != 0) return (e == ETIMEDOUT || e == EAGAIN) ? DC_SEM_ERR_WAIT : DC_SEM_ERR_FLOCK;
  int fd = lock_fd(lf);
  const int op = m == Mode::Block ? LOCK_EX : LOCK_EX | LOCK_NB;
  for (;;) {
    if (port::flock(fd, op) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK && m != Mode::Block) {
      uint64_t now = port::monotonic_ns();
      if (m == Mode::Try || now >= deadline) {
        post(&lf->gate);
        return DC_SEM_ERR_WAIT;
      }
      uint64_t left = deadline - now;
      port::sleep_ns(left < kFlockPollNs ? left : kFlockPollNs);
      continue;
    }
    post(&lf->gate);
    *flock_err = err;
    return DC_SEM_ERR_FLOCK;
  }
}

// Releases the file lock and the gate of a shared semaphore when the record
// holds them. The hold is claimed atomically, so that two racing releases
// give the gate back once.
u32 unlock_file(Record *r) {
  if (!r->file_locked.exchange(false, std::memory_order_acq_rel)) return 0;
  LockFile *lf = r->lock;
  int fd = lock_fd(lf);
  int rc;
  do {
    rc = port::flock(fd, LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    r->file_locked.store(true, std::memory_order_release);
    dc_log_msg(kLogFail, "sem: unlock flock(0x%08X) failed, errno %d\n", r->share_id, err);
    return DC_SEM_ERR_FLOCK;
  }
  post(&lf->gate);
  return 0;
}

// A take that finds its record deleted once it holds the count gives the
// count on to the next waiter (each of which fails in turn) and fails.
u32 fail_deleted(Record *r, bool pinned) {
  post(&r->sem);
  if (pinned) unpin(r);
  return DC_SEM_ERR_PARAM;
}

// Takes a semaphore. The wait for the count is the one place a task may be
// cancelled (it holds nothing then) and the gate's wait gives back what it
// holds when cancelled; the bookkeeping in between runs with cancellation
// disabled. A delete landing at any moment costs only this record: the take
// fails and the share id's gate and file lock are given back.
u32 take(void *h, Mode m, u32 timeout_ms) {
  bsp::NoCancel nc;
  Record *r = active_record(h);
  if (r == nullptr) return DC_SEM_ERR_PARAM;
  const u32 self = dc_gettid();
  if ((r->flag & DC_SEM_RECURSIVE) != 0 && r->owner.load(std::memory_order_relaxed) == self) {
    r->recursive.fetch_add(1, std::memory_order_relaxed);
    nc.keep_pending();
    return 0;
  }
  const uint64_t deadline =
      m == Mode::Timed ? port::monotonic_ns() + static_cast<uint64_t>(timeout_ms) * kNsPerMs : 0;
  int e;
  {
    NoCancel::Allow allow(nc);
    e = wait_mode(&r->sem, m, deadline);
  }
  if (e != 0) return DC_SEM_ERR_WAIT;
  if (!pin(r)) return fail_deleted(r, false);
  if (deleted(r)) return fail_deleted(r, true);
  if ((r->flag & DC_SEM_SHARED) != 0 && r->lock != nullptr) {
    int flock_err = 0;
    u32 rc = lock_file(r, m, deadline, &flock_err, nc);
    if (rc != 0) {
      post(&r->sem);
      unpin(r);
      if (flock_err != 0) dc_log_msg(kLogFail, "sem: flock(0x%08X) failed, errno %d\n", r->share_id, flock_err);
      return rc;
    }
    // Published before the second look at the record: a delete either sees
    // the hold and gives it back, or is seen here (both sequentially
    // consistent), and the hold is given back once.
    r->file_locked.store(true, std::memory_order_seq_cst);
    if (deleted(r)) {
      unlock_file(r);
      return fail_deleted(r, true);
    }
  }
  r->owner.store(self, std::memory_order_relaxed);
  unpin(r);
  nc.keep_pending();  // the caller holds the semaphore now and must give it back
  return 0;
}

void print_record(const Record *r) {
  printf("********id\n      flag: 0x%x\n  share_id: 0x%x\n  flock_fd: %d\n      ower: %u\n recursive: %u\n",
         r->flag, r->share_id, r->flock_fd.load(std::memory_order_relaxed), r->owner.load(std::memory_order_relaxed),
         r->recursive.load(std::memory_order_relaxed));
}

void print_list(List &l) {
  std::lock_guard<std::mutex> g(l.mu);
  for (Links *p = l.head.next; p != &l.head; p = p->next) print_record(static_cast<Record *>(p));
}

}  // namespace

size_t deleted_count() {
  std::lock_guard<std::mutex> g(g_deleted.mu);
  size_t n = 0;
  for (Links *p = g_deleted.head.next; p != &g_deleted.head; p = p->next) n++;
  return n;
}

int wait(sem_t *s) {
  for (;;) {
    if (sem_wait(s) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int wait_until(sem_t *s, uint64_t deadline) {
  for (;;) {
    if (sem_trywait(s) == 0) return 0;
    if (errno != EAGAIN && errno != EINTR) return errno;
    uint64_t now = port::monotonic_ns();
    if (now >= deadline) return ETIMEDOUT;
    uint64_t slice = deadline - now;
    if (slice > kWaitSliceNs) slice = kWaitSliceNs;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + slice;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    if (sem_clockwait(s, CLOCK_MONOTONIC, &ts) == 0) return 0;
    if (errno != ETIMEDOUT && errno != EINTR) return errno;
  }
}

}  // namespace bsp::sem

using namespace bsp::sem;

extern "C" {

BSP_API void *dc_sem_create(u32 flag, u32 count, u32 share_id) {
  bsp::NoCancel nc;
  void *mem = dc_malloc_zero(sizeof(Record), kModule);
  if (mem == nullptr) return nullptr;
  Record *r = new (mem) Record;
  r->flag = flag;
  r->share_id = share_id;
  if ((flag & DC_SEM_SHARED) != 0) {
    r->lock = lockfile_acquire(share_id);
    if (r->lock == nullptr) {
      r->~Record();
      dc_free(mem);
      return nullptr;
    }
    r->flock_fd.store(fd_of(r->lock), std::memory_order_relaxed);
  }
  const u32 initial = (flag & DC_SEM_RECURSIVE) != 0 ? 1u : count;
  if (sem_init(&r->sem, 0, initial) != 0) {
    dc_log_msg(kLogFail, "sem: sem_init(%u) failed, errno %d\n", initial, errno);
    if (r->lock != nullptr) lockfile_release(r->lock);
    r->~Record();
    dc_free(mem);
    return nullptr;
  }
  r->magic.store(DC_SEM_MAGIC_ACTIVE, std::memory_order_release);
  std::lock_guard<std::mutex> g(g_active.mu);
  g_active.push_back(r);
  return r;
}

BSP_API u32 dc_sem_delete(void *sem) {
  bsp::NoCancel nc;
  Record *r;
  {
    std::lock_guard<std::mutex> g(g_active.mu);
    r = active_record(sem);
    if (r == nullptr) return DC_SEM_ERR_PARAM;
    List::unlink(r);
    r->magic.store(DC_SEM_MAGIC_DELETED, std::memory_order_seq_cst);
  }
  if ((r->flag & DC_SEM_SHARED) != 0 && r->lock != nullptr) {
    // Deleting drops the file lock, as closing its own descriptor would;
    // the other semaphores of the id keep the descriptor. A take or give
    // still in progress keeps the lock-file reference until it is done.
    unlock_file(r);
    r->flock_fd.store(-1, std::memory_order_relaxed);
  }
  // Wakes a take blocked on the record: it fails and wakes the next.
  post(&r->sem);
  unpin(r);
  std::lock_guard<std::mutex> g(g_deleted.mu);
  g_deleted.push_back(r);
  return 0;
}

BSP_API u32 dc_sem_down(void *sem) { return take(sem, Mode::Block, 0); }

BSP_API u32 dc_sem_try_down(void *sem, u32 timeout_ms) {
  return take(sem, timeout_ms == 0 ? Mode::Try : Mode::Timed, timeout_ms);
}

BSP_API u32 dc_sem_up(void *sem) {
  bsp::NoCancel nc;
  Record *r = active_record(sem);
  if (r == nullptr) return DC_SEM_ERR_PARAM;
  if ((r->flag & DC_SEM_RECURSIVE) != 0) {
    if (r->owner.load(std::memory_order_relaxed) != dc_gettid()) return DC_SEM_ERR_NOT_OWNER;
    if (r->recursive.load(std::memory_order_relaxed) > 0) {
      r->recursive.fetch_sub(1, std::memory_order_relaxed);
      return 0;
    }
  }
  if (!pin(r)) return DC_SEM_ERR_PARAM;
  if ((r->flag & DC_SEM_SHARED) != 0 && r->lock != nullptr) {
    u32 rc = unlock_file(r);
    if (rc != 0) {
      unpin(r);
      return rc;
    }
  }
  unpin(r);
  r->owner.store(0, std::memory_order_relaxed);
  if (sem_post(&r->sem) != 0) return DC_SEM_ERR_WAIT;
  return 0;
}

BSP_API u32 dc_sem_show(void *sem) {
  bsp::NoCancel nc;
  if (sem != nullptr) {
    Record *r = active_record(sem);
    if (r == nullptr) return DC_SEM_ERR_PARAM;
    print_record(r);
    fflush(stdout);
    return 0;
  }
  printf("Active sem:\n");
  print_list(g_active);
  printf("Deleted sem:\n");
  print_list(g_deleted);
  fflush(stdout);
  return 0;
}

}  // extern "C"
