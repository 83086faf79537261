// The UIO log: a second, self-contained set of log windows in reserved
// memory. The kernel exports each window as a UIO device whose name begins
// with "nb_uiolog_area"; its map 1 address names the module the window
// belongs to (0 = the public UIO log). The windows have the ring format of
// the module logs (ring.h) and a lock set of their own, with lock files in
// "/tmp/logflock".
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "bsp/logwin.h"
#include "bsp/os.h"
#include "log/ring.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

namespace bsp::logwin::uio {

namespace {

constexpr u32 kMallocId = DC_LOG_ERR_PARAM;
constexpr const char *kClassDir = "/sys/class/uio";
constexpr const char *kLockDir = "/tmp/logflock";
constexpr const char *kNamePrefix = "nb_uiolog_area";
constexpr size_t kValueMax = 63;  // characters of a sysfs value
constexpr size_t kLineCap = 512;  // the whole line with its terminator
constexpr u32 kNumberMax = 0xFFFFFFFEu;

// ---------------------------------------------------------------------------
// The UIO log's own lock set: shared (file lock in kLockDir) and recursive
// semaphores, every one of them kept in an active or a deleted list.
// ---------------------------------------------------------------------------

constexpr u32 kSemActive = 0x53454D30u;
constexpr u32 kSemDeleted = 0x01010101u;

struct Sem {
  Sem *next;
  Sem *prev;
  u32 magic;
  u32 share_id;
  sem_t sem;
  int flock_fd;
  std::atomic<u32> owner;
  u32 recursive;
};

struct SemList {
  Sem head;
  std::mutex mu;
  SemList() { head.next = head.prev = &head; }
  void add(Sem *s) {
    std::lock_guard<std::mutex> g(mu);
    s->prev = head.prev;
    s->next = &head;
    head.prev->next = s;
    head.prev = s;
  }
  void remove(Sem *s) {
    std::lock_guard<std::mutex> g(mu);
    s->prev->next = s->next;
    s->next->prev = s->prev;
    s->next = s->prev = s;
  }
};

SemList &active_sems() {
  static SemList l;
  return l;
}
SemList &deleted_sems() {
  static SemList l;
  return l;
}

// Creates the lock directory; an existing one must really be a directory.
bool make_lock_dir() {
  if (port::mkdir(kLockDir, 0750) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  return port::lstat(kLockDir, &st) == 0 && S_ISDIR(st.st_mode);
}

Sem *sem_create(u32 share_id) {
  auto *s = static_cast<Sem *>(dc_malloc_zero(sizeof(Sem), kMallocId));
  if (s == nullptr) return nullptr;
  new (s) Sem{};
  s->flock_fd = -1;
  s->share_id = share_id;
  char path[64];
  if (!make_lock_dir() || snprintf_s(path, sizeof path, sizeof path - 1, "%s/%08X", kLockDir, share_id) < 0) {
    dc_free(s);
    return nullptr;
  }
  s->flock_fd = port::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (s->flock_fd < 0) {
    dc_free(s);
    return nullptr;
  }
  if (sem_init(&s->sem, 0, 1) != 0) {
    port::close(s->flock_fd);
    dc_free(s);
    return nullptr;
  }
  s->magic = kSemActive;
  active_sems().add(s);
  return s;
}

// Moves a semaphore to the deleted list; the record stays allocated.
void sem_delete(Sem *s) {
  active_sems().remove(s);
  if (s->flock_fd >= 0) port::close(s->flock_fd);
  s->flock_fd = -1;
  s->magic = kSemDeleted;
  deleted_sems().add(s);
}

bool sem_take(Sem *s) {
  if (s->magic != kSemActive) return false;
  u32 me = dc_gettid();
  if (s->owner == me) {
    ++s->recursive;
    return true;
  }
  while (sem_wait(&s->sem) != 0) {
    if (errno != EINTR) return false;
  }
  while (port::flock(s->flock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      sem_post(&s->sem);
      return false;
    }
  }
  s->owner = me;
  return true;
}

bool sem_give(Sem *s) {
  if (s->magic != kSemActive || s->owner != dc_gettid()) return false;
  if (s->recursive > 0) {
    --s->recursive;
    return true;
  }
  if (port::flock(s->flock_fd, LOCK_UN) != 0) return false;
  s->owner = 0;
  return sem_post(&s->sem) == 0;
}

// ---------------------------------------------------------------------------
// Windows.
// ---------------------------------------------------------------------------

struct Win {
  Win *next;
  u64 phys;
  u32 size;
  u32 module;
  void *area;
  Sem *sem;
};

std::atomic<Win *> g_public{nullptr};
std::atomic<Win *> g_modules{nullptr};
std::atomic<u32> g_level{3};
std::mutex g_init_mu;

// Reads a sysfs value of at most kValueMax characters.
bool read_value(const char *path, char *out, size_t cap) {
  port::Fd fd(port::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  size_t want = cap - 1 < kValueMax ? cap - 1 : kValueMax;
  ssize_t n = port::read(fd.get(), out, want);
  if (n < 0) return false;
  out[n] = '\0';
  return true;
}

// Parses an unsigned number whose base follows its prefix. Returns 0, -1
// when the text holds no number, -2 when it is above kNumberMax.
int parse_number(const char *text, const char *too_big, u64 *out) {
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return -1;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(p, &end, 0);
  if (end == p) return -1;
  while (*end == '\n' || *end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return -1;
  if (errno == ERANGE || v > kNumberMax) {
    printf(too_big, v);
    return -2;
  }
  *out = v;
  return 0;
}

// Reads "/sys/class/uio/<entry>/<rel>" as a number. Returns 0, 1 when the
// path cannot be built, or a negative reading/parsing failure.
int read_number(const char *entry, const char *rel, const char *too_big, u64 *out) {
  char path[512];
  if (snprintf_s(path, sizeof path, sizeof path - 1, "%s/%s/%s", kClassDir, entry, rel) < 0) return 1;
  char text[kValueMax + 1];
  if (!read_value(path, text, sizeof text)) return -1;
  return parse_number(text, too_big, out);
}

int uio_log_get_number(const char *entry, const char *rel, u64 *out) {
  return read_number(entry, rel, "result too big: %llu!\n", out);
}

// Maps the window from "/dev/<entry>". Returns 0 or DC_LOG_ERR_MAP.
u32 map_window(const char *entry, u32 size, void **out) {
  char path[128];
  if (snprintf_s(path, sizeof path, sizeof path - 1, "/dev/%s", entry) < 0) {
    printf("failed to get device path\n");
    return DC_LOG_ERR_MAP;
  }
  char real[4097];
  if (port::realpath(path, real, sizeof real) != 0) {
    printf("File[%s] path error\n", path);
    return DC_LOG_ERR_MAP;
  }
  if (size == 0) {
    printf("mmap size is 0!!\n");
    return DC_LOG_ERR_MAP;
  }
  port::Fd fd(port::open(real, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    printf("failed to open %s\n", real);
    return DC_LOG_ERR_MAP;
  }
  void *p = port::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    printf("mmap %s failed, errno:%d\n", real, errno);
    return DC_LOG_ERR_MAP;
  }
  *out = p;
  return 0;
}

void release(Win *w) {
  if (w->area != nullptr && port::munmap(w->area, w->size) != 0) {
    printf("munmap(0x%x):%d,%d\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(w->area)), -1, errno);
  }
  if (w->sem != nullptr) sem_delete(w->sem);
  dc_free(w);
}

// Creates the record of one window: semaphore, lock file, mapping.
u32 create_module_info(const char *entry, u32 module, u64 phys, u32 size, Win **out) {
  auto *w = static_cast<Win *>(dc_malloc_zero(sizeof(Win), kMallocId));
  if (w == nullptr) return DC_LOG_ERR_NOMEM;
  new (w) Win{};
  w->phys = phys;
  w->module = module;
  w->sem = sem_create((module + 1u) | DC_LOG_SHARE_BASE);
  if (w->sem == nullptr) {
    dc_free(w);
    return DC_LOG_ERR_NOMEM;
  }
  u32 r = map_window(entry, size, &w->area);
  if (r != 0) {
    release(w);
    return r;
  }
  w->size = size;
  *out = w;
  return 0;
}

// Checks the size and initialises the window under its semaphore. A window
// too small for its header is refused rather than written past.
bool init_window(Win *w) {
  if (w->size == 0 || w->size > DC_UIO_LOG_WINDOW_MAX_LEN) {
    printf("the parameter err pmodule->size: 0x%x\n", w->size);
    return false;
  }
  if (w->size < DC_LOG_WINDOW_HDR_LEN) {
    printf("operation error, %u %u\n", w->size, DC_LOG_WINDOW_HDR_LEN);
    return false;
  }
  bool locked = sem_take(w->sem);
  ring::init(w->area, w->size);
  if (locked) sem_give(w->sem);
  return true;
}

void write_line(Win *w, const char *line, size_t len) {
  // The line is copied while the semaphore is held, so a writer that wraps
  // the ring cannot overwrite a line still being copied.
  if (!sem_take(w->sem)) return;
  (void)ring::write(w->area, w->size, line, len);
  sem_give(w->sem);
}

// The windows found by one discovery; published together once it succeeds,
// released together when it fails, so a failing call never touches the
// windows of an earlier one.
struct Found {
  Win *pub = nullptr;
  Win *modules = nullptr;  // newest first
  Win *modules_tail = nullptr;
  void release_all() {
    if (pub != nullptr) release(pub);
    pub = nullptr;
    while (modules != nullptr) {
      Win *n = modules->next;
      release(modules);
      modules = n;
    }
  }
};

struct DirCloser {
  void operator()(DIR *d) const { port::active().closedir(d); }
};

// Handles one directory entry. Returns true (taken or skipped), or false to
// end the discovery with an error.
bool discover_entry(const char *entry, Found *found) {
  char path[512];
  int r = snprintf_s(path, sizeof path, sizeof path - 1, "%s/%s/name", kClassDir, entry);
  if (r < 0) {
    printf("failed to call snprintf_s: %d\n", r);
    return true;
  }
  char name[kValueMax + 1];
  if (!read_value(path, name, sizeof name)) {
    printf("failed to get fs entry!\n");
    return true;
  }
  if (strncmp(name, kNamePrefix, strlen(kNamePrefix)) != 0) return true;

  u64 module = 0, phys = 0, size = 0;
  r = uio_log_get_number(entry, "maps/map1/addr", &module);
  if (r != 0) {
    printf(r > 0 ? "uio log index error!\n" : "_uio_log_get_number fail!\n");
    return false;
  }
  r = uio_log_get_number(entry, "maps/map0/addr", &phys);
  if (r != 0) {
    if (r > 0) {
      printf("uio log addr error!\n");
    } else {
      printf("failed to get addr: %d\n", r);
    }
    return false;
  }
  r = read_number(entry, "maps/map0/size", "size to big: %llu\n", &size);
  if (r != 0) {
    if (r > 0) {
      printf("uio log size error!\n");
    } else {
      printf("failed to get size: %d\n", r);
    }
    return false;
  }
  u32 mod = static_cast<u32>(module);
  u32 len = static_cast<u32>(size);
  Win *w = nullptr;
  if (mod == 0) {
    if (found->pub != nullptr || g_public.load(std::memory_order_acquire) != nullptr) {
      printf("[dc_uio_log_init] already init!\n");
      return false;
    }
    if (len < DC_LOG_PUBLIC_MIN_LEN) {
      printf("[dc_uio_log_init] log len = %u is too small\n", len);
      return false;
    }
    u32 rc = create_module_info(entry, mod, phys, len, &w);
    if (rc != 0) {
      printf("_uio_create_module_info fail: 0x%x\n", rc);
      return false;
    }
    found->pub = w;
  } else {
    u32 rc = create_module_info(entry, mod, phys, len, &w);
    if (rc != 0) {
      printf("_uio_log_add_module: 0x%x\n", rc);
      return false;
    }
    w->next = found->modules;
    found->modules = w;
    if (found->modules_tail == nullptr) found->modules_tail = w;
  }
  if (!init_window(w)) {
    printf("init log module failed\n");
    return false;
  }
  return true;
}

u32 init_all() {
  std::lock_guard<std::mutex> g(g_init_mu);
  std::unique_ptr<DIR, DirCloser> dir(port::active().opendir(kClassDir));
  if (!dir) {
    printf("call opendir fail: %d\n", errno);
    return DC_LOG_ERR_OPENDIR;
  }
  Found found;
  bool ok = true;
  while (struct dirent *e = port::active().readdir(dir.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!discover_entry(e->d_name, &found)) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    found.release_all();
    return DC_LOG_ERR_DISCOVER;
  }
  if (found.pub == nullptr && found.modules == nullptr) {
    printf("failed to find any uio device!\n");
    return DC_LOG_ERR_NODEV;
  }
  if (found.modules != nullptr) {
    found.modules_tail->next = g_modules.load(std::memory_order_acquire);
    g_modules.store(found.modules, std::memory_order_release);
  }
  if (found.pub != nullptr) g_public.store(found.pub, std::memory_order_release);
  return 0;
}

// "[time:sec:usec:pPID:tTID]" into buf; returns its length, or -1.
int format_prefix(char *buf, size_t cap) {
  struct timespec ts;
  if (port::active().realtime(&ts) != 0) return -1;
  time_t sec = ts.tv_sec;
  struct tm tm;
  char clock_text[32];
  if (localtime_r(&sec, &tm) == nullptr ||
      snprintf_s(clock_text, sizeof clock_text, sizeof clock_text - 1, "%04d-%02d-%02d,%02d:%02d:%02d",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) < 0) {
    return -1;
  }
  return snprintf_s(buf, cap, cap - 1, "[%s:%lX:%lX:p%u:t%u]", clock_text,
                    static_cast<unsigned long>(ts.tv_sec), static_cast<unsigned long>(ts.tv_nsec / 1000),
                    static_cast<unsigned>(getpid()), dc_gettid());
}

}  // namespace

void vmsg(u32 code, const char *fmt, va_list ap) {
  char line[kLineCap];
  int plen = format_prefix(line, sizeof line);
  if (plen < 0) return;
  size_t len = static_cast<size_t>(plen);
  if (len < sizeof line - 1) {
    int n = vsnprintf_s(line + len, sizeof line - len, sizeof line - 1 - len, fmt, ap);
    if (n >= 0) {
      len += static_cast<size_t>(n);
    } else {
      // A message that does not fit is cut to the line, not dropped; one
      // that cannot be formatted at all (nothing kept) ends the call.
      size_t kept = strnlen_s(line + len, sizeof line - 1 - len);
      if (kept == 0) return;
      len += kept;
    }
  }
  if (Win *pub = g_public.load(std::memory_order_acquire)) write_line(pub, line, len);
  u32 module = code >> 20;
  for (Win *w = g_modules.load(std::memory_order_acquire); w != nullptr; w = w->next) {
    if (w->module == module) {
      write_line(w, line, len);
      break;
    }
  }
  if ((code & 0xFu) <= g_level.load(std::memory_order_relaxed)) {
    FILE *out = stdout;
    flockfile(out);
    fwrite_unlocked(line, 1, len, out);
    fflush_unlocked(out);
    funlockfile(out);
  }
}

u32 init() { return init_all(); }
u32 set_level(u32 level) { return g_level.exchange(level); }

}  // namespace bsp::logwin::uio

using namespace bsp::logwin;

// Both run with cancellation disabled: a deleted task must not leave the
// UIO log's lock, a descriptor or a half-written line behind.
extern "C" BSP_API u32 dc_uio_log_init(void) {
  bsp::NoCancel nc;
  return uio::init();
}

extern "C" BSP_API void dc_uio_log_msg(u32 code, const char *fmt, ...) {
  bsp::NoCancel nc;
  if (fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  uio::vmsg(code, fmt, ap);
  va_end(ap);
}

extern "C" BSP_API u32 dc_uio_log_set_level(u32 level) { return uio::set_level(level); }
