// UIO device and window discovery under "/sys/class/uio".
//
// Devices appear in two ways: numbered (directory uioN, the device's name in
// its "name" file) or by their own name (directory and node carry the name).
// Devices of the second kind get an index in a process-wide table of names,
// which the rest of the layer uses in place of a device number.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "bsp/os.h"
#include "bsp/uio.h"
#include "runtime/securec/securec.h"
#include "runtime/uio/uio_internal.h"
#include "runtime/task/cancel.h"

namespace bsp::uio {

size_t page_size() {
  static const size_t page = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : static_cast<size_t>(4096);
  }();
  return page;
}

long read_text(const char *path, char *buf, size_t cap) {
  if (path == nullptr || buf == nullptr || cap == 0) return -1;
  char real[PATH_MAX];
  if (port::realpath(path, real, sizeof real) != 0) return -1;
  port::Fd fd(port::open(real, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return -1;
  size_t len = 0;
  while (len + 1 < cap) {
    ssize_t r = port::read(fd.get(), buf + len, cap - 1 - len);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    len += static_cast<size_t>(r);
  }
  while (len > 0 && buf[len - 1] == '\n') len--;
  buf[len] = '\0';
  return static_cast<long>(len);
}

bool parse_unsigned(const char *text, u64 max, u64 *out) {
  if (text == nullptr) return false;
  const char *p = text;
  while (*p == ' ' || *p == '\t') p++;
  if (*p < '0' || *p > '9') return false;  // no sign, no empty text
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(p, &end, 0);
  if (errno != 0 || end == p) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
  if (*end != '\0' || v > max) return false;
  *out = static_cast<u64>(v);
  return true;
}

bool read_unsigned(const char *path, size_t cap, u64 max, u64 *out) {
  char buf[kFileTextMax + 1];
  if (cap > sizeof buf) cap = sizeof buf;
  if (read_text(path, buf, cap) < 0) return false;
  return parse_unsigned(buf, max, out);
}

bool valid_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (strchr(name, '/') != nullptr) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

char *dup_text(const char *text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text);
  if (n >= UINT32_MAX) return nullptr;
  char *p = static_cast<char *>(dc_malloc(static_cast<u32>(n + 1), kMallocModule));
  if (p == nullptr) return nullptr;
  if (memcpy_s(p, n + 1, text, n + 1) != EOK) {
    dc_free(p);
    return nullptr;
  }
  return p;
}

struct dirent *Dir::next() {
  if (d_ == nullptr) return nullptr;
  for (;;) {
    struct dirent *e = port::active().readdir(d_);
    if (e == nullptr) return nullptr;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    return e;
  }
}

port::Fd open_node(const char *path, bool sync, int *stage) {
  char real[PATH_MAX];
  if (port::realpath(path, real, sizeof real) != 0) {
    *stage = 1;
    return port::Fd();
  }
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  if (sync) flags |= O_SYNC;
  port::Fd fd(port::open(real, flags));
  if (!fd.ok()) *stage = 2;
  return fd;
}

// ---------------------------------------------------------------------------
// The named-device table
// ---------------------------------------------------------------------------
namespace {

std::mutex g_table_mu;
char *g_table[UIO_MAX_NUM];
u32 g_table_count = 0;

// Index of name in the table, adding it when absent; -2 when the table is
// full, -1 when memory runs out.
i32 table_register(const char *name) {
  std::lock_guard<std::mutex> g(g_table_mu);
  for (u32 i = 0; i < g_table_count; i++)
    if (strcmp(g_table[i], name) == 0) return static_cast<i32>(i);
  if (g_table_count >= UIO_MAX_NUM) return -2;
  char *copy = dup_text(name);
  if (copy == nullptr) return -1;
  g_table[g_table_count] = copy;
  return static_cast<i32>(g_table_count++);
}

// Builds "/sys/class/uio/<dir>/<leaf>" into buf. False when cut.
bool sys_path(char *buf, size_t n, const char *dir, const char *leaf) {
  return snprintf_s(buf, n, n - 1, "%s/%s/%s", kClassDir, dir, leaf) >= 0;
}

// Builds "/sys/class/uio/<dir>/maps/map<m>/<leaf>" into buf. False when cut.
bool map_path(char *buf, size_t n, const char *dir, i32 m, const char *leaf) {
  return snprintf_s(buf, n, n - 1, "%s/%s/maps/map%d/%s", kClassDir, dir, m, leaf) >= 0;
}

// Fills info for a matched device; the version is NULL when unreadable.
void fill_dev(uio_dev_info *info, i32 index, const char *name_path, const char *name,
              const char *version_path) {
  info->index = index;
  info->name_path = dup_text(name_path);
  info->name = dup_text(name);
  info->version = version_path != nullptr ? uio_read_file(version_path) : nullptr;
}

// Fills info from the attribute files of window m of directory dir. The
// caller's record changes only on success.
bool fill_map(uio_map_info *info, const char *dir, i32 m, const char *map_name, u32 dev_index,
              const char *dev_name) {
  char path[kSysPathLen];
  u64 offset = 0, addr = 0, size = 0;
  if (!map_path(path, sizeof path, dir, m, "offset") ||
      !read_unsigned(path, kFileTextMax + 1, UINT32_MAX, &offset))
    return false;
  if (!map_path(path, sizeof path, dir, m, "addr") || !read_unsigned(path, kFileTextMax + 1, UINT64_MAX, &addr))
    return false;
  if (!map_path(path, sizeof path, dir, m, "size") || !read_unsigned(path, kFileTextMax + 1, UINT32_MAX, &size))
    return false;
  char *mname = dup_text(map_name);
  char *dname = dup_text(dev_name);
  if (mname == nullptr || dname == nullptr) {
    dc_free(mname);
    dc_free(dname);
    return false;
  }
  info->dev_index = dev_index;
  info->map_index = m;
  info->map_name = mname;
  info->addr = addr;
  info->offset = static_cast<u32>(offset);
  info->size = static_cast<u32>(size);
  info->dev_name = dname;
  return true;
}

}  // namespace

const char *table_name(u32 idx) {
  std::lock_guard<std::mutex> g(g_table_mu);
  return idx < g_table_count ? g_table[idx] : nullptr;
}

}  // namespace bsp::uio

using namespace bsp;
using namespace bsp::uio;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
extern "C" BSP_API void init_uio_dev_info(uio_dev_info *info) {
  if (info == nullptr) {
    printf("[init_uio_dev_info error]:info is NULL\n");
    return;
  }
  info->index = -1;
  info->name_path = nullptr;
  info->name = nullptr;
  info->version = nullptr;
}

extern "C" BSP_API void destroy_uio_dev_info(uio_dev_info *info) {
  if (info == nullptr) {
    printf("destroy_uio_dev_info para is NULL\n");
    return;
  }
  dc_free(info->name_path);
  dc_free(info->name);
  dc_free(info->version);
  info->name_path = nullptr;
  info->name = nullptr;
  info->version = nullptr;
}

extern "C" BSP_API void init_uio_map_info(uio_map_info *info) {
  if (info == nullptr) {
    printf("init_uio_map_info para is NULL\n");
    return;
  }
  info->map_index = -1;
  info->map_name = nullptr;
  info->addr = 0;
  info->offset = 0;
  info->size = 0;
  info->dev_name = nullptr;
}

extern "C" BSP_API void destroy_uio_map_info(uio_map_info *info) {
  if (info == nullptr) {
    printf("destroy_uio_map_info para is NULL\n");
    return;
  }
  dc_free(info->map_name);
  dc_free(info->dev_name);
  info->map_name = nullptr;
  info->dev_name = nullptr;
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------
extern "C" BSP_API char *uio_read_file(const char *path) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  char buf[kFileTextMax + 1];
  if (read_text(path, buf, sizeof buf) < 0) return nullptr;
  return dup_text(buf);
}

namespace bsp::uio {

i32 find_dev(i32 start, const char *name, uio_dev_info *info, bool *named) {
  // The name becomes a directory of the class tree: it must be one plain
  // path component.
  if (start < 0 || !valid_name(name)) return -1;
  if (named != nullptr) *named = false;
  char path[kSysPathLen];
  char text[kFileTextMax + 1];

  // Numbered devices: uio<start>, uio<start+1>, ... until one is missing.
  for (i32 n = start; n < UIO_MAX_NUM; n++) {
    if (snprintf_s(path, sizeof path, sizeof path - 1, "%s/uio%d/name", kClassDir, n) < 0) break;
    if (read_text(path, text, sizeof text) < 0) break;
    if (strcmp(text, name) != 0) continue;
    if (info != nullptr) {
      char version[kSysPathLen];
      bool have = snprintf_s(version, sizeof version, sizeof version - 1, "%s/uio%d/version", kClassDir, n) >= 0;
      fill_dev(info, n, path, text, have ? version : nullptr);
    }
    return n;
  }

  // A device directory carrying the name itself.
  if (!sys_path(path, sizeof path, name, "name")) return -1;
  if (read_text(path, text, sizeof text) < 0 || strcmp(text, name) != 0) return -1;
  if (info != nullptr) {
    char version[kSysPathLen];
    if (!sys_path(version, sizeof version, name, "version")) {
      fill_dev(info, 0, path, text, nullptr);
      printf("sprintf_s path fialed, uio_name = %s\n", name);
      return -2;
    }
    fill_dev(info, 0, path, text, version);
  }
  if (named != nullptr) *named = true;
  return table_register(name);
}

i32 find_dev_map(u32 dev, i32 start, const char *map_name, uio_map_info *info, bool named) {
  if (start < 0 || map_name == nullptr || dev >= UIO_MAX_NUM) return -1;
  if (start >= UIO_MAX_NUM) return table_name(dev) != nullptr ? -3 : -1;
  char path[kSysPathLen];
  char text[kFileTextMax + 1];

  // Windows of the numbered device uio<dev>.
  char dir[32];
  if (!named && snprintf_s(dir, sizeof dir, sizeof dir - 1, "uio%u", dev) >= 0) {
    for (i32 m = start; m < UIO_MAX_NUM; m++) {
      if (!map_path(path, sizeof path, dir, m, "name")) break;
      if (read_text(path, text, sizeof text) < 0) break;
      if (strcmp(text, map_name) != 0) continue;
      if (info == nullptr || fill_map(info, dir, m, text, dev, dir)) return m;
      break;  // attributes unreadable or out of memory: try the named device
    }
  }

  // Windows of the named device held at table index dev.
  const char *name = table_name(dev);
  if (name == nullptr) return -1;
  for (i32 m = start; m < UIO_MAX_NUM; m++) {
    if (!map_path(path, sizeof path, name, m, "name")) return -3;
    if (read_text(path, text, sizeof text) < 0) return -3;
    if (strcmp(text, map_name) != 0) continue;
    if (info != nullptr && !fill_map(info, name, m, text, 0, name)) return -2;
    return m;
  }
  return -3;
}

}  // namespace bsp::uio

extern "C" BSP_API i32 uio_find_dev(i32 start, const char *name, uio_dev_info *info) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  return find_dev(start, name, info, nullptr);
}

extern "C" BSP_API i32 uio_find_dev_map(u32 dev, i32 start, const char *map_name, uio_map_info *info) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  return find_dev_map(dev, start, map_name, info, false);
}
