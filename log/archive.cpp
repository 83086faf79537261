// Log archives: everything the library knows packed into one gzip-compressed
// tar, the numbered series of archives, their configuration and the
// periodic log-dump task.
//
// An archive is built in a private staging directory with in-process file
// copies and one tar run from an argument vector (no shell ever sees a
// path). It is written under a temporary name and renamed into place once
// tar has finished with success, so a failed build never costs the archive
// that was there. The memory areas and windows are cleared only after that.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <mutex>

#include "bsp/log.h"
#include "bsp/logsave.h"
#include "bsp/logwin.h"
#include "bsp/os.h"
#include "bsp/task.h"
#include "bsp/uio.h"
#include "log/archive_files.h"
#include "log/log_windows.h"
#include "runtime/log/log_core.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

extern "C" {
BSP_API char *g_szLogSaveDir = nullptr;
BSP_API u32 g_dwMaxLogSaveNum = 5;
}

namespace bsp::logsave {

namespace {

constexpr u32 kLogNotice = 0x1B10003u;
constexpr u32 kLogWarn = 0x1B10002u;
constexpr u32 kMallocId = DC_LOGSAVE_ERR_PARAM;
constexpr u64 kHookCtx = 0x400000000ull;  // the hook context of the archive commands
constexpr u32 kAreaMax = 0x400000u;
constexpr u32 kVersionLen = 1024;
constexpr size_t kRegionPathMax = 64;
constexpr const char *kRegionsDir = "/proc/kbox/regions";
constexpr const char *kStageLock = "/tmp/BOXTEMP.lock";
constexpr const char *kKernelFiles[] = {"/proc/cmdline", "/proc/mtd", "/proc/mtrc", "/proc/ekbox"};

// One archive build at a time in this process: builds share the staging
// directory.
std::mutex g_build_mu;

// The file-info record (which staging files are moved where afterwards).
std::mutex g_info_mu;
dc_log_file_info g_info = [] {
  dc_log_file_info i{};
  const char *names[] = {"UBOOT", "CBBLOG", "cmdline", "mtd", "mtrc", "VER.TXT", "ekbox"};
  for (u32 k = 0; k < 7; k++) (void)strcpy_s(i.names[k], sizeof i.names[k], names[k]);
  i.count = 7;
  return i;
}();

// The copy of g_szLogSaveDir this library made (a value the host wrote
// itself is never freed here).
char *g_owned_dir = nullptr;

bool fmt(char *out, size_t cap, const char *f, const char *a, const char *b) {
  return snprintf_s(out, cap, cap - 1, f, a, b) > 0;
}

// ---- The staged pieces --------------------------------------------------

void save_version(const Stage &st) {
  char path[kPathCap];
  if (!fmt(path, sizeof path, "%s/%s", st.dir, "VER.TXT")) {
    dc_log_msg(kLogNotice, "save_ver_to_file failed!\n");
    return;
  }
  struct stat sb;
  if (port::lstat(path, &sb) == 0) printf("[save_ver_to_file] file existed\n");
  port::Fd fd(port::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd.ok()) {
    dc_log_msg(kLogNotice, "save_ver_to_file failed!\n");
    return;
  }
  dc_log_version_cb cb = logcore::version_callback();
  if (cb == nullptr) return;
  char text[kVersionLen] = {};
  if (cb(text, sizeof text) != 0) return;
  text[sizeof text - 1] = '\0';
  if (!write_all(fd.get(), text, strlen(text))) {
    printf("[save_ver_to_file] write err\n");
    dc_log_msg(kLogNotice, "save_ver_to_file failed!\n");
  }
}

void save_regions(const Stage &st) {
  DIR *d = port::active().opendir(kRegionsDir);
  if (d == nullptr) {
    dc_log_msg(kLogNotice, "dwCbbLogSavePath failed!\n");
    return;
  }
  while (struct dirent *e = port::active().readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char src[kRegionPathMax];
    if (snprintf_s(src, sizeof src, sizeof src - 1, "%s/%s", kRegionsDir, e->d_name) <= 0) {
      dc_log_msg(kLogNotice, "dwCbbLogSavePath failed!\n");
      break;
    }
    char dst[kPathCap];
    if (!fmt(dst, sizeof dst, "%s/%s", st.dir, e->d_name)) continue;
    (void)copy_file(src, dst);  // an entry that cannot be opened is skipped
  }
  port::active().closedir(d);
}

// What a build saved: the WritePos of each window, for clearing later.
struct SavedWindow {
  dc_log_module *w;
  u32 pos;
  bool ok;
};

struct Saved {
  SavedWindow *windows = nullptr;
  u32 nwindows = 0;
  ~Saved() { dc_free(windows); }
};

void save_windows(const Stage &st, Saved *saved) {
  u32 n = 0;
  dc_log_module *pub = __atomic_load_n(&g_dc_log_public, __ATOMIC_ACQUIRE);
  dc_log_module *mods = __atomic_load_n(&g_dc_log_module, __ATOMIC_ACQUIRE);
  for (dc_log_module *m = mods; m != nullptr; m = m->next) n++;
  if (pub != nullptr) n++;
  if (n == 0) return;
  saved->windows = static_cast<SavedWindow *>(dc_malloc_zero(static_cast<u32>(n * sizeof(SavedWindow)), kMallocId));
  char path[kPathCap];
  u32 k = 0;
  auto one = [&](dc_log_module *m, const char *file) {
    SavedWindow sw{m, 0, false};
    sw.ok = logwin::save_window(m, file, &sw.pos) == 0;
    if (saved->windows != nullptr) saved->windows[k++] = sw;
  };
  if (pub != nullptr && fmt(path, sizeof path, "%s/%s", st.dir, "CBBLOG")) one(pub, path);
  for (dc_log_module *m = mods; m != nullptr; m = m->next) {
    if (snprintf_s(path, sizeof path, sizeof path - 1, "%s/LOG_MOD%u", st.dir, m->module_id) > 0) one(m, path);
  }
  saved->nwindows = k;
}

void save_kernel_files(const Stage &st) {
  for (const char *src : kKernelFiles) {
    const char *base = strrchr(src, '/') + 1;
    char dst[kPathCap];
    if (!fmt(dst, sizeof dst, "%s/%s", st.dir, base)) {
      dc_log_msg(kLogNotice, "snprintf_s failed!rc = 0x%x\n", static_cast<unsigned>(-1));
      continue;
    }
    (void)copy_file(src, dst);  // a file the kernel does not offer is left out
  }
}

// One memory area, mapped while the build runs so it can be cleared once
// the archive is safe.
struct AreaMap {
  port::Mapping map;
  uint8_t *data = nullptr;
  u32 len = 0;
  bool saved = false;
};

struct Areas {
  AreaMap *a = nullptr;
  u32 n = 0;
  ~Areas() {
    for (u32 i = 0; i < n; i++) a[i].~AreaMap();
    dc_free(a);
  }
};

bool save_area(const Stage &st, const dc_log_mem_area &area, AreaMap *out) {
  if (area.dwLength == 0 || area.dwLength > kAreaMax) {
    printf("the parameter pMem->dwLength is too big than 4M or zero, pMem->dwLength: 0x%x\n", area.dwLength);
    return false;
  }
  void *base = nullptr;
  u64 off = 0;
  i32 ret = uio_get_vaddr_with_phy_addr(area.addr, area.dwLength, 0, &base, &off);
  if (ret != 0) {
    printf("get uio vaddr by phy addr(0x%llx) size(0x%x) err, iret<%d>\n", static_cast<unsigned long long>(area.addr),
           area.dwLength, ret);
    return false;
  }
  out->map = port::Mapping(base, static_cast<size_t>(off) + area.dwLength);
  out->data = static_cast<uint8_t *>(base) + off;
  out->len = area.dwLength;
  char name[sizeof area.name + 1] = {};
  memcpy(name, area.name, sizeof area.name);
  char path[kPathCap];
  if (name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
      !fmt(path, sizeof path, "%s/%s", st.dir, name)) {
    return false;
  }
  port::Fd fd(port::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd.ok()) return false;
  if (!write_all(fd.get(), out->data, out->len)) {
    // The file exists but does not hold the whole area: the area keeps
    // its contents.
    printf("[dwCbbLogSaveMemAreaToFile] write err\n");
    return false;
  }
  out->saved = fd.reset() == 0;
  return out->saved;
}

void save_areas(const Stage &st, Areas *areas) {
  const dc_log_mem_area *list = g_pstrPhyMemArea;
  u32 n = g_dwMemAreaNum;
  if (list == nullptr || n == 0) return;
  areas->a = static_cast<AreaMap *>(dc_malloc_zero(static_cast<u32>(n * sizeof(AreaMap)), kMallocId));
  if (areas->a == nullptr) {
    dc_log_msg(kLogNotice, "dwCbbLogSaveAllMemAreaToFiles failed!\n");
    return;
  }
  for (u32 i = 0; i < n; i++) new (&areas->a[i]) AreaMap();
  areas->n = n;
  bool all = true;
  for (u32 i = 0; i < n; i++) all &= save_area(st, list[i], &areas->a[i]);
  if (!all) dc_log_msg(kLogNotice, "dwCbbLogSaveAllMemAreaToFiles failed!\n");
}

void clear_areas(Areas *areas) {
  for (u32 i = 0; i < areas->n; i++) {
    AreaMap &m = areas->a[i];
    if (m.saved) memset(m.data, 0, m.len);
    m.map.reset();
  }
}

u32 move_selected(const Stage &st) {
  dc_log_file_info info;
  {
    std::lock_guard<std::mutex> g(g_info_mu);
    info = g_info;
  }
  if (info.dir[0] == '\0' || info.count == 0) return 0;
  for (u32 i = 0; i < info.count && i < DC_LOGSAVE_MOVE_NAMES; i++) {
    char src[kPathCap], dst[kPathCap];
    if (!fmt(src, sizeof src, "%s/%s", st.dir, info.names[i]) ||
        !fmt(dst, sizeof dst, "%s/%s", info.dir, info.names[i])) {
      return DC_LOGSAVE_ERR_FORMAT;
    }
    (void)move_file(src, dst);  // a file that was not staged is not moved
  }
  return 0;
}

}  // namespace

// Puts a built archive where it belongs (false: it is not in place, and
// has been removed).
using Place = bool (*)(const char *built, const char *dir);

// Builds the archive at path and, with place, moves it on; once it is in
// place the areas are cleared and *saved tells which window text went into
// it.
u32 build_archive(const char *path, Saved *saved, Place place = nullptr, const char *dir = nullptr) {
  if (path == nullptr) return DC_LOGSAVE_ERR_PARAM;
  std::lock_guard<std::mutex> g(g_build_mu);
  // Builds of other processes use the same staging directory: they take
  // turns through a file lock. Without the lock this build stages in a
  // private directory of its own instead.
  port::Fd lock(port::open(kStageLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool locked = false;
  if (lock.ok()) {
    int rc;
    while ((rc = port::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    locked = rc == 0;
  }
  // The stage lives on the heap: the log-dump task has a small stack.
  Stage *stp = static_cast<Stage *>(dc_malloc_zero(sizeof(Stage), kMallocId));
  if (stp == nullptr) return DC_LOGSAVE_ERR_NOMEM;
  struct Release {
    Stage *p;
    ~Release() { dc_free(p); }
  } release{stp};
  Stage &st = *stp;
  if (!stage_open(DC_LOGSAVE_STAGE_DIR, &st, !locked)) {
    dc_log_msg(kLogNotice, "dc_log_delete_tmpdir failed!\n");
    return DC_LOGSAVE_ERR_OPEN;
  }
  save_version(st);
  save_regions(st);
  save_windows(st, saved);
  save_kernel_files(st);
  Areas areas;
  save_areas(st, &areas);

  const char *members[] = {st.member};
  u32 r = make_tgz(st.parent, path, members, 1, kHookCtx);
  if (r == 0 && place != nullptr && !place(path, dir)) r = DC_LOGSAVE_ERR_OPEN;
  if (r == 0) {
    clear_areas(&areas);
    r = move_selected(st);
    if (r != 0) return r;  // the staged files stay for the operator
  }
  if (!stage_close(&st)) dc_log_msg(kLogNotice, "dc_log_delete_tmpdir failed!\n");
  return r;
}

namespace {

// Moves the series on by one and renames the fresh archive into slot 0.
bool place_in_series(const char *fresh, const char *dir) {
  char base[kPathCap];
  if (!fmt(base, sizeof base, "%s/%s", dir, "CBBLOG")) return false;
  u32 n = g_dwMaxLogSaveNum;
  char from[kPathCap], to[kPathCap];
  if (n > 1) {
    if (snprintf_s(to, sizeof to, sizeof to - 1, "%s%u.TGZ", base, n - 1) > 0) (void)port::unlink(to);
    for (u32 i = n - 1; i-- > 0;) {
      if (snprintf_s(from, sizeof from, sizeof from - 1, "%s%u.TGZ", base, i) <= 0 ||
          snprintf_s(to, sizeof to, sizeof to - 1, "%s%u.TGZ", base, i + 1) <= 0) {
        continue;
      }
      if (port::rename(from, to) == 0) (void)set_mode(to, 0660);  // a planted link is not followed
    }
  }
  if (snprintf_s(to, sizeof to, sizeof to - 1, "%s%u.TGZ", base, 0u) <= 0 || port::rename(fresh, to) != 0) {
    dc_log_msg(kLogNotice, "archive %s cannot be put in place(%d)\n", fresh, errno);
    port::unlink(fresh);
    return false;
  }
  return true;
}

}  // namespace

u32 save_all_logs() {
  const char *dir = g_szLogSaveDir;
  bool is_default = dir == nullptr;
  if (is_default) {
    dir = DC_LOGSAVE_DEFAULT_DIR;
    (void)port::mkdir("/orvane/ofs1/bios", 0770);
    (void)port::mkdir(DC_LOGSAVE_DEFAULT_DIR, 0770);
  } else if (strnlen_s(dir, DC_LOGSAVE_DIR_MAX) >= DC_LOGSAVE_DIR_MAX) {
    printf("File path length too long, must less %d", static_cast<int>(DC_LOGSAVE_DIR_MAX));
    return DC_LOGSAVE_ERR_PARAM;
  }
  char base[kPathCap], fresh[kPathCap];
  if (!fmt(base, sizeof base, "%s/%s", dir, "CBBLOG") || !fmt(fresh, sizeof fresh, "%s/%s", dir, "CBBLOG.new.TGZ")) {
    return DC_LOGSAVE_ERR_FORMAT;
  }
  // The new archive is made first; the series moves on only once it exists,
  // and the areas are cleared only once it is archive 0.
  Saved saved;
  u32 r = build_archive(fresh, &saved, place_in_series, dir);
  if (r != 0) return r;

  // The archive is in place: the text it holds leaves the windows.
  for (u32 i = 0; i < saved.nwindows; i++) {
    if (saved.windows[i].ok) logwin::clear_window_saved(saved.windows[i].w, saved.windows[i].pos);
  }
  logwin::log_start_line("@after log backup");
  return 0;
}

// ---- The log-dump task ---------------------------------------------------

namespace {

std::mutex g_dump_mu;
void *g_dump_task = nullptr;
char g_dump_path[kPathCap];
i32 g_dump_period = DC_LOGSAVE_DUMP_DEFAULT_PERIOD;

void dump_main(u64) {
  for (;;) {
    while (dc_task_sleep_second(g_dump_period) != 0) dc_log_msg(kLogWarn, "dc_task_sleep_second error\n");
    Saved saved;
    (void)build_archive(g_dump_path, &saved);
  }
}

}  // namespace

u32 dump_init(const char *path, i32 period) {
  if (path == nullptr) path = DC_LOGSAVE_DUMP_DEFAULT_PATH;
  if (period == 0) period = DC_LOGSAVE_DUMP_DEFAULT_PERIOD;
  if (period < 0) {
    dc_log_msg(DC_LOG_CODE_NOTICE, "dc_log_dump_init: period %d is not positive\n", period);
    return DC_LOGSAVE_ERR_PARAM;
  }
  std::lock_guard<std::mutex> g(g_dump_mu);
  if (g_dump_task != nullptr) {
    dc_log_msg(DC_LOG_CODE_NOTICE, "dc_log_dump_init: BspLogDump already runs\n");
    return DC_LOGSAVE_ERR_PARAM;
  }
  if (strcpy_s(g_dump_path, sizeof g_dump_path, path) != 0) return DC_LOGSAVE_ERR_PARAM;
  g_dump_period = period;
  void *h = nullptr;
  u32 r = dc_task_create(&h, "BspLogDump", dump_main, 0, 1, 32768, 1);
  if (r == 0) g_dump_task = h;
  return r;
}

u32 config_dir_and_num(const char *dir, u32 num) {
  if (dir == nullptr || num > DC_LOGSAVE_MAX_NUM) return DC_LOGSAVE_ERR_PARAM;
  size_t len = strnlen_s(dir, kPathCap);
  if (len >= kPathCap) return DC_LOGSAVE_ERR_PARAM;
  char *copy = static_cast<char *>(dc_malloc(static_cast<u32>(len + 1), kMallocId));
  if (copy == nullptr) return DC_LOGSAVE_ERR_NOMEM;
  (void)strcpy_s(copy, len + 1, dir);
  char *old = g_szLogSaveDir;
  g_szLogSaveDir = copy;
  g_dwMaxLogSaveNum = num;
  // Only a copy made here is released; a value the host set stays its own.
  if (old != nullptr && old == g_owned_dir) dc_free(old);
  g_owned_dir = copy;
  return 0;
}

// A name moved out of the staging directory must stay a plain file name.
bool plain_name(const char *name, size_t cap) {
  size_t n = strnlen_s(name, cap);
  return n > 0 && n < cap && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

u32 config_file_info(const void *cfg) {
  if (cfg == nullptr) {
    dc_log_msg(kLogNotice, "pfile_config is null!\n");
    return DC_LOGSAVE_ERR_PARAM;
  }
  dc_log_file_info in;
  memcpy(&in, cfg, sizeof in);
  if (in.count >= DC_LOGSAVE_MOVE_NAMES + 1) {
    dc_log_msg(kLogNotice, "file_num exceed the upper limit!\n");
    return DC_LOGSAVE_ERR_PARAM;
  }
  if (in.dir[0] == '\0') {
    dc_log_msg(kLogNotice, "pathname is not set !\n");
    return DC_LOGSAVE_ERR_PARAM;
  }
  if (strnlen_s(in.dir, sizeof in.dir) >= sizeof in.dir) return DC_LOGSAVE_ERR_PARAM;
  for (u32 i = 0; i < in.count; i++) {
    if (!plain_name(in.names[i], sizeof in.names[i])) {
      dc_log_msg(kLogNotice, "file name %u is not a plain name\n", i);
      return DC_LOGSAVE_ERR_PARAM;
    }
  }
  std::lock_guard<std::mutex> g(g_info_mu);
  if (in.count > 0) {
    g_info = in;
  } else {
    memcpy(g_info.dir, in.dir, sizeof g_info.dir);
  }
  return 0;
}

u32 uboot_empty() {
  const dc_log_mem_area *list = g_pstrPhyMemArea;
  u32 n = g_dwMemAreaNum;
  if (list == nullptr) {
    printf("the parameter err, pMem = NULL or pMem->dwLength is too big thran 4M\n");
    return 1;
  }
  for (u32 i = 0; i < n; i++) {
    const dc_log_mem_area &a = list[i];
    if (a.dwLength > kAreaMax) {
      printf("the parameter err, pMem = NULL or pMem->dwLength is too big thran 4M\n");
      return 1;
    }
    if (strncmp(a.name, "UBOOT", 5) != 0) continue;
    void *base = nullptr;
    u64 off = 0;
    i32 ret = uio_get_vaddr_with_phy_addr(a.addr, a.dwLength, 0, &base, &off);
    if (ret != 0) {
      printf("[dc_uboot_empty] uio_get_vaddr_with_phy_addr(0x%llx, 0x%x) err, ret<%u>\n",
             static_cast<unsigned long long>(a.addr), a.dwLength, static_cast<unsigned>(ret));
      return 0;
    }
    port::Mapping map(base, static_cast<size_t>(off) + a.dwLength);
    const volatile uint8_t *p = static_cast<const uint8_t *>(base) + off;
    for (u32 w = 0; w + 4 <= a.dwLength; w += 4) {
      if ((p[w] | p[w + 1] | p[w + 2] | p[w + 3]) != 0) return 0;
    }
    return 2;
  }
  return 0;
}

}  // namespace bsp::logsave

using namespace bsp::logsave;

extern "C" {

BSP_API u32 dc_log_save_to_file(const char *path) {
  Saved saved;
  return build_archive(path, &saved);
}

BSP_API u32 dc_log_save_all_logs(void) { return save_all_logs(); }

BSP_API u32 dc_log_config_dir_and_num(const char *dir, u32 num) { return config_dir_and_num(dir, num); }

BSP_API u32 dc_log_config_file_info(const void *cfg) { return config_file_info(cfg); }

BSP_API u32 dc_log_dump_init(const char *path, i32 period) { return dump_init(path, period); }

BSP_API u32 dc_uboot_empty(void) { return uboot_empty(); }

}  // extern "C"
