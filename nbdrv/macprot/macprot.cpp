// SerDes protection check of the Ethernet MACs: when a MAC's link comes up
// after it was down, the receive equaliser of its SerDes lane is adapted
// again. The MAC registers are read through the UIO device "eth_regs"
// (windows "xge" and "eth_subctrl"), mapped uncached on first use.
//
// One lock serialises the whole check: the mappings are made once and the
// last state of every MAC stays consistent even when callers do not
// serialise their calls.
#include <mutex>

#include "bsp/board.h"
#include "bsp/log.h"
#include "bsp/serdes.h"
#include "bsp/uio.h"
#include "port/port.h"

namespace bsp::nb::macprot {
namespace {

struct Entry {
  u32 valid;
  u32 macro;
  u32 lane;
  u32 cfg[2];
  u32 last;
};

constexpr u32 kNone = 0xFF;
constexpr Entry kOff = {kNone, kNone, kNone, {kNone, kNone}, kNone};

// Index = MAC number; MACs 0 to 3 sit on SerDes macro 1.
Entry g_macs[NB_MAC_PROTECT_NUM] = {
    {1, 1, 0, {0, 0}, 0}, {1, 1, 2, {0, 0}, 0}, {1, 1, 1, {0, 0}, 0}, {1, 1, 3, {0, 0}, 0},
    kOff, kOff, kOff, kOff, kOff, kOff, kOff, kOff, kOff, kOff,
};

constexpr u64 kXgeLen = 0x14000, kSubctrlLen = 0x10000;
constexpr u32 kMacBlock = 0x4000;
constexpr u32 kSubctrlMaskA = 0x5B38, kSubctrlMaskB = 0x5B30;
constexpr u32 kPcsStatus = 0x400C, kLinkStatus = 0x6008, kLinkNew = 0x6060;

std::mutex g_mu;
volatile u8 *g_xge = nullptr;
volatile u8 *g_subctrl = nullptr;

bool map_windows() {
  if (g_xge != nullptr) return true;
  static const char kWho[] = "qxdrv_serdes_protect_init";
  void *xge = nullptr, *sub = nullptr;
  i32 r = uio_get_vaddr_by_name("eth_regs", "xge", kXgeLen, 0, &xge);
  if (r != 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]get eth_regs/xge vaddr fails, ret=%d\r\n", kWho, r);
    return false;
  }
  r = uio_get_vaddr_by_name("eth_regs", "eth_subctrl", kSubctrlLen, 0, &sub);
  if (r != 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]get eth_regs/eth_subctrl vaddr fails, ret=%d\r\n", kWho, r);
    bsp::port::munmap(xge, kXgeLen);
    return false;
  }
  g_subctrl = static_cast<volatile u8 *>(sub);
  g_xge = static_cast<volatile u8 *>(xge);
  return true;
}

u32 reg(volatile u8 *base, u32 off) { return *reinterpret_cast<volatile u32 *>(base + off); }

}  // namespace
}  // namespace bsp::nb::macprot

extern "C" {

BSP_API u32 nb_mac_ctle_dfe_protect(u64, const u32 *mac) {
  using namespace bsp::nb::macprot;
  if (mac == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]para invalid.\r\n", __func__);
    return BSP_NB_ERROR;
  }
  u32 m = *mac;
  if (m >= NB_MAC_PROTECT_NUM) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid MAC address input\n", __func__);
    return BSP_NB_ERROR;
  }
  std::lock_guard<std::mutex> g(g_mu);
  Entry &e = g_macs[m];
  if (e.valid != 1) return 0;
  if (!map_windows()) return BSP_NB_ERROR;  // the check could not run
  if ((reg(g_subctrl, kSubctrlMaskA) >> m & 1u) || (reg(g_subctrl, kSubctrlMaskB) >> m & 1u)) return 0;
  volatile u8 *b = g_xge + static_cast<u64>(m) * kMacBlock;
  u32 status = ((reg(b, kPcsStatus) >> 5 & 1u) ? 2u : 0u) + (reg(b, kLinkStatus) & 1u);
  if (status != 3) return 0;
  u32 now = reg(b, kLinkNew) & 1u;
  if (e.last == 0) {
    // The lane comes first, as the equalizer request's record has it
    // ({macro, lane, a, b}); then the two values 0 and 1.
    u32 r = nb_serdes_set_rx_equalizer(e.macro, e.lane, 0, 1);
    if (r != 0) {
      __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]serdes set rx equalizer err\r\n", __func__);
      return r;
    }
  }
  e.last = now;
  return 0;
}

}  // extern "C"
