// The memory display and modify commands.
//
// One display routine serves every form: units of 1, 2, 4 or 8 bytes, 16
// bytes to a line followed by the line's printable characters between
// asterisks. The forms differ in where the units come from (a single
// volatile access of the unit's width, or the caller's accessor) and in
// whether address labels are printed. Every mapping the commands make is
// exactly as long as what they show or modify, computed in 64 bits, and
// the modify dialogue stops at the end of its mapping.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bsp/inspect.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/uio.h"
#include "bsp/util.h"
#include "diag/meminspect/meminspect_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::inspect {

namespace {

constexpr u32 kPage = 4096;

u32 unit_width(u32 w) { return w == 2 || w == 4 || w == 8 ? w : 1; }

// One access of exactly `width` bytes.
u64 load(u64 addr, u32 width) {
  switch (width) {
    case 2: return *reinterpret_cast<const volatile u16 *>(addr);
    case 4: return *reinterpret_cast<const volatile u32 *>(addr);
    case 8: return *reinterpret_cast<const volatile u64 *>(addr);
    default: return *reinterpret_cast<const volatile u8 *>(addr);
  }
}

void store(u64 addr, u32 width, u64 v) {
  switch (width) {
    case 2: *reinterpret_cast<volatile u16 *>(addr) = static_cast<u16>(v); break;
    case 4: *reinterpret_cast<volatile u32 *>(addr) = static_cast<u32>(v); break;
    case 8: *reinterpret_cast<volatile u64 *>(addr) = v; break;
    default: *reinterpret_cast<volatile u8 *>(addr) = static_cast<u8>(v); break;
  }
}

void print_unit(u64 v, u32 width) {
  switch (width) {
    case 2: dc_mml_scmd_printf(" %04x", static_cast<unsigned>(v)); break;
    case 4: dc_mml_scmd_printf(" %08lx", static_cast<unsigned long>(static_cast<u32>(v))); break;
    case 8: dc_mml_scmd_printf(" %016llx", static_cast<unsigned long long>(v)); break;
    default: dc_mml_scmd_printf(" %02x", static_cast<unsigned>(v)); break;
  }
}

void blanks(u32 n) { dc_mml_scmd_printf("%*s", static_cast<int>(n), ""); }

void label(u64 s) { dc_mml_scmd_printf("%08x-%08x:", static_cast<unsigned>(s >> 32), static_cast<unsigned>(s)); }

// The display of count units from the aligned address a. fetch(addr) gives
// a unit's value; labels: shown addresses a + shown, else none.
template <class Fetch>
void display(u64 a, u32 count, u32 width, bool labels, u64 shown, Fetch fetch) {
  char col[17];
  const u64 s = a + shown;
  const u32 lead = static_cast<u32>(s % 16);
  if (labels) label(s);
  for (u32 i = 0; i < 16; i++) col[i] = i < lead ? ' ' : '.';
  col[16] = '\0';
  for (u32 i = 0; i < lead; i += width) blanks(2 * width + 1);
  u32 pos = lead;  // bytes of the line used
  for (u32 k = 0; k < count; k++) {
    u64 addr = a + static_cast<u64>(k) * width;
    if (pos == 16) {
      dc_mml_scmd_printf(" *%16s*\n", col);
      if (labels) label(addr + shown);
      memset(col, '.', 16);
      pos = 0;
    }
    u64 v = fetch(addr);
    print_unit(v, width);
    u8 bytes[8];
    memcpy(bytes, &v, sizeof bytes);  // the unit's bytes in memory order (little-endian value)
    for (u32 b = 0; b < width; b++) {
      u8 c = bytes[b];
      if (c >= 0x20 && c <= 0x7F) col[pos + b] = static_cast<char>(c);
    }
    pos += width;
  }
  if (pos < 16) {
    for (u32 i = pos; i < 16; i++) col[i] = ' ';
    for (u32 i = pos; i < 16; i += width) blanks(2 * width + 1);
  }
  dc_mml_scmd_printf(" *%16s*\n", col);
}

// Reads a line of at most 63 characters of an answer from standard input.
enum class Answer { End, Quit, Skip, Value, Bad };
Answer ask(u64 *value) {
  char line[64];
  if (fgets(line, sizeof line, stdin) == nullptr) {
    dc_mml_scmd_printf("fgets fail");
    return Answer::End;
  }
  if (line[0] == 'q') return Answer::Quit;
  if (line[0] == '\n' || (line[0] == '\r' && line[1] == '\n') || line[0] == '\0') return Answer::Skip;
  if (!parse_number(line, BSP_STR2INT_HEX, value)) return Answer::Bad;
  return Answer::Value;
}

u32 modify_width(u32 w) { return w == 8 ? 4 : (w == 2 || w == 4) ? w : 1; }

void print_current(u64 v, u32 width, bool prefix) {
  const char *f = width == 1 ? (prefix ? "0x%02x" : "%02x") : width == 2 ? (prefix ? "0x%04x" : "%04x")
                                                                         : (prefix ? "0x%08x" : "%08x");
  dc_mml_scmd_printf(f, static_cast<unsigned>(v));
}

// The default accessors: direct memory at addresses that are a multiple
// of the width.
void default_ready(dc_mem_accessor *) {}
u32 default_read(u64 addr, void *buf, u32 width, dc_mem_accessor *) {
  width = unit_width(width);
  if (addr == 0 || addr % width != 0 || buf == nullptr) return DC_DFX_ERR_PARAM;
  u64 v = load(addr, width);
  memcpy(buf, &v, width);
  return 0;
}
u32 default_write(u64 addr, const void *buf, u32 width, dc_mem_accessor *) {
  width = unit_width(width);
  if (addr == 0 || addr % width != 0 || buf == nullptr) return DC_DFX_ERR_PARAM;
  u64 v = 0;
  memcpy(&v, buf, width);
  store(addr, width, v);
  return 0;
}
dc_mem_accessor g_default = {default_ready, default_read, default_write, nullptr};

}  // namespace

bool parse_number(const char *text, i32 mode, u64 *out) {
  if (text == nullptr) return false;
  const char *p = text;
  while (*p == ' ' || *p == '\t') p++;
  bool hex = mode == BSP_STR2INT_HEX;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    if (mode == BSP_STR2INT_DEC) return false;
    hex = true;
    p += 2;
  }
  const char *digits = p;
  bool letters = false;
  while ((*p >= '0' && *p <= '9') || ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'f')) {
    if (*p > '9') letters = true;
    p++;
  }
  size_t n = static_cast<size_t>(p - digits);
  if (n == 0) return false;
  if (letters && mode == BSP_STR2INT_DEC) return false;
  if (letters) hex = true;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  if (*p != '\0') return false;
  // The largest value of 64 bits: 16 hexadecimal or 20 decimal digits.
  while (n > 1 && *digits == '0') digits++, n--;
  if (hex ? n > 16 : (n > 20 || (n == 20 && strncmp(digits, "18446744073709551615", 20) > 0))) return false;
  // The value of the digits themselves (leading zeros dropped above; the
  // bounds checked, so nothing overflows).
  u64 v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = digits[i];
    u64 d = c <= '9' ? static_cast<u64>(c - '0') : static_cast<u64>((c | 0x20) - 'a' + 10);
    v = v * (hex ? 16 : 10) + d;
  }
  *out = v;
  return true;
}

bool uio_node_path(const char *dev, const char *name_path, i32 number, char *out, size_t out_len) {
  if (dev == nullptr || strchr(dev, '/') != nullptr || strnlen(dev, 256) > 255) return false;
  char want[300];
  int w = snprintf(want, sizeof want, "/sys/class/uio/%s/name", dev);
  bool named = w > 0 && static_cast<size_t>(w) < sizeof want && name_path != nullptr && strcmp(name_path, want) == 0 &&
               strcmp(dev, ".") != 0 && strcmp(dev, "..") != 0;
  w = named ? snprintf(out, out_len, "/dev/%s", dev) : snprintf(out, out_len, "/dev/uio%d", number);
  return w > 0 && static_cast<size_t>(w) < out_len;
}

void modify(u64 addr, u32 width, u64 shown, u64 limit) {
  width = modify_width(width);
  if (addr == 0) {
    dc_mml_scmd_printf("adrs NULL\r\n");
    return;
  }
  addr -= addr % width;
  dc_mml_scmd_printf("NOTE: addr and input value are hex mode\n");
  while (limit == 0 || addr + width <= limit) {
    u64 s = addr + shown;
    dc_mml_scmd_printf("%08x-%08x: ", static_cast<unsigned>(s >> 32), static_cast<unsigned>(s));
    print_current(load(addr, width), width, false);
    dc_mml_scmd_printf("-");
    u64 v = 0;
    switch (ask(&v)) {
      case Answer::End:
      case Answer::Quit:
        return;
      case Answer::Bad:
        // Nothing is written for a value that does not read as one.
        dc_mml_scmd_printf("invalid value, unit left unchanged\n");
        continue;
      case Answer::Value:
        store(addr, width, v);
        break;
      case Answer::Skip:
        break;
    }
    addr += width;
  }
  dc_mml_scmd_printf("end of the mapped range\n");
}

}  // namespace bsp::inspect

using namespace bsp;
using namespace bsp::inspect;

extern "C" {

BSP_API void dc_d(u64 addr, i32 count, u32 width, u64 shown_offset) {
  dc_mml_scmd_printf("NOTE: addr and values are displayed in hex mode\n");
  if (count < 0) return;
  width = unit_width(width);
  u32 n = count == 0 ? 64 : static_cast<u32>(count);
  u64 a = addr - addr % width;
  display(a, n, width, true, shown_offset, [width](u64 at) { return load(at, width); });
}

BSP_API u32 dc_d_phy(u64 phys, u32 count, u32 width) {
  width = unit_width(width);
  u64 n = count == 0 ? 64 : count;
  u64 page = phys - phys % kPage;
  u64 len = phys % kPage + n * width;  // 64-bit: no wrap
  if (len > UINT32_MAX || n > INT32_MAX || phys + len < phys) {
    dc_mml_scmd_printf("display memory: range too large\n");
    return DC_DFX_ERR_PARAM;
  }
  void *base = nullptr;
  u32 r = dc_mmap(page, static_cast<u32>(len), &base);
  if (r != 0) return r;
  u64 va = reinterpret_cast<u64>(base) + phys % kPage;
  dc_d(va, static_cast<i32>(n), width, phys - va);
  return dc_munmap(base, static_cast<u32>(len));
}

BSP_API u32 dc_d_phy_uio(const char *dev, const char *map, u32 offset, u32 count, u32 width) {
  if (dev == nullptr || map == nullptr) {
    printf("%s: param is NULL\n", "dc_d_phy_uio");
    return static_cast<u32>(-1);
  }
  UioWindow w;
  int found = w.find(dev, map);
  if (found == -1) {
    dc_mml_scmd_printf("find uio dev(%s) failed, _uioIndex[%d]\n", dev, w.dn);
    dc_mml_scmd_printf("get_uio_dev_info err, ret:%d\n", -1);
    return static_cast<u32>(-1);
  }
  if (found == -2) {
    dc_mml_scmd_printf("find map(%s) of uio dev(%s) failed, _mapIndex[%d]\n", map, dev, w.mn);
    dc_mml_scmd_printf("get_uio_dev_info err, ret:%d\n", -1);
    return static_cast<u32>(-1);
  }
  const uio_map_info &mi = w.map;
  const i32 dn = w.dn, mn = w.mn;
  width = unit_width(width);
  u64 n = count == 0 ? 64 : count;  // as dc_d counts it
  u64 end = static_cast<u64>(offset) + n * width;
  // The range must lie inside the window (64-bit arithmetic: no wrap).
  if (end < 1 || end > mi.size || n > INT32_MAX) {
    dc_mml_scmd_printf("get_uio_vaddr err, ret:%d\n", -1);
    return static_cast<u32>(-2);
  }
  auto fail = [](int code) {
    dc_mml_scmd_printf("get_uio_vaddr err, ret:%d\n", code);
    return static_cast<u32>(-2);
  };
  // The node: "/dev/<name>" for a device whose class entry carries its own
  // name, else "/dev/uio<N>". A name is a single path component.
  if (strnlen(dev, 257) > 255) {
    dc_mml_scmd_printf("memcpy_s fail: length need check \n");
    return fail(-1);
  }
  char node[300];
  if (!uio_node_path(dev, w.dev.name_path, dn, node, sizeof node)) {
    dc_mml_scmd_printf("memcpy_s fail:%d\n", EINVAL);
    return fail(-1);
  }
  port::Fd fd(dc_open2(node, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    dc_mml_scmd_printf("open %s, errno:%d\n", node, errno);
    return fail(-3);
  }
  // The window starts mi.offset bytes into its first page.
  u64 len = mi.offset + end;
  long pg = sysconf(_SC_PAGESIZE);
  void *m = port::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), static_cast<off_t>(mn) * pg);
  if (m == MAP_FAILED || m == nullptr) {
    dc_mml_scmd_printf("mmap error, errno:%d\n", errno);
    return fail(-4);
  }
  fd.reset();
  u64 va = reinterpret_cast<u64>(m) + mi.offset + offset;
  dc_d(va, static_cast<i32>(n), width, mi.addr + offset - va);
  int r = port::munmap(m, len);
  if (r != 0) {
    dc_mml_scmd_printf("munmap err ret:%d\n", r);
    return static_cast<u32>(-3);
  }
  return 0;
}

BSP_API u32 dc_cmd_d(i32 argc, char **argv) {
  if (argv == nullptr) {
    dc_mml_scmd_printf("dc_cmd_d para is NULL\n");
    return 1;
  }
  if (argc < 2) {
    dc_mml_scmd_printf("args: <addr> [num] [width:1/2/4]\n");
    return 1;
  }
  u64 addr = 0, num = 1, width = 4;
  // Operands that do not read as numbers are refused rather than taken as 0.
  if (!parse_number(argv[1], BSP_STR2INT_AUTO, &addr) || (argc > 2 && !parse_number(argv[2], BSP_STR2INT_AUTO, &num)) ||
      (argc > 3 && !parse_number(argv[3], BSP_STR2INT_AUTO, &width)) || num > UINT32_MAX || width > UINT32_MAX) {
    dc_mml_scmd_printf("args: <addr> [num] [width:1/2/4]\n");
    return 1;
  }
  dc_mml_scmd_printf("display memory: start:0x%llx num:%d width:%d\n", static_cast<unsigned long long>(addr),
                     static_cast<int>(num), static_cast<int>(width));
  return dc_d_phy(addr, static_cast<u32>(num), static_cast<u32>(width));
}

BSP_API u64 dc_d_ext(dc_mem_accessor *ctx, u64 addr, u32 count, u32 width) {
  if (ctx == nullptr) ctx = &g_default;
  if (ctx->ready == nullptr || ctx->read == nullptr) return 0;
  dc_mml_scmd_printf("NOTE: memory values are displayed in hexadecimal.\n");
  width = unit_width(width);
  u32 n = count == 0 ? 64 : count > 512 ? 512 : count;
  u64 a = addr - addr % width;
  display(a, n, width, false, 0, [ctx, width](u64 at) {
    u64 v = 0;
    (void)ctx->read(at, &v, width, ctx);
    return v;
  });
  return 0;
}

BSP_API void dc_m(u64 addr, u32 width, u64 shown_offset) { modify(addr, width, shown_offset, 0); }

}  // extern "C"

namespace bsp::inspect {
namespace {

// Maps the page holding phys for a modify: 4096 bytes, 8192 when phys lies
// in the second half of its page. Returns 0 or the mapping's code.
i32 map_page(u64 phys, u32 *len, void **base, u64 *data) {
  u64 page = phys - phys % kPage;
  *len = phys % kPage <= 2048 ? 4096 : 8192;
  u64 off = 0;
  i32 r = uio_get_vaddr_with_phy_addr(page, *len, 0, base, &off);
  if (r != 0) {
    dc_mml_scmd_printf("get uio vaddr by phy addr(0x%llx) size(0x%x) err, ret<%d>\n",
                       static_cast<unsigned long long>(phys), *len, r);
    return r;
  }
  *data = reinterpret_cast<u64>(*base) + off;
  *len += static_cast<u32>(off);
  return 0;
}

}  // namespace
}  // namespace bsp::inspect

extern "C" {

BSP_API i32 dc_m_phy(u64 phys, u32 width) {
  void *base = nullptr;
  u32 len = 0;
  u64 data = 0;
  i32 r = map_page(phys, &len, &base, &data);
  if (r != 0) return r;
  u64 va = data + phys % kPage;
  modify(va, width, phys - va, reinterpret_cast<u64>(base) + len);
  return port::munmap(base, len);
}

BSP_API i32 dc_m_phy_one(u64 phys, i32 width, u32 value) {
  void *base = nullptr;
  u32 len = 0;
  u64 data = 0;
  i32 r = map_page(phys, &len, &base, &data);
  if (r != 0) return r;
  if (width == 1 || width == 2 || width == 4) {
    u64 va = data + phys % kPage;
    va -= va % static_cast<u32>(width);  // device memory takes aligned units only
    store(va, static_cast<u32>(width), value);
  }
  return port::munmap(base, len);
}

BSP_API i32 dc_cmd_m(i32 argc, char **argv) {
  if (argv == nullptr) {
    dc_mml_scmd_printf("argv NULL\r\n");
    return 1;
  }
  if (argc < 2) {
    dc_mml_scmd_printf("args: <addr> [bytes_width:1/2/4] [value]\n");
    return 1;
  }
  u64 addr = 0, width = 4, value = 0;
  if (!parse_number(argv[1], BSP_STR2INT_AUTO, &addr) || (argc > 2 && !parse_number(argv[2], BSP_STR2INT_AUTO, &width)) ||
      (argc > 3 && (!parse_number(argv[3], BSP_STR2INT_AUTO, &value) || value > UINT32_MAX)) || width > 8) {
    // A value that does not read as a number is not written as 0.
    dc_mml_scmd_printf("args: <addr> [bytes_width:1/2/4] [value]\n");
    return 1;
  }
  if (argc > 3) {
    dc_mml_scmd_printf("[0x%llx].%d = 0x%x\n", static_cast<unsigned long long>(addr), static_cast<int>(width),
                       static_cast<unsigned>(value));
    return dc_m_phy_one(addr, static_cast<i32>(width), static_cast<u32>(value));
  }
  dc_mml_scmd_printf("modify memory: start:0x%llx width:%d\n", static_cast<unsigned long long>(addr),
                     static_cast<int>(width));
  return dc_m_phy(addr, static_cast<u32>(width));
}

BSP_API u64 dc_m_ext(dc_mem_accessor *ctx, u64 addr, u32 width) {
  if (ctx == nullptr) ctx = &g_default;
  if (ctx->ready == nullptr || ctx->read == nullptr || ctx->write == nullptr) return 0;
  if (addr == 0) {
    dc_mml_scmd_printf("%s: param is NULL\n", "dc_m_ext");
    return 0;
  }
  width = modify_width(width);
  addr -= addr % width;
  dc_mml_scmd_printf("NOTE: addr and input value are hex mode\n");
  for (;;) {
    u64 v = 0;
    (void)ctx->read(addr, &v, width, ctx);
    print_current(v, width, true);
    dc_mml_scmd_printf("-");
    switch (ask(&v)) {
      case Answer::End:
      case Answer::Quit:
        return 0;
      case Answer::Bad:
        dc_mml_scmd_printf("invalid value, unit left unchanged\n");
        continue;
      case Answer::Value:
        (void)ctx->write(addr, &v, width, ctx);
        break;
      case Answer::Skip:
        break;
    }
    addr += width;
  }
}

}  // extern "C"
