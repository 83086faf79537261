// CPU security state and version queries of the system-control driver, the
// CPU-type resource registry, the CPU fault-report (FMEA) queries and the
// GE link state.
#include <errno.h>
#include <fcntl.h>

#include <mutex>

#include "bsp/bootheader.h"
#include "bsp/log.h"
#include "nbdrv/sysctl.h"
#include "port/port.h"

extern "C" {
// Both are set together by dc_cpu_config; registering a resource alone leaves them as they are.
BSP_API void *g_dc_cpu_resource = nullptr;
BSP_API i32 g_dc_cpu = 0;
}

namespace bsp::bootheader {
namespace {

constexpr u32 kLog = BSP_LOG_LEVEL_FAIL;

// A system-control answer asked once: cached after the first successful
// request. A node that does not open or a failing request answers 0 and is
// asked again next time.
struct CachedWord {
  explicit CachedWord(u32 r) : req(r) {}
  u32 req;
  std::mutex mu;
  // Kept apart from value, so that an answered 0 is cached too and not asked for again.
  bool cached = false;
  u32 value = 0;

  u32 get() {
    // Held across the request, so callers that arrive together wait for the first one and, if it
    // succeeds, share its answer.
    std::lock_guard<std::mutex> g(mu);
    if (cached) return value;
    u32 v = 0;
    nb::sysctl::Result q = nb::sysctl::request(req, &v, O_RDONLY);
    if (!q.opened) {
      dc_log_msg(kLog, "open /dev/tovi_sysctl0 fail errno<%d>\n", q.err);
      return 0;
    }
    if (q.ret != 0) return 0;
    // An all-ones word is what an unanswered read leaves, not a state.
    if (req == nb::sysctl::kGetSecBootEnabled && v == 0xFFFFFFFFu) return 0;
    value = v;
    cached = true;
    return value;
  }
};

// Each query has its own lock and cache, so a slow request for one does not hold up the other.
CachedWord g_sec_boot{nb::sysctl::kGetSecBootEnabled};
CachedWord g_sram_offset{nb::sysctl::kGetCbbSramOffset};

// A node kept open from its first use.
struct KeptNode {
  // Keeps the pointer and not a copy, so the path must outlive the node; the string literals below
  // do.
  explicit KeptNode(const char *p) : path(p) {}
  const char *path;
  std::mutex mu;
  int fd = -1;

  // The descriptor, or -1 (logged) when the node cannot be opened.
  int get() {
    std::lock_guard<std::mutex> g(mu);
    if (fd >= 0) return fd;
    // A failed open leaves fd negative, so the next call tries again. A good descriptor is not
    // closed here, which lets callers use it after the lock is released.
    fd = port::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) dc_log_msg(kLog, "open %s fail errno<%d>\n", path, errno);
    return fd;
  }
};

KeptNode g_dfx{"/dev/cpu_dfx_info0"};
KeptNode g_zr3505{"/dev/fmea_zr3505_info0"};
KeptNode g_cpu_misc{"/dev/cpu_misc"};

// Passes the driver's result on unchanged as unsigned, so an ioctl result of -1 reaches the caller
// as 0xFFFFFFFF. DC_CPU_ERR_OPEN means that no request was sent.
u32 node_request(KeptNode &n, u32 cmd, void *rec) {
  int fd = n.get();
  if (fd < 0) return DC_CPU_ERR_OPEN;
  return static_cast<u32>(port::ioctl(fd, cmd, rec));
}

// x and y go both ways: their present values are sent in the record, and they are overwritten only
// when the request returns 0. The caller must therefore set them before the call.
u32 fmea(KeptNode &n, u32 a, u32 b, u64 *x, u32 *y) {
  if (x == nullptr || y == nullptr) return DC_CPU_ERR_PARAM;
  dc_dfx_fmea_rec rec = {a, b, *x, *y, 0};
  u32 r = node_request(n, DC_DFX_FMEA_CMD, &rec);
  if (r == 0) {
    *x = rec.x;
    *y = rec.y;
  }
  return r;
}

// An entry with a null resource is free, whatever its type says. The resource stays the caller's:
// only the pointer is stored.
struct Resource {
  i32 type;
  void *resource;
};
// Static storage starts zeroed, so at first all entries are free.
Resource g_resources[DC_CPU_RESOURCE_MAX];

}  // namespace
}  // namespace bsp::bootheader

using namespace bsp::bootheader;

extern "C" {

// Reduces the driver's word to 0 or 1: a word of 5 gives 1.
BSP_API u32 dc_cpu_is_sec_boot(void) { return g_sec_boot.get() != 0 ? 1u : 0u; }

BSP_API u32 dc_cpu_get_cbb_sram_offset(void) { return g_sram_offset.get(); }

// Asks the driver on every call, unlike the cached queries above. Failure is all ones here, so a
// version of 0 can be told from an error.
BSP_API u32 dc_cpu_get_version(void) {
  u32 v = 0;
  bsp::nb::sysctl::Result q = bsp::nb::sysctl::request(bsp::nb::sysctl::kGetCpuVersion, &v, O_RDWR);
  if (!q.opened) {
    dc_log_msg(kLog, "open /dev/tovi_sysctl0 fail errno<%d>\n", q.err);
    return 0xFFFFFFFFu;
  }
  return q.ret == 0 ? v : 0xFFFFFFFFu;
}

// Returns a status and not the version. Either pointer may be null if that word is not wanted, and
// neither target is written on failure.
BSP_API u32 dc_cpu_get_version_ext(u32 *a, u32 *b) {
  bsp::nb::sysctl::ExtVersionRecord rec = {};
  bsp::nb::sysctl::Result q = bsp::nb::sysctl::request(bsp::nb::sysctl::kGetExtVersion, &rec, O_RDWR);
  if (!q.opened) {
    dc_log_msg(kLog, "open /dev/tovi_sysctl0 fail errno<%d>\n", q.err);
    return 0xFFFFFFFFu;
  }
  if (q.ret != 0) return 0xFFFFFFFFu;
  if (a != nullptr) *a = rec.words[0];
  if (b != nullptr) *b = rec.words[1];
  return 0;
}

// Null is refused because it marks a free entry. Returns 0 when the resource is stored and 1 when
// it is not.
BSP_API u32 dc_cpu_reg_resource(i32 type, void *resource) {
  if (resource == nullptr) return 1;
  Resource *free_slot = nullptr;
  // The search goes on past the first free entry, so a type that is already registered is replaced
  // and cannot be entered twice.
  for (Resource &e : g_resources) {
    if (e.resource != nullptr && e.type == type) {
      e.resource = resource;
      return 0;
    }
    if (e.resource == nullptr && free_slot == nullptr) free_slot = &e;
  }
  if (free_slot == nullptr) {
    dc_log_msg(kLog, "cpu resource table full, type %d\n", type);
    return 1;
  }
  *free_slot = {type, resource};
  return 0;
}

// Makes the registered resource of this type the current one. Type and pointer are copied, so a
// later replacement in the table shows only after another call. An unknown type returns 4 and
// leaves the current choice alone.
BSP_API u32 dc_cpu_config(i32 type) {
  for (const Resource &e : g_resources) {
    if (e.resource != nullptr && e.type == type) {
      g_dc_cpu_resource = e.resource;
      g_dc_cpu = type;
      return 0;
    }
  }
  return 4;
}

BSP_API u32 dc_dfx_cpu_get(u32 a, u32 b, u8 *buf, i32 len) {
  if (buf == nullptr || len <= 0) return DC_CPU_ERR_PARAM;
  // The buffer travels as an integer address inside the record, so it must stay valid until the
  // request returns.
  dc_dfx_get_rec rec = {a, b, reinterpret_cast<uintptr_t>(buf), len, 0};
  return node_request(g_dfx, DC_DFX_CPU_GET_CMD, &rec);
}

BSP_API u32 dc_dfx_cpu_cmd_get(const u8 *cmd, u32 cmd_len, u8 *buf, i32 len) {
  if (cmd == nullptr || buf == nullptr || len <= 0) return DC_CPU_ERR_PARAM;
  // Command and answer buffer are separate addresses in one record, each followed by its own
  // length.
  dc_dfx_cmd_rec rec = {reinterpret_cast<uintptr_t>(cmd), cmd_len, 0, reinterpret_cast<uintptr_t>(buf), len, 0};
  return node_request(g_dfx, DC_DFX_CPU_CMD_GET_CMD, &rec);
}

BSP_API u32 dc_dfx_cpu_fmea(u32 a, u32 b, u64 *x, u32 *y) { return fmea(g_dfx, a, b, x, y); }

BSP_API u32 dc_nb_cpu_dfx_fmea(u32 a, u32 b, u64 *x, u32 *y) { return dc_dfx_cpu_fmea(a, b, x, y); }

// Follows the same in-and-out rule for x and y as fmea, but needs its own record because p and q
// are sent along.
BSP_API u32 dc_nb_ext_cpu_dfx_fmea(u32 a, u32 b, u64 *x, u32 *y, u64 p, u32 q) {
  if (x == nullptr || y == nullptr) return DC_CPU_ERR_PARAM;
  dc_dfx_ext_fmea_rec rec = {a, b, *x, *y, 0, p, q, 0};
  u32 r = node_request(g_dfx, DC_DFX_EXT_FMEA_CMD, &rec);
  if (r == 0) {
    *x = rec.x;
    *y = rec.y;
  }
  return r;
}

// No length is passed, so the caller must supply a block as large as the command needs.
BSP_API u32 dc_nb_get_cpu_fmea_param(void *param) {
  if (param == nullptr) return DC_CPU_ERR_PARAM;
  return node_request(g_dfx, DC_DFX_FMEA_PARAM_CMD, param);
}

BSP_API u32 dc_zr3505_cpu_fmea(u32 a, u32 b, u64 *x, u32 *y) { return fmea(g_zr3505, a, b, x, y); }

BSP_API u32 dc_get_ge_link_status(u32 port, u32 *status) {
  if (status == nullptr) {
    dc_log_msg(kLog, "status NULL\r\n");
    return 0xFFFFFFFFu;
  }
  // DC_GE_PORT_MAX is itself a valid port. Both arguments are checked before the node is opened.
  if (port > DC_GE_PORT_MAX) {
    dc_log_msg(kLog, "num[0x%x] error\n", port);
    return 0xFFFFFFFFu;
  }
  int fd = g_cpu_misc.get();
  if (fd < 0) return DC_CPU_ERR_OPEN;
  // The first word carries the port to the driver, the second brings the link state back; *status
  // is written only on success.
  u32 rec[2] = {port, 0};
  int r = bsp::port::ioctl(fd, DC_GE_LINK_STATUS_CMD, rec);
  if (r != 0) {
    dc_log_msg(kLog, "get ge[0x%x] link error[%d], errno<%d>\n", port, r, errno);
    return static_cast<u32>(r);
  }
  *status = rec[1];
  return 0;
}

}  // extern "C"
