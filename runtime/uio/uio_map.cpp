// Mapping of UIO windows: by device and window name, by the physical range a
// window covers, address windows for callers outside the library, and the
// mapping-support and PCIe registration requests of the UIO drivers.
//
// A window is selected by the mapping offset: window N of a device is mapped
// at N times the page size of its node and starts at the beginning of the
// page that holds the window's start; the window's in-page offset (sysfs
// "offset") locates its first byte inside that page.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include "bsp/os.h"
#include "bsp/uio.h"
#include "runtime/securec/securec.h"
#include "runtime/uio/uio_internal.h"
#include "runtime/task/cancel.h"

using namespace bsp;
using namespace bsp::uio;

namespace {

// Longest node path of the mapping functions (characters).
constexpr size_t kNodeNameMax = 63;

// Builds "/dev/<name>" into buf (kNodeNameMax + 2 bytes). False when the
// name is not one path component or the path would be longer than max.
bool node_path(char *buf, size_t n, size_t max, const char *name) {
  if (!valid_name(name)) return false;
  size_t cap = max + 1 < n ? max + 1 : n;
  return snprintf_s(buf, cap, cap - 1, "/dev/%s", name) >= 0;
}

// Maps len bytes of the node at path, shared and read-write, at off.
// Returns 0, -1 when the node cannot be opened, -3 when the mapping fails.
i32 map_node(const char *path, u64 len, off_t off, void **base) {
  int stage = 0;
  port::Fd fd = open_node(path, false, &stage);
  if (!fd.ok()) return -1;
  if (len == 0 || len > SIZE_MAX) return -3;
  void *p = port::mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), off);
  if (p == MAP_FAILED) return -3;
  *base = p;
  return 0;
}

// The support answer of "/dev/uio_mmap": 2 not yet asked, 1 or 0.
std::atomic<i32> g_mmap_support{2};

}  // namespace

extern "C" BSP_API i32 uio_mmap(const uio_map_info *info, void **vaddr) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  if (info == nullptr || vaddr == nullptr || info->map_index < 0 || info->map_index >= UIO_MAX_NUM) return -1;
  const u64 len = static_cast<u64>(info->offset) + info->size;
  const off_t off = static_cast<off_t>(info->map_index) * static_cast<off_t>(page_size());

  // A window of a numbered device is reached through "/dev/uio<N>"; a
  // record of a device found by its own name (dev_name other than
  // "uio<N>") goes to "/dev/<name>" directly, so that a numbered device of
  // the same number is never mapped in its place.
  char numbered[32];
  if (snprintf_s(numbered, sizeof numbered, sizeof numbered - 1, "uio%u", info->dev_index) < 0) return -1;
  const bool named = info->dev_name != nullptr && strcmp(info->dev_name, numbered) != 0;

  char path[kNodeNameMax + 2];
  void *base = nullptr;
  i32 r = -1;
  if (!named) {
    if (node_path(path, sizeof path, kNodeNameMax, numbered)) r = map_node(path, len, off, &base);
  } else if (node_path(path, sizeof path, kNodeNameMax, info->dev_name)) {
    r = map_node(path, len, off, &base);
  }
  if (r != 0) return r;
  *vaddr = static_cast<u8 *>(base) + info->offset;
  return 0;
}

namespace {

// uio_get_index; *named tells whether the device was found by its own name.
i32 get_index(const char *dev_name, const char *map_name, u32 *dev, u32 *map, bool *named_out) {
  if (dev_name == nullptr || map_name == nullptr || dev == nullptr || map == nullptr || !valid_name(dev_name)) {
    printf("Some parameter is illegal\n");
    return -1;
  }
  bool named = false;
  i32 d = find_dev(0, dev_name, nullptr, &named);
  if (d < 0) {
    printf("find uio dev(%s) failed, _uio_index[%d]\n", dev_name, d);
    return -2;
  }
  i32 m = find_dev_map(static_cast<u32>(d), 0, map_name, nullptr, named);
  if (m < 0) {
    printf("find map(%s) of uio dev(%s) failed, _map_index[%d]\n", map_name, dev_name, m);
    return -3;
  }
  *dev = static_cast<u32>(d);
  *map = static_cast<u32>(m);
  *named_out = named;
  return 0;
}

}  // namespace

extern "C" BSP_API i32 uio_get_index(const char *dev_name, const char *map_name, u32 *dev, u32 *map) {
  bsp::NoCancel nc;
  bool named = false;
  return get_index(dev_name, map_name, dev, map, &named);
}

extern "C" BSP_API i32 uio_get_vaddr_by_name(const char *dev_name, const char *map_name, u64 len, u32 flags,
                                             void **vaddr) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  if (dev_name == nullptr || map_name == nullptr || vaddr == nullptr || len == 0 || len > SIZE_MAX ||
      !valid_name(dev_name)) {
    printf("para is NULL\n");
    return -1;
  }
  u32 dev = 0, map = 0;
  bool named = false;
  i32 r = get_index(dev_name, map_name, &dev, &map, &named);
  if (r != 0) {
    printf("uio_get_index %s/%s err, ret:%x\n", dev_name, map_name, static_cast<unsigned>(r));
    return -2;
  }
  // A device found by its own name is reached through its table entry's
  // node; otherwise dev is the number of a uio<N> device.
  char numbered[32];
  const char *tname = named ? table_name(dev) : nullptr;
  const char *node = numbered;
  if (tname != nullptr && strcmp(tname, dev_name) == 0)
    node = tname;
  else if (snprintf_s(numbered, sizeof numbered, sizeof numbered - 1, "uio%u", dev) < 0)
    node = nullptr;
  char path[kNodeNameMax + 3];
  if (node == nullptr || !node_path(path, sizeof path, kNodeNameMax + 1, node)) {
    printf("get adapt uio full-path name(%s) err, ret:%x\n", dev_name, static_cast<unsigned>(-1));
    return -3;
  }
  int stage = 0;
  port::Fd fd = open_node(path, (flags & UIO_MAP_CACHED) == 0, &stage);
  if (!fd.ok()) {
    if (stage == 1) {
      printf("get real path(%s) err\n", path);
      return -4;
    }
    printf("open %s err, errno:%d\n", path, errno);
    return -5;
  }
  const off_t off = static_cast<off_t>(map) * static_cast<off_t>(page_size());
  void *p = port::mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), off);
  if (p == MAP_FAILED || p == nullptr) {
    printf("mmap fails, errno:%d\n", errno);
    return -6;
  }
  *vaddr = p;
  return 0;
}

namespace {

// The window of the class tree that holds a physical range.
struct PhysMatch {
  char dir[NAME_MAX + 1];
  i32 map;
  u64 addr;
  u64 inpage;  // the window's offset inside its first page
};

// Whether [phys, phys + len) lies inside [addr, addr + size), computed
// without sums that could wrap. A window whose last byte would lie beyond
// the top of the address space is not trusted.
bool range_inside(u64 phys, u64 len, u64 addr, u64 size) {
  if (size == 0 || size - 1 > UINT64_MAX - addr) return false;
  if (phys < addr || len > size) return false;
  return phys - addr <= size - len;
}

// Scans the class tree in directory order. Returns 0 with *out filled, -1
// when the class directory cannot be read, -2 when no window holds the range.
i32 match_phys(u64 phys, u64 len, PhysMatch *out) {
  Dir dir(kClassDir);
  if (!dir.ok()) return -1;
  char path[kSysPathLen];
  while (struct dirent *e = dir.next()) {
    for (i32 m = 0; m < UIO_MAX_PHY_MAPS; m++) {
      u64 addr = 0, size = 0;
      if (snprintf_s(path, sizeof path, sizeof path - 1, "%s/%s/maps/map%d/addr", kClassDir, e->d_name, m) < 0 ||
          !read_unsigned(path, kFileTextMax + 1, UINT64_MAX, &addr))
        continue;
      if (snprintf_s(path, sizeof path, sizeof path - 1, "%s/%s/maps/map%d/size", kClassDir, e->d_name, m) < 0 ||
          !read_unsigned(path, kFileTextMax + 1, UINT64_MAX, &size))
        continue;
      if (!range_inside(phys, len, addr, size)) continue;
      if (strcpy_s(out->dir, sizeof out->dir, e->d_name) != EOK) continue;
      // The mapping starts at the page that holds the window's start; the
      // kernel states the in-page position in "offset" (else derived).
      u64 inpage = 0;
      if (snprintf_s(path, sizeof path, sizeof path - 1, "%s/%s/maps/map%d/offset", kClassDir, e->d_name, m) < 0 ||
          !read_unsigned(path, kFileTextMax + 1, UINT32_MAX, &inpage))
        inpage = addr & (page_size() - 1);
      out->map = m;
      out->addr = addr;
      out->inpage = inpage;
      return 0;
    }
  }
  return -2;
}

}  // namespace

extern "C" BSP_API i32 uio_get_vaddr_with_phy_addr(u64 phys, u32 len, u32 flags, void **vbase, u64 *offset) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  // The range's last byte must not lie beyond the top of the address space.
  if (vbase == nullptr || offset == nullptr || len == 0 || static_cast<u64>(len) - 1 > UINT64_MAX - phys) {
    printf("some par is illeagel.\n");
    return -1;
  }
  PhysMatch match;
  i32 r = match_phys(phys, len, &match);
  if (r != 0) {
    printf("mathch uio map failed, len(0x%x), ret:%d.\n", len, r);
    return -2;
  }
  char path[kNodeNameMax + 2];
  if (!node_path(path, sizeof path, kNodeNameMax, match.dir)) {
    printf("get adapt uio full-path name(%s) err, ret:%x\n", match.dir, static_cast<unsigned>(-1));
    return -3;
  }
  int stage = 0;
  port::Fd fd = open_node(path, (flags & UIO_MAP_CACHED) == 0, &stage);
  if (!fd.ok()) {
    if (stage == 1) {
      printf("get real path err, %s\n", path);
      return -4;
    }
    printf("open %s failed, errno:%d\n", path, errno);
    return -5;
  }
  const u64 data_off = (phys - match.addr) + match.inpage;
  const u64 map_len = data_off + len;
  if (map_len < data_off || map_len > SIZE_MAX) {
    printf("mmap failed, errno:%d\n", EINVAL);
    return -6;
  }
  const off_t off = static_cast<off_t>(match.map) * static_cast<off_t>(page_size());
  void *p = port::mmap(nullptr, static_cast<size_t>(map_len), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), off);
  if (p == MAP_FAILED || p == nullptr) {
    printf("mmap failed, errno:%d\n", errno);
    return -6;
  }
  *vbase = p;
  *offset = data_off;
  return 0;
}

extern "C" BSP_API void *uio_lib_map(const char *dev_name, const char *map_name, u32 *size) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  if (dev_name == nullptr || map_name == nullptr || !valid_name(dev_name)) {
    printf("[uio lib] param is NULL\n");
    return nullptr;
  }
  bool named = false;
  i32 dev = find_dev(0, dev_name, nullptr, &named);
  if (dev < 0) {
    printf("[uio lib] uio_find_dev %s failed, %d\n", dev_name, dev);
    return nullptr;
  }
  uio_map_info info;
  info.dev_index = 0;
  init_uio_map_info(&info);
  if (find_dev_map(static_cast<u32>(dev), 0, map_name, &info, named) < 0) {
    printf("[uio lib] uio_find_dev_map %s fail\n", map_name);
    destroy_uio_map_info(&info);
    return nullptr;
  }
  void *v = nullptr;
  i32 r = uio_mmap(&info, &v);
  if (r != 0) {
    printf("[uio lib] uio_mmap %s fail: %d\n", map_name, r);
    destroy_uio_map_info(&info);
    return nullptr;
  }
  if (size != nullptr) *size = info.size;
  destroy_uio_map_info(&info);
  return v;
}

extern "C" BSP_API i32 uio_mmap_support(void) {
  bsp::NoCancel nc;
  i32 cached = g_mmap_support.load(std::memory_order_relaxed);
  if (cached != 2) return cached;
  char real[PATH_MAX];
  if (port::realpath("/dev/uio_mmap", real, sizeof real) != 0) return 0;
  port::Fd fd(port::open(real, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return 0;
  u32 flag = 2;
  int r = port::ioctl(fd.get(), UIO_GET_SUPPORT_FLAG_CMD, &flag);
  fd.reset();
  if (r < 0) {
    printf("ioctl UIO_GET_SUPPORT_FLAG_CMD ret:%d\n", r);
    return 0;
  }
  i32 answer = flag == 1 ? 1 : 0;
  g_mmap_support.store(answer, std::memory_order_relaxed);
  return answer;
}

extern "C" BSP_API i32 uio_pcie_register(const char *dev_name, const char *map_name) {
  bsp::NoCancel nc;
  i32 support = uio_mmap_support();
  if (support != 1 || dev_name == nullptr || map_name == nullptr) {
    printf("not support uio, or input par is illegal, support flag(%d).\n", support);
    return -1;
  }
  uio_pcie_reg_info rec;
  memset(&rec, 0, sizeof rec);
  // Each name with its terminator must fit its 64-byte field.
  int err = strcpy_s(rec.dev_name, sizeof rec.dev_name, dev_name);
  if (err == EOK) err = strcpy_s(rec.map_name, sizeof rec.map_name, map_name);
  if (err != EOK) {
    printf("memcpy_s uio_name or map_name err, err:%u\n", static_cast<unsigned>(err));
    return -3;
  }
  char real[PATH_MAX];
  port::Fd fd;
  if (port::realpath("/dev/pcie0", real, sizeof real) == 0) fd.reset(port::open(real, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    printf("open %s fails, errno:%d\n", "/dev/pcie0", errno);
    return -2;
  }
  int r = port::ioctl(fd.get(), PCIE_CMD_UIO_REGISTER, &rec);
  if (r != 0) {
    printf("ioctl PCIE_CMD_UIO_REGISTER fails, ret:%d\n", r);
    return -4;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Address windows
// ---------------------------------------------------------------------------
namespace {
constexpr u64 kAddrWinFail = ~static_cast<u64>(0);
constexpr size_t kAddrWinNameMax = 64;
}  // namespace

extern "C" BSP_API u64 dc_map_addrwin(const char *name, u32 prot, u32 flags, u64 *phys, u64 *size) {
  bsp::NoCancel nc;  // cancellation waits for the caller, who owns what this returns
  nc.keep_pending();
  if (name == nullptr || phys == nullptr || size == nullptr) return kAddrWinFail;
  const size_t name_len = strnlen_s(name, kAddrWinNameMax + 1);
  if (name_len > kAddrWinNameMax) return kAddrWinFail;

  Dir dir(kClassDir);
  if (!dir.ok()) {
    printf("failed to open dir /sys/class/uio.\n");
    return kAddrWinFail;
  }
  char entry[NAME_MAX + 1] = {};
  bool found = false;
  char path[kSysPathLen];
  while (struct dirent *e = dir.next()) {
    int r = snprintf_s(path, sizeof path, sizeof path - 1, "%s/%s/name", kClassDir, e->d_name);
    if (r < 0) {
      printf("failed to construct string %s/%s/name %d\n", kClassDir, e->d_name, r);
      continue;
    }
    char text[kNodeNameMax + 1];
    long n = read_text(path, text, sizeof text);
    if (n < 0) {
      printf("failed to get uio drv name: %d\n", static_cast<int>(n));
      continue;
    }
    if (strncmp(text, name, name_len) != 0) continue;
    if (strcpy_s(entry, sizeof entry, e->d_name) != EOK) continue;
    found = true;
    break;
  }
  if (!found) {
    printf("failed to get addr win by name %s\n", name);
    return kAddrWinFail;
  }

  u64 addr = 0, len = 0;
  if (snprintf_s(path, sizeof path, sizeof path - 1, "%s/%s/maps/map0/addr", kClassDir, entry) < 0 ||
      !read_unsigned(path, 33, UINT64_MAX, &addr)) {
    printf("failed to get addr!\n");
    return kAddrWinFail;
  }
  if (snprintf_s(path, sizeof path, sizeof path - 1, "%s/%s/maps/map0/size", kClassDir, entry) < 0 ||
      !read_unsigned(path, 33, UINT64_MAX, &len)) {
    printf("failed to get size!\n");
    return kAddrWinFail;
  }
  if (len == 0) {
    printf("size should not be zero!\n");
    return kAddrWinFail;
  }
  if (len > UIO_ADDRWIN_MAX_SIZE) {
    printf("size out of range 0x%llx\n", static_cast<unsigned long long>(len));
    return kAddrWinFail;
  }
  char node[sizeof path];
  int stage = 0;
  port::Fd fd;
  if (snprintf_s(node, sizeof node, sizeof node - 1, "/dev/%s", entry) >= 0) fd = open_node(node, false, &stage);
  if (!fd.ok()) {
    printf("failed to open %s\n", node);
    return kAddrWinFail;
  }
  void *p = port::mmap(nullptr, static_cast<size_t>(len), static_cast<int>(prot), static_cast<int>(flags), fd.get(), 0);
  if (p == MAP_FAILED) {
    printf("failed to mmap %s, errno:%d\n", node, errno);
    return kAddrWinFail;
  }
  *phys = addr;
  *size = len;
  return static_cast<u64>(reinterpret_cast<uintptr_t>(p));
}

extern "C" BSP_API int dc_unmap_addrwin(void *addr, u64 len) {
  if (len > SIZE_MAX) {
    errno = EINVAL;
    return -1;
  }
  return port::munmap(addr, static_cast<size_t>(len));
}
