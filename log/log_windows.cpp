// Module logs in reserved memory: the public log, which receives every line
// of the log call, and windows bound to single modules. Each window is a
// ring of text in memory that outlives the process (see ring.h), guarded by
// a shared recursive semaphore so that every process mapping the same window
// serialises its writes.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>

#include "bsp/log.h"
#include "bsp/logwin.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "bsp/uio.h"
#include "log/log_windows.h"
#include "log/ring.h"
#include "nbdrv/dev_ioctl.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

extern "C" {
BSP_API dc_log_module *g_dc_log_public = nullptr;
BSP_API dc_log_module *g_dc_log_module = nullptr;
BSP_API char *g_saveLogDir = nullptr;
BSP_API dc_log_mem_area *g_pstrPhyMemArea = nullptr;
BSP_API u32 g_dwMemAreaNum = 0;
}

namespace bsp::logwin {

namespace {

constexpr u32 kMallocId = DC_LOG_ERR_PARAM;
constexpr u32 kSemFlags = DC_SEM_SHARED | DC_SEM_RECURSIVE;
constexpr u32 kSaveMaxLen = 0x3FFFF4u;  // 4 MiB minus the header
constexpr u32 kLogCfgCmd = 0x4401u;
constexpr size_t kPathCap = 4096;

// The record of an attached window: the exported record first, then what
// this process alone relies on. `bound` is the number of bytes mapped behind
// the header; every access is limited by it, whatever the window's header
// or the exported record say.
struct Window {
  dc_log_module pub;
  u32 bound;
  void *map_base;
  size_t map_len;
};
static_assert(offsetof(Window, pub) == 0, "the exported record comes first");

Window *window_of(const dc_log_module *m) {
  return reinterpret_cast<Window *>(const_cast<dc_log_module *>(m));
}

// Memory handed out by dc_malloc, released through dc_free.
struct DcFree {
  void operator()(void *p) const { dc_free(p); }
};
template <class T>
using DcPtr = std::unique_ptr<T, DcFree>;

// Serialises the configuration functions against each other (two threads
// attaching a public log at once); the log call never takes it.
std::mutex g_config_mu;

// The copies this library made of g_saveLogDir and of the memory-area list.
// A value the host wrote into the variables itself is never freed here.
char *g_owned_dir = nullptr;
dc_log_mem_area *g_owned_areas = nullptr;

// Set while this thread is inside store(): anything that logs from inside
// the window path would otherwise recurse under the window lock.
thread_local bool t_in_store = false;

dc_log_module *load_public() { return __atomic_load_n(&g_dc_log_public, __ATOMIC_ACQUIRE); }
dc_log_module *load_modules() { return __atomic_load_n(&g_dc_log_module, __ATOMIC_ACQUIRE); }

u32 share_id(u32 module_id) { return (module_id + 1u) | DC_LOG_SHARE_BASE; }

bool size_ok(u32 size) {
  // A window must hold its header and stay within 4 MiB.
  if (size < DC_LOG_WINDOW_HDR_LEN || size > DC_LOG_WINDOW_MAX_LEN) {
    printf("the parameter err pmodule->size: 0x%x\n", size);
    return false;
  }
  return true;
}

// Writes all of buf to fd; false on any failure.
bool write_all(int fd, const uint8_t *buf, size_t len) {
  while (len > 0) {
    ssize_t n = port::write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// One line into one window, under its semaphore. A line longer than the
// whole data area is dropped with a printout.
void write_locked(Window *w, const char *line, size_t len) {
  if (!ring::write(w->pub.area, w->bound, line, len)) printf("memcpy_s fail!");
}

// Rewrites "<dir>/CURCCBLOG" with the public log's text. Runs under the
// public log's semaphore; never logs and never allocates.
void write_mirror(const Window *w, const char *dir) {
  char path[kPathCap];
  if (snprintf_s(path, sizeof path, sizeof path - 1, "%s/CURCCBLOG", dir) < 0) return;
  port::Fd fd(port::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd.ok()) return;
  (void)write_all(fd.get(), ring::data(w->pub.area), ring::text_len(w->pub.area, w->bound));
}

// Allocates a record, without its semaphore: that is made last, once the
// window is mapped (see init_window), because a deleted semaphore's record
// is kept for ever and a failed attach must leave nothing behind.
u32 new_record(u32 module_id, u32 size, Window **out) {
  auto *raw = static_cast<Window *>(dc_malloc_zero(sizeof(Window), kMallocId));
  if (raw == nullptr) return DC_LOG_ERR_NOMEM;
  DcPtr<Window> w(new (raw) Window{});
  w->pub.module_id = module_id;
  w->pub.size = size;
  *out = w.release();
  return 0;
}

void drop_record(Window *w) {
  if (w->pub.sem != nullptr) dc_sem_delete(w->pub.sem);
  dc_free(const_cast<char *>(w->pub.dev_name));
  dc_free(const_cast<char *>(w->pub.map_name));
  dc_free(w);
}

// Makes the window's semaphore and initialises the mapped window under it
// (another process may attach the same window at the same moment). Without a
// semaphore the mapping is given back and the record dropped.
u32 init_window(Window *w) {
  w->pub.sem = dc_sem_create(kSemFlags, 1, share_id(w->pub.module_id));
  if (w->pub.sem == nullptr) {
    port::munmap(w->map_base, w->map_len);
    drop_record(w);
    return DC_LOG_ERR_NOMEM;
  }
  bool locked = dc_sem_down(w->pub.sem) == 0;
  ring::init(w->pub.area, w->bound);
  if (locked) dc_sem_up(w->pub.sem);
  return 0;
}

// Attaches the window at phys of size bytes; the record is returned ready,
// its window initialised, but not yet published.
u32 attach_phys(u32 module_id, u64 phys, u32 size, Window **out) {
  if (!size_ok(size)) return DC_LOG_ERR_PARAM;
  Window *w = nullptr;
  u32 r = new_record(module_id, size, &w);
  if (r != 0) return r;
  void *base = nullptr;
  u64 offset = 0;
  int ret = uio_get_vaddr_with_phy_addr(phys, size, 0, &base, &offset);
  if (ret != 0 || base == nullptr) {
    printf("get uio vaddr by phy addr(0x%llx) size(0x%x) err, ret<%d>\n",
           static_cast<unsigned long long>(phys), size, ret);
    drop_record(w);
    return DC_LOG_ERR_MAP;
  }
  w->pub.phys_addr = phys;
  w->pub.area = static_cast<uint8_t *>(base) + offset;
  w->bound = size;
  w->map_base = base;
  w->map_len = static_cast<size_t>(offset) + size;
  if (u32 rs = init_window(w); rs != 0) return rs;
  *out = w;
  return 0;
}

// Copies a caller's string into library memory.
char *copy_string(const char *s) {
  size_t n = strnlen_s(s, kPathCap);
  if (n >= kPathCap) return nullptr;
  auto *p = static_cast<char *>(dc_malloc(static_cast<u32>(n + 1), kMallocId));
  if (p == nullptr) return nullptr;
  (void)memcpy_s(p, n + 1, s, n);
  p[n] = '\0';
  return p;
}

bool header_saveable(const Window *w, u32 *len, u32 *pos) {
  *len = ring::ld(w->pub.area, ring::kLenOff);
  *pos = ring::ld(w->pub.area, ring::kPosOff);
  return *len != 0 && *len <= kSaveMaxLen && *len > *pos && *len <= ring::capacity(w->bound);
}

struct LogCfg {
  u64 addr;
  u64 len;
};

u32 get_log_cfg(u32 cmd, LogCfg *cfg) {
  u32 r = nb::usr_dev_ioctl(cmd, cfg);
  if (r != 0) dc_log_msg(BSP_LOG_LEVEL_FAIL, "[%s]get_log_cfg(%u) failed: %d\n", "get_log_cfg", cmd, static_cast<int>(r));
  return r;
}

}  // namespace

void store(uint32_t code, const char *line, size_t len) {
  if (t_in_store || line == nullptr) return;
  t_in_store = true;
  if (dc_log_module *pub = load_public()) {
    Window *w = window_of(pub);
    if (dc_sem_down(pub->sem) == 0) {
      write_locked(w, line, len);
      if (const char *dir = __atomic_load_n(&g_saveLogDir, __ATOMIC_ACQUIRE)) write_mirror(w, dir);
      dc_sem_up(pub->sem);
    } else {
      printf("log window 0x%x not writable\n", pub->module_id);
    }
  }
  u32 module = code >> 20;
  for (dc_log_module *m = load_modules(); m != nullptr; m = m->next) {
    if (m->module_id != module) continue;
    if (dc_sem_down(m->sem) == 0) {
      write_locked(window_of(m), line, len);
      dc_sem_up(m->sem);
    } else {
      printf("log window 0x%x not writable\n", m->module_id);
    }
    break;
  }
  t_in_store = false;
}

int first_use_attach() {
  // A public log the host attached already stays; asking the driver would
  // only fail the caller's first line with "already attached".
  if (load_public() != nullptr) return 0;
  LogCfg cfg{};
  u32 r = get_log_cfg(kLogCfgCmd, &cfg);
  if (r != 0) return static_cast<int>(r);
  // A length beyond 32 bits is refused as too big, not cut to a small one.
  u32 len = cfg.len > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(cfg.len);
  return static_cast<int>(dc_log_init(cfg.addr, len));
}

int save_window(const dc_log_module *m, const char *path) { return save_window(m, path, nullptr); }

int save_window(const dc_log_module *m, const char *path, u32 *saved_pos) {
  const Window *w = window_of(m);
  u32 len, pos;
  if (saved_pos != nullptr) *saved_pos = 0;
  if (!header_saveable(w, &len, &pos)) {
    printf("the parameter err plog->BuffLen:0x%x, plog->WritePos: 0x%x\n", len, pos);
    return -1;
  }
  port::Fd fd(port::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd.ok()) return -1;
  if (!write_all(fd.get(), ring::data(w->pub.area), pos)) {
    printf("[save_log_to_file] write err\n");
    return -1;
  }
  if (saved_pos != nullptr) *saved_pos = pos;
  return fd.reset();
}

void clear_window_saved(dc_log_module *m, u32 saved_pos) {
  Window *w = window_of(m);
  bool locked = dc_sem_down(m->sem) == 0;
  u32 len, pos;
  if (!header_saveable(w, &len, &pos) || ring::ld(m->area, ring::kMagicOff) != DC_LOG_WINDOW_MAGIC) {
    printf("the parameter err log->BuffLen: 0x%x, log->MagicVal: 0x%x\n", len, ring::ld(m->area, ring::kMagicOff));
  } else if (pos >= saved_pos) {
    // Lines written after the save move to the front; the saved ones go.
    u32 keep = pos - saved_pos;
    uint8_t *d = ring::data(m->area);
    ring::st(m->area, ring::kPosOff, 0);
    ring::publish_fence();
    if (keep > 0) memmove(d, d + saved_pos, keep);
    memset(d + keep, 0, len - keep);
    ring::publish_fence();
    ring::st(m->area, ring::kPosOff, keep);
  }
  // A WritePos below the saved one means the window wrapped after the save:
  // everything before WritePos is newer than the archive and stays.
  if (locked) dc_sem_up(m->sem);
}

void clear_window(dc_log_module *m) {
  Window *w = window_of(m);
  bool locked = dc_sem_down(m->sem) == 0;
  u32 magic = ring::ld(m->area, ring::kMagicOff);
  u32 len = ring::ld(m->area, ring::kLenOff);
  if (magic == DC_LOG_WINDOW_MAGIC && len >= 1 && len <= kSaveMaxLen && len <= ring::capacity(w->bound)) {
    // WritePos first: a reader never takes the zeroes for text.
    ring::st(m->area, ring::kPosOff, 0);
    ring::publish_fence();
    memset(ring::data(m->area), 0, len);
  } else {
    printf("the parameter err log->BuffLen: 0x%x, log->MagicVal: 0x%x\n", len, magic);
  }
  if (locked) dc_sem_up(m->sem);
}

void log_start_line(const char *tag) {
  char text[128] = {};
  port::Fd fd(port::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    dc_log_msg(DC_LOG_CODE_NOTICE, "Read cmdline fail\n");
    return;
  }
  ssize_t n = port::read(fd.get(), text, sizeof text - 1);
  if (n < 0) n = 0;
  text[n] = '\0';
  dc_log_msg(DC_LOG_CODE_DETAIL, "%s {%s}\n", tag, text);
}

}  // namespace bsp::logwin

using namespace bsp;
using namespace bsp::logwin;

extern "C" BSP_API u32 dc_log_init(u64 phys, u32 len) {
  NoCancel nc;  // no lock, descriptor or window left behind by a deleted task
  {
    std::lock_guard<std::mutex> g(g_config_mu);
    if (load_public() != nullptr) return DC_LOG_ERR_PARAM;
    if (len < DC_LOG_PUBLIC_MIN_LEN) {
      printf("[dc_log_init] log len = %u is too small\n", len);
      return DC_LOG_ERR_PARAM;
    }
    Window *w = nullptr;
    u32 r = attach_phys(0, phys, len, &w);
    if (r != 0) return r;
    // Published only now that its header is valid.
    __atomic_store_n(&g_dc_log_public, &w->pub, __ATOMIC_RELEASE);
  }
  log_start_line("@log init");
  return 0;
}

extern "C" BSP_API u32 dc_log_ext_init(const char *dev_name, const char *map_name, u32 len) {
  NoCancel nc;
  {
    std::lock_guard<std::mutex> g(g_config_mu);
    if (load_public() != nullptr || dev_name == nullptr || map_name == nullptr) return DC_LOG_ERR_PARAM;
    if (len < DC_LOG_PUBLIC_MIN_LEN) {
      printf("[dc_log_ext_init] log len = %u is too small\n", len);
      return DC_LOG_ERR_PARAM;
    }
    if (!size_ok(len)) return DC_LOG_ERR_PARAM;
    Window *w = nullptr;
    u32 r = new_record(0, len, &w);
    if (r != 0) return r;
    // The names are kept with the record: copies, not the caller's strings.
    w->pub.dev_name = copy_string(dev_name);
    w->pub.map_name = copy_string(map_name);
    if (w->pub.dev_name == nullptr || w->pub.map_name == nullptr) {
      drop_record(w);
      return DC_LOG_ERR_NOMEM;
    }
    void *va = nullptr;
    int ret = uio_get_vaddr_by_name(dev_name, map_name, len, 0, &va);
    if (ret != 0 || va == nullptr) {
      printf("get uio by %s %s, size(0x%x) err, ret<%d>\n", dev_name, map_name, len, ret);
      drop_record(w);
      return DC_LOG_ERR_MAP;
    }
    w->pub.area = va;
    w->bound = len;
    w->map_base = va;
    w->map_len = len;
    if (u32 rs = init_window(w); rs != 0) return rs;
    __atomic_store_n(&g_dc_log_public, &w->pub, __ATOMIC_RELEASE);
  }
  log_start_line("@log init");
  return 0;
}

extern "C" BSP_API u32 dc_log_config_module(const void *entries, u32 count) {
  NoCancel nc;
  if (entries == nullptr || count == 0) return DC_LOG_ERR_PARAM;
  std::lock_guard<std::mutex> g(g_config_mu);
  const auto *bytes = static_cast<const u8 *>(entries);
  for (u32 i = 0; i < count; ++i) {
    dc_log_module_cfg e;
    memcpy(&e, bytes + static_cast<size_t>(i) * sizeof e, sizeof e);
    Window *w = nullptr;
    u32 r = attach_phys(e.module_id, e.phys_addr, e.size, &w);
    if (r != 0) return r;
    w->pub.next = load_modules();
    __atomic_store_n(&g_dc_log_module, &w->pub, __ATOMIC_RELEASE);
  }
  return 0;
}

extern "C" BSP_API void dc_log_set_save_log_dir(const char *dir) {
  NoCancel nc;
  std::lock_guard<std::mutex> g(g_config_mu);
  if (__atomic_load_n(&g_saveLogDir, __ATOMIC_ACQUIRE) == nullptr) return;
  char *copy = nullptr;
  if (dir != nullptr) {
    copy = copy_string(dir);
    if (copy == nullptr) {
      printf("[dc_log_set_save_log_dir] cannot keep %.64s\n", dir);
      return;
    }
  }
  // Swapped under the public log's semaphore, so that no line of this
  // process is writing the mirror through the old string while it is freed.
  dc_log_module *pub = load_public();
  bool locked = pub != nullptr && dc_sem_down(pub->sem) == 0;
  __atomic_store_n(&g_saveLogDir, copy, __ATOMIC_RELEASE);
  if (locked) dc_sem_up(pub->sem);
  // Our previous copy is either the value just replaced or one the host
  // overwrote in the variable; either way nothing refers to it any more.
  dc_free(g_owned_dir);
  g_owned_dir = copy;
}

extern "C" BSP_API int dc_log_save_pub_log(const char *path) {
  NoCancel nc;
  if (path == nullptr) {
    printf("%s: param is NULL\n", "dc_log_save_pub_log");
    return -1;
  }
  dc_log_module *pub = load_public();
  if (pub == nullptr) return 0;
  return save_window(pub, path);
}

namespace {

// Resolves path into out; a missing last component is allowed (the file is
// then created). Returns 0, or 1 when the path cannot be resolved.
int resolve_save_path(const char *path, char *out, size_t cap) {
  if (port::realpath(path, out, cap) == 0) return 0;
  if (errno != ENOENT) return 1;
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return 1;
  char dir[kPathCap];
  if (slash == nullptr) {
    if (strcpy_s(dir, sizeof dir, ".") != EOK) return 1;
  } else if (slash == path) {
    if (strcpy_s(dir, sizeof dir, "/") != EOK) return 1;
  } else if (strncpy_s(dir, sizeof dir, path, static_cast<size_t>(slash - path)) != EOK) {
    return 1;
  }
  char rdir[kPathCap];
  if (port::realpath(dir, rdir, sizeof rdir) != 0) return 1;
  const char *sep = strcmp(rdir, "/") == 0 ? "" : "/";
  return snprintf_s(out, cap, cap - 1, "%s%s%s", rdir, sep, base) < 0 ? 1 : 0;
}

}  // namespace

extern "C" BSP_API u32 dc_log_save_log(const char *path) {
  NoCancel nc;
  dc_log_module *pub = load_public();
  if (pub == nullptr) {
    printf("Log not init\n");
    return 0xFFFFFFFFu;
  }
  if (path == nullptr) {
    printf("File is NULL \n");
    return 0xFFFFFFFEu;
  }
  DcPtr<char> resolved(static_cast<char *>(dc_malloc(kPathCap + 1, kMallocId)));
  if (!resolved) {
    printf("malloc filepath failed\n");
    return 0xFFFFFFFEu;
  }
  if (strnlen_s(path, kPathCap) >= kPathCap) {
    printf("check file path failed\n");
    return 0xFFFFFFFEu;
  }
  if (resolve_save_path(path, resolved.get(), kPathCap + 1) != 0) {
    printf("get file realpath failed\n");
    return 0xFFFFFFFFu;
  }
  const Window *w = window_of(pub);
  u32 len = ring::bounded_len(pub->area, w->bound);
  u32 pos = ring::ld(pub->area, ring::kPosOff);
  if (pos >= len) {
    printf("WritePos length out of BuffLen\n");
    return 0xFFFFFFFDu;
  }
  int fd = port::open(resolved.get(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) port::close(fd);
    printf("open %s failed\n", resolved.get());
    return 0xFFFFFFFEu;
  }
  size_t put = fwrite(ring::data(pub->area), 1, pos, f);
  int closed = fclose(f);
  if (put != pos || closed != 0) {
    printf("write %s failed\n", resolved.get());
    return 0xFFFFFFFEu;
  }
  return 0;
}

extern "C" BSP_API void dc_log_clear_pub_log(void) {
  NoCancel nc;
  dc_log_module *pub = load_public();
  if (pub != nullptr) clear_window(pub);
}

extern "C" BSP_API u32 dc_log_config_phy_mem_area(const void *areas, u32 count) {
  NoCancel nc;
  if (areas == nullptr || count == 0) return DC_LOG_ERR_PARAM;
  std::lock_guard<std::mutex> g(g_config_mu);
  g_pstrPhyMemArea = nullptr;
  dc_free(g_owned_areas);
  g_owned_areas = nullptr;
  g_dwMemAreaNum = 0;
  u64 bytes = static_cast<u64>(count) * sizeof(dc_log_mem_area);
  if (bytes > 0xFFFFFFFFull) return DC_LOG_ERR_NOMEM;
  auto *copy = static_cast<dc_log_mem_area *>(dc_malloc(static_cast<u32>(bytes), kMallocId));
  if (copy == nullptr) return DC_LOG_ERR_NOMEM;
  (void)memcpy_s(copy, static_cast<size_t>(bytes), areas, static_cast<size_t>(bytes));
  g_owned_areas = copy;
  g_pstrPhyMemArea = copy;
  g_dwMemAreaNum = count;
  return 0;
}
