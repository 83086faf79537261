// The 64-bit bus timers and the true random number generator, read
// directly through their UIO windows.
//
// Each window is mapped on first use and kept for the life of the process.
// The first mapping is made under a lock, so two threads never both map it;
// a failed mapping is tried again by the next call. Register reads stay
// inside the mapped window: a timer whose block lies outside it reads as
// missing, and nothing is read without a mapping.
#include "nbdrv/uiowin/uiowin.h"

#include <stdio.h>
#include <sys/mman.h>

#include <atomic>
#include <mutex>

#include "bsp/board.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/uio.h"

namespace bsp::nb::uiowin {
namespace {

// ---- Bus timers ------------------------------------------------------------

constexpr const char *kTimerDev = "bus_timer_regs";
constexpr const char *kTimerMap = "timer64";
constexpr u32 kTimerBlock = 0x10000, kCountLow = 0x20, kCountHigh = 0x24;

struct Window {
  std::atomic<const volatile u8 *> base{nullptr};
  std::atomic<u64> size{0};
  std::mutex mu;
};
Window g_timer;

const volatile u8 *timer_window(u64 *size) {
  const volatile u8 *b = g_timer.base.load(std::memory_order_acquire);
  if (b == nullptr) {
    std::lock_guard<std::mutex> g(g_timer.mu);
    b = g_timer.base.load(std::memory_order_acquire);
    if (b == nullptr) {
      uio_dev_info dev;
      init_uio_dev_info(&dev);
      uio_map_info map;
      init_uio_map_info(&map);
      i32 d = uio_find_dev(0, kTimerDev, &dev);
      void *v = nullptr;
      if (d < 0) {
        __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]uio_find_dev %s fail: %d\n", "get_timer64_regs_base", kTimerDev, d);
      } else if (uio_find_dev_map(static_cast<u32>(d), 0, kTimerMap, &map) < 0) {
        __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s][bus timer] uio_find_dev_map %s fail\n", "map_vaddr", kTimerMap);
      } else if (i32 m = uio_mmap(&map, &v); m != 0 || v == nullptr) {
        __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s][bus timer] uio_mmap %s fail: %d\n", "map_vaddr", kTimerMap, m);
      } else {
        g_timer.size.store(map.size, std::memory_order_relaxed);
        b = static_cast<const volatile u8 *>(v);
        g_timer.base.store(b, std::memory_order_release);
      }
      destroy_uio_map_info(&map);
      destroy_uio_dev_info(&dev);
    }
  }
  *size = g_timer.size.load(std::memory_order_relaxed);
  return b;
}

u32 reg32(const volatile u8 *base, u64 off) { return *reinterpret_cast<const volatile u32 *>(base + off); }

// ---- Random number generator -----------------------------------------------

constexpr const char *kTrngWin = "trng_cfg_sec";
constexpr u32 kTrngReg = 0xC8;

Window g_trng;
// The value used last; callers serialise their draws, the lock only keeps
// concurrent callers from corrupting it.
std::mutex g_draw_mu;
u32 g_last = 0;

const volatile u8 *trng_window() {
  const volatile u8 *b = g_trng.base.load(std::memory_order_acquire);
  if (b != nullptr) return b;
  std::lock_guard<std::mutex> g(g_trng.mu);
  b = g_trng.base.load(std::memory_order_acquire);
  if (b != nullptr) return b;
  u64 phys = 0, size = 0;
  u64 v = dc_map_addrwin(kTrngWin, PROT_READ, MAP_SHARED, &phys, &size);
  if (v == ~0ull || v == 0 || size < kTrngReg + 4) {
    if (v != ~0ull && v != 0) dc_unmap_addrwin(reinterpret_cast<void *>(v), size);
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]dc_map_addrwin fail!\r\n", "nb_trng_init");
    return nullptr;
  }
  b = reinterpret_cast<const volatile u8 *>(v);
  g_trng.size.store(size, std::memory_order_relaxed);
  g_trng.base.store(b, std::memory_order_release);
  return b;
}

}  // namespace
}  // namespace bsp::nb::uiowin

extern "C" {

BSP_API u64 nb_timer_get_tick(u32 index) {
  using namespace bsp::nb::uiowin;
  if (index > NB_TIMER64_MAX) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]invalid timer64 index: %d\n", __func__, index);
    return 0;
  }
  u64 size = 0;
  const volatile u8 *base = timer_window(&size);
  u64 block = static_cast<u64>(index) * kTimerBlock;
  // Without the window (or with a window too small for this timer) there is
  // no count to read: 0, not the inverse of registers that read as 0.
  if (base == nullptr || block + kCountHigh + 4 > size) return 0;
  bool ok = false;
  u64 t = stable_tick([&] { return reg32(base, block + kCountLow); }, [&] { return reg32(base, block + kCountHigh); },
                      &ok);
  if (!ok) printf("timer[%d] get tick timeout!\n", static_cast<int>(index));
  return t;
}

BSP_API u32 nb_true_random_num_get(u32 len, u8 *buf) {
  using namespace bsp::nb::uiowin;
  if (buf == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]ptr is null!\r\n", __func__);
    return NB_TRNG_ERR_NULL;
  }
  const volatile u8 *base = trng_window();
  if (base == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]trng uio addr null!\r\n", __func__);
    return NB_TRNG_ERR_NO_MAP;
  }
  if (len == 0) return 0;
  std::lock_guard<std::mutex> g(g_draw_mu);
  if (!random_fill(len, buf, &g_last, [&] { return reg32(base, kTrngReg); })) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]fail to wait ready!\r\n", "trng_random_get");
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]fail to get random!\r\n", __func__);
    return NB_TRNG_ERR_FAIL;
  }
  return 0;
}

BSP_API void nb_trng_selftest(u32 mode, u32 a, u32 b) {
  using namespace bsp::nb::uiowin;
  if (mode == 0) {
    dc_mml_scmd_printf("total random cnt: %u, show interval cnt: %u\r\n", a, b);
    if (b == 0) {
      dc_mml_scmd_printf("show_cnt should not be zero\r\n");
      return;
    }
    const volatile u8 *base = trng_window();
    if (base == nullptr) {
      __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]trng uio addr null!\r\n", "nb_trng_hardware_selftest");
      return;
    }
    u32 prev = 0, zero = 0, same = 0;
    for (u32 i = 0; i < a; i++) {
      u32 v = reg32(base, kTrngReg);
      if (v == 0) zero++;
      if (v == prev) same++;
      prev = v;
      if (i % b == 0) dc_mml_scmd_printf("idx %u: 0x%08x, zero_cnt: %u, same_cnt: %u.\r\n", i, v, zero, same);
    }
    return;
  }
  dc_mml_scmd_printf("random cnt: %u, test times: %u\r\n", a, b);
  if (a == 0) {
    dc_mml_scmd_printf("random cnt 0x%x err.\r\n", a);
    return;
  }
  u8 *buf = static_cast<u8 *>(dc_malloc_zero(a, 0));
  if (buf == nullptr) {
    dc_mml_scmd_printf("alloc buf len err.\r\n");
    return;
  }
  for (u32 i = 0; i < b; i++) {
    u32 r = nb_true_random_num_get(a, buf);
    if (r != 0) {
      dc_mml_scmd_printf("trng buf get err, 0x%08x!\r\n", r);
      break;
    }
    dc_mml_scmd_printf("idx %u %u:", i, a);
    for (u32 k = 0; k < a && k < 16; k++) dc_mml_scmd_printf(" %02x", buf[k]);
    dc_mml_scmd_printf("\r\n");
  }
  dc_free(buf);
}

}  // extern "C"
