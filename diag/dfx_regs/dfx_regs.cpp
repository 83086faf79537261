// The DFX register-group dump (register ranges of UIO windows listed by
// section in a text file, shown with the UIO memory display) and the
// patrol register sampling (listed registers mapped once and copied into
// the patrol recorder on every call).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "bsp/exec.h"
#include "bsp/inspect.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/patrol.h"
#include "bsp/uio.h"
#include "diag/meminspect/meminspect_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::dfx {

const char *g_dfx_regs_cfg_file = nullptr;
const char *g_patrol_regs_cfg_file = nullptr;

namespace {

constexpr u32 kLogWarn = 0x1B30002u;     // DFX register messages, level 2
constexpr u32 kLogPatrolWarn = 0x1B40002u;
constexpr u32 kLogPatrolFail = 0x1B40001u;
constexpr u32 kAllocId = 0x1B30000u;
constexpr size_t kPathLen = 4097;
constexpr const char *kDfxUioList = "/orvane/lib/DFX_REGS_UIO.TXT";
constexpr const char *kPatrolUioList = "/orvane/lib/PATROL_REGS_UIO.TXT";
constexpr u32 kMaxItems = 4096;

struct DcFree {
  void operator()(void *p) const { dc_free(p); }
};

// A register line "dev map offset width num" of the DFX list (all
// hexadecimal); the number of fields read.
struct RegLine {
  char dev[32] = {}, map[32] = {};
  u32 offset = 0, width = 0, num = 0;
};
int scan_dfx_line(const char *line, RegLine *r) {
  return sscanf(line, "%31s %31s %x %x %x", r->dev, r->map, &r->offset, &r->width, &r->num);
}

// The section name of a line: the text between its first "[" and the next
// "]" without the blanks and control characters around it; false when the
// line is no section line.
bool section_name(const char *line, char *out, size_t out_len) {
  const char *open = strchr(line, '[');
  if (open == nullptr) return false;
  const char *close = strchr(open + 1, ']');
  if (close == nullptr) return false;
  const char *b = open + 1, *e = close;
  while (b < e && static_cast<unsigned char>(*b) <= 0x20) b++;
  while (e > b && static_cast<unsigned char>(e[-1]) <= 0x20) e--;
  if (b == e || static_cast<size_t>(e - b) >= out_len) return false;
  memcpy(out, b, static_cast<size_t>(e - b));
  out[e - b] = '\0';
  return true;
}

// One range of a register line, through the UIO display. A line whose
// count, width or offset makes no range is reported and left out.
void dump_range(const RegLine &r) {
  if (static_cast<i32>(r.num) < 1 || static_cast<i32>(r.offset) < 0 || static_cast<i32>(r.width) < 1) {
    printf("sscanf_s reg_num is {%d}, offset is {%d}, reg_width is {%d}\n", static_cast<int>(r.num),
           static_cast<int>(r.offset), static_cast<int>(r.width));
    return;
  }
  u32 ret = dc_d_phy_uio(r.dev, r.map, r.offset, r.num, r.width);
  if (ret != 0) printf("dc_d_phy_uio return error ret:%d\n", static_cast<int>(ret));
}

// Resolves the list file into a 4097-byte buffer and opens it.
enum class Open { Ok, NoMem, Path, File };
Open open_list(const char *file, FILE **f, char *resolved) {
  if (strnlen(file, kPathLen) >= kPathLen || port::realpath(file, resolved, kPathLen - 1) != 0) return Open::Path;
  port::Fd fd(port::open(resolved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  *f = fd.ok() ? fdopen(fd.get(), "r") : nullptr;
  if (*f == nullptr) {
    printf("Cannot open cfg file {%s}\n", file);
    return Open::File;
  }
  fd.release();
  return Open::Ok;
}

// ---- Patrol registers ------------------------------------------------------------

struct Item {
  u32 phy_addr;
  u32 width;
  u32 length;
  u32 unused;
  void *virt_addr;
  u32 map_size;    // bytes mapped
  u32 map_offset;  // where the line's first register lies in the mapping
};
static_assert(sizeof(void *) != 8 || sizeof(Item) == 32, "patrol register item");

struct Patrol {
  Item *items = nullptr;
  u32 count = 0;  // items filled
  u32 total = 0;  // registers of the filled items
  u32 *values = nullptr;
  bool initialised = false;
} g_patrol;

// A patrol line "dev map 0xOFF WIDTH 0xNUM"; the number of fields read.
int scan_patrol_line(const char *line, RegLine *r) {
  return sscanf(line, "%31s %31s 0x%x %u 0x%x", r->dev, r->map, &r->offset, &r->width, &r->num);
}

void release_items() {
  for (u32 i = 0; i < g_patrol.count; i++)
    if (g_patrol.items[i].virt_addr != nullptr) port::munmap(g_patrol.items[i].virt_addr, g_patrol.items[i].map_size);
  dc_free(g_patrol.items);
  dc_free(g_patrol.values);
  g_patrol.items = nullptr;
  g_patrol.values = nullptr;
  g_patrol.count = 0;
  g_patrol.total = 0;
}

u32 init_fail(u32 code) {
  dc_log_msg(kLogPatrolFail, "dc_patrol_regs_init err!rt=0x%x\r\n", code);
  return code;
}

// Maps one line's registers into *it; 0 or the step that failed (-1 device,
// -2 window, -3 node name, -4 open, -5 mapping).
int map_item(const RegLine &r, Item *it) {
  inspect::UioWindow w;
  int found = w.find(r.dev, r.map);
  if (found == -1) {
    dc_log_msg(kLogPatrolFail, "find uio dev(%s) failed, _uioIndex[%d]\n", r.dev, w.dn);
    return -1;
  }
  if (found == -2) {
    dc_log_msg(kLogPatrolFail, "find map(%s) of uio dev(%s) failed, _mapIndex[%d]\n", r.map, r.dev, w.mn);
    return -2;
  }
  const uio_map_info &mi = w.map;
  const i32 dn = w.dn, mn = w.mn;
  u64 bytes = static_cast<u64>(r.offset) + static_cast<u64>(r.width) * r.num;
  it->phy_addr = static_cast<u32>(mi.addr + r.offset);
  it->width = r.width;
  it->length = r.num;
  char node[300];
  if (!inspect::uio_node_path(r.dev, w.dev.name_path, dn, node, sizeof node)) {
    printf("snprintf_s err, ret:%d, errno:%d\n", -1, errno);
    return -3;
  }
  port::Fd fd(dc_open2(node, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    printf("open %s err, fd:%d, errno:%d\n", node, -1, errno);
    return -4;
  }
  // The window starts mi.offset bytes into its first page; the registers
  // must lie inside the window.
  if (bytes == 0 || bytes > mi.size) {
    printf("mmap size error :%u\n", static_cast<unsigned>(bytes));
    return -5;
  }
  u64 len = mi.offset + bytes;
  void *m = port::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(),
                       static_cast<off_t>(mn) * sysconf(_SC_PAGESIZE));
  if (m == MAP_FAILED || m == nullptr) {
    printf("mmap fails, errno:%d\n", errno);
    return -5;
  }
  it->virt_addr = m;
  it->map_size = static_cast<u32>(len);
  it->map_offset = mi.offset + r.offset;
  return 0;
}

u32 patrol_init() {
  u32 rc = dc_patrol_regs_config(kPatrolUioList);
  if (rc != 0) dc_log_msg(kLogPatrolFail, "UIO mode and set g_patrol_regs_cfg_file fails, ret:%x\n", rc);
  dc_log_msg(kLogPatrolFail, "UIO mode and set g_patrol_regs_cfg_file to be %s \n", g_patrol_regs_cfg_file);
  if (g_patrol_regs_cfg_file == nullptr) return init_fail(DC_DFX_ERR_PARAM);
  std::unique_ptr<char, DcFree> path(static_cast<char *>(dc_malloc(kPathLen, kAllocId)));
  if (!path) return init_fail(DC_DFX_ERR_NOMEM);
  if (memset_s(path.get(), kPathLen, 0, kPathLen) != 0) return init_fail(DC_DFX_ERR_CLEAR);
  g_patrol.initialised = true;  // from here on a failure is final
  FILE *f = nullptr;
  Open o = open_list(g_patrol_regs_cfg_file, &f, path.get());
  if (o == Open::Path) return init_fail(DC_DFX_ERR_PARAM);
  if (o != Open::Ok) return init_fail(DC_PATROL_REGS_ERR_PARAM);
  struct Close {
    FILE *f;
    ~Close() { fclose(f); }
  } close_f{f};

  char line[256];
  u32 items = 0;
  u64 total = 0;
  RegLine r;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (scan_patrol_line(line, &r) != 5) continue;
    if (r.width != 1 && r.width != 2 && r.width != 4) {
      dc_log_msg(kLogPatrolFail, "reg_width=%d err!\r\n", static_cast<int>(r.width));
      return init_fail(DC_DFX_ERR_PARAM);
    }
    items++;
    total += r.num;
    printf("regs_info_num=%u, regs_num=%u\r\n", items, static_cast<unsigned>(total));
  }
  if (items > kMaxItems) {
    dc_log_msg(kLogPatrolFail, "patrol reg item overflow(%u)\n", items);
    return init_fail(DC_DFX_ERR_PARAM);
  }
  g_patrol.items = static_cast<Item *>(dc_malloc_zero(static_cast<u32>(sizeof(Item) * (items ? items : 1)), kAllocId));
  if (g_patrol.items == nullptr || total == 0 || total > 0x3FFFFFFF) {
    dc_log_msg(kLogPatrolFail, "malloc regs info buf err!");
    release_items();
    return init_fail(DC_DFX_ERR_PARAM);
  }
  g_patrol.values = static_cast<u32 *>(dc_malloc_zero(static_cast<u32>(4 * total), kAllocId));
  if (g_patrol.values == nullptr) {
    dc_log_msg(kLogPatrolFail, "malloc regs buf err!");
    release_items();
    return init_fail(DC_DFX_ERR_PARAM);
  }

  // Second pass: at most as many items, and as many registers, as the
  // first pass counted (the file may have changed in between).
  rewind(f);
  u32 k = 0;
  u64 regs = 0;
  int step = 0;
  while (k < items && fgets(line, sizeof line, f) != nullptr) {
    int n = scan_patrol_line(line, &r);
    if (n != 5) continue;
    printf("[%u]sscanf_s ret:%d, uioname:%s, mapName:%s, offset:0x%u, reg_width:%u, reg_num:%u\n", k, n, r.dev,
           r.map, r.offset, r.width, r.num);
    if ((r.width != 1 && r.width != 2 && r.width != 4) || regs + r.num > total) {
      dc_log_msg(kLogPatrolFail, "reg_width=%d err!\r\n", static_cast<int>(r.width));
      step = -5;
      break;
    }
    step = map_item(r, &g_patrol.items[k]);
    if (step != 0) break;
    k++;
    g_patrol.count = k;
    regs += r.num;
  }
  if (step != 0) {
    dc_log_msg(kLogPatrolFail, "goto errorexit, ret = %d", step);
    g_patrol.count = k;
    release_items();
    return init_fail(DC_DFX_ERR_PARAM);
  }
  g_patrol.count = k;
  g_patrol.total = static_cast<u32>(regs);
  g_patrol.initialised = true;
  return 0;
}

}  // namespace

}  // namespace bsp::dfx

using namespace bsp;
using namespace bsp::dfx;

extern "C" {

BSP_API u32 dc_dfx_regs_config(const char *path) {
  if (path == nullptr) return DC_DFX_ERR_PARAM;
  g_dfx_regs_cfg_file = path;
  dc_log_msg(kLogWarn, "reg cfg file{%s}\n", path);
  return 0;
}

BSP_API u32 dc_dfx_regs_dump(const char *arg) {
  RegLine r;
  if (arg != nullptr && scan_dfx_line(arg, &r) == 5) {
    dump_range(r);
    return 0;
  }
  u32 rc = dc_dfx_regs_config(kDfxUioList);
  if (rc != 0) {
    dc_log_msg(kLogWarn, "UIO mode and set g_dfx_regs_cfg_file failed, ret:%d.\n", static_cast<int>(rc));
    return DC_DFX_ERR_PARAM;
  }
  dc_log_msg(kLogWarn, "UIO mode and g_dfx_regs_cfg_file is setted to be {%s}\n", g_dfx_regs_cfg_file);
  std::unique_ptr<char, DcFree> path(static_cast<char *>(dc_malloc_zero(kPathLen, kAllocId)));
  if (!path) {
    dc_log_msg(kLogWarn, "malloc err, errno:%d\n", errno);
    return DC_DFX_ERR_NOMEM;
  }
  FILE *f = nullptr;
  Open o = open_list(g_dfx_regs_cfg_file, &f, path.get());
  if (o == Open::Path) return 7;
  if (o != Open::Ok) return DC_DFX_ERR_PARAM;
  char line[256], name[256];
  bool in = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (section_name(line, name, sizeof name)) {
      in = arg == nullptr || strcmp(name, arg) == 0;
      if (in) printf("----%s----\n", name);
      continue;
    }
    if (strchr(line, '[') != nullptr) {
      in = false;
      continue;
    }
    if (!in) continue;
    int n = scan_dfx_line(line, &r);
    if (n != 5) {
      dc_log_msg(kLogWarn, "UIO mode and sscanf_s error ret:%d\n", n);
      continue;
    }
    dump_range(r);
  }
  fclose(f);
  return 0;
}

BSP_API u32 dc_dfx_regs_show(const char *arg) {
  if (arg == nullptr || arg[0] == '\0') {
    (void)dc_dfx_regs_dump(nullptr);
    return 0;
  }
  if (arg[0] != ':') return 0;
  if (dc_regex_verify(arg, "^:[a-zA-Z0-9_ _-]\\+$") != 0) return DC_DFX_ERR_PATTERN;
  (void)dc_dfx_regs_dump(arg + 1);
  return 0;
}

BSP_API u32 dc_dfx_regs_show_modules(void) {
  if (g_dfx_regs_cfg_file == nullptr) return DC_DFX_ERR_PARAM;
  std::unique_ptr<char, DcFree> path(static_cast<char *>(dc_malloc_zero(kPathLen, kAllocId)));
  if (!path) {
    printf("dc_malloc_zero err, errno:%d\n", errno);
    return DC_DFX_ERR_NOMEM;
  }
  FILE *f = nullptr;
  Open o = open_list(g_dfx_regs_cfg_file, &f, path.get());
  if (o == Open::Path) return DC_DFX_ERR_PATH;
  if (o != Open::Ok) return DC_DFX_ERR_PARAM;
  char line[256], name[256];
  while (fgets(line, sizeof line, f) != nullptr)
    if (section_name(line, name, sizeof name)) printf("%s\n", name);
  fclose(f);
  return 0;
}

BSP_API u32 dc_patrol_regs_config(const char *path) {
  if (path == nullptr) return DC_PATROL_REGS_ERR_PARAM;
  g_patrol_regs_cfg_file = path;
  dc_log_msg(kLogPatrolWarn, "reg cfg file{%s}\n", path);
  return 0;
}

BSP_API u32 dc_patrol_regs(void) {
  if (!g_patrol.initialised) {
    u32 rc = patrol_init();
    if (rc != 0) return rc;
  }
  u32 slot = 0;
  for (u32 i = 0; i < g_patrol.count; i++) {
    const Item &it = g_patrol.items[i];
    u64 a = reinterpret_cast<u64>(it.virt_addr) + it.map_offset;
    for (u32 k = 0; k < it.length && slot < g_patrol.total; k++, slot++, a += it.width) {
      switch (it.width) {
        case 1: g_patrol.values[slot] = *reinterpret_cast<const volatile u8 *>(a); break;
        case 2: g_patrol.values[slot] = *reinterpret_cast<const volatile u16 *>(a); break;
        default: g_patrol.values[slot] = *reinterpret_cast<const volatile u32 *>(a); break;
      }
    }
  }
  // The record's length field holds at most 16383 registers.
  u32 n = g_patrol.total < 16383 ? g_patrol.total : 16383;
  dc_patrol_rec rec{};
  (void)strcpy_s(rec.name, sizeof rec.name, "PATROLREGS");
  rec.len = static_cast<u16>(4 * n);
  rec.data = g_patrol.values;
  return dc_patrol_record(&rec);
}

BSP_API u32 dc_patrol_regs_show(void) {
  if (!g_patrol.initialised) {
    dc_log_msg(kLogPatrolWarn, "patrol regs is not init\n");
    return DC_PATROL_REGS_ERR_PARAM;
  }
  if (g_patrol.items == nullptr || g_patrol.count == 0) {
    dc_log_msg(kLogPatrolWarn, "get patrol regs info err\n");
    return DC_PATROL_REGS_ERR_PARAM;
  }
  for (u32 i = 0; i < g_patrol.count; i++) {
    const Item &it = g_patrol.items[i];
    printf("phy_addr:0x%08x, width:%u, length:0x%x, virt_addr= , map_size:0x%x, map_offset:0x%x\n", it.phy_addr,
           it.width, it.length, it.map_size, it.map_offset);
  }
  return 0;
}

}  // extern "C"
