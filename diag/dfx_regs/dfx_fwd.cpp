// The DFX commands that forward to other families: the Ethernet driver's
// private request and a raw frame, ifconfig through the command capture,
// the flash statistics and chip ids, the SATA disk's identity and SMART
// data, and the interrupt dispatch status.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>

#include "bsp/disk.h"
#include "bsp/flash.h"
#include "bsp/gic.h"
#include "bsp/inspect.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "port/port.h"

namespace bsp::dfx {
namespace {

constexpr u32 kLogFail = 0x1B30001u;
constexpr u32 kDfxEthPrivateCmd = 0x89F6u;  // SIOCDEVPRIVATE + 6
constexpr u32 kFlashStatCreated = 0x3E00002u;

// An interface name as typed: letters, digits, '_', '.' and '-', not
// starting with '-', so that it stays one operand of one interface.
bool plain_ifname(const char *name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '-') return false;
  for (const char *p = name; *p != '\0'; p++) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      return false;
  }
  return true;
}

// "%s%u" into an interface request name; false when it does not fit.
bool ifname(const char *name, u32 number, char *out) {
  int w = snprintf(out, IFNAMSIZ, "%s%u", name, number);
  return w > 0 && w < IFNAMSIZ;
}

bool g_flash_stat_installed = false;

u32 flash_stat_ready() {
  if (g_flash_stat_installed) return 0;
  u32 r = dc_flash_stat_install();
  if (r != 0 && r != kFlashStatCreated) {
    dc_log_msg(kLogFail, "flash_stat_install error(%d)\n", static_cast<int>(r));
    return DC_DFX_FLASH_ERR_INSTALL;
  }
  g_flash_stat_installed = true;
  return 0;
}

}  // namespace

u32 eth_private_request(const char *name, u32 number, u32 word) {
  static const char kWho[] = "dc_dfx_eth_private_request";
  struct ifreq req;
  memset(&req, 0, sizeof req);
  if (!plain_ifname(name) || !ifname(name, number, req.ifr_name)) {
    dc_log_msg(kLogFail, "%s snprintf_s error!rc=0x%x\n", kWho, static_cast<unsigned>(-1));
    return DC_DFX_ERR_ETH_IOCTL;
  }
  u16 w = static_cast<u16>(word);
  memcpy(reinterpret_cast<u8 *>(&req) + 16, &w, sizeof w);
  port::Fd s(port::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.ok()) {
    dc_log_msg(kLogFail, "%s eth_ioctl error!rt=0x%x\n", kWho, static_cast<unsigned>(-1));
    return DC_DFX_ERR_ETH_IOCTL;
  }
  int rt = dc_ioctl3(s.get(), kDfxEthPrivateCmd, reinterpret_cast<u64>(&req));
  if (rt != 0) {
    int err = errno;
    dc_log_msg(kLogFail, "Err ioctl!rt=0x%x,cmd=0x%x,err=%d\n", static_cast<unsigned>(rt), kDfxEthPrivateCmd, err);
    dc_log_msg(kLogFail, "%s eth_ioctl error!rt=0x%x\n", kWho, static_cast<unsigned>(rt));
    return DC_DFX_ERR_ETH_IOCTL;
  }
  return 0;
}

}  // namespace bsp::dfx

using namespace bsp;
using namespace bsp::dfx;

extern "C" {

BSP_API u32 dc_dfx_eth_show_config(const char *name, u32 number) {
  if (name == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_DFX_ERR_PARAM;
  }
  // The name becomes one operand of ifconfig: anything that could split it
  // into more operands or options is refused.
  char cmd[32];
  int w = snprintf(cmd, sizeof cmd, "ifconfig %s%u", name, number);
  if (!plain_ifname(name) || w < 0 || static_cast<size_t>(w) >= sizeof cmd) {
    dc_log_msg(kLogFail, "invalid interface name\n");
    return DC_DFX_ERR_PARAM;
  }
  return dc_mml_system_cap(cmd, 4096);
}

BSP_API u32 dc_dfx_eth_show_status(const char *name, u32 number) { return eth_private_request(name, number, 0x0200u | number); }

BSP_API u32 dc_dfx_eth_show_bd(const char *name, u32 number) { return eth_private_request(name, number, 0x0300u | number); }

BSP_API u32 dc_dfx_eth_set_loop(const char *name, u32 number, u32 mode, u32 value) {
  return eth_private_request(name, number, mode | (value & 0xFFu));
}

BSP_API u32 dc_dfx_serdes0_entry(const char *name, u32 number, u32 cmd_word) {
  return eth_private_request(name, number, cmd_word);
}

BSP_API u32 dc_dfx_eth_send_packet(const char *name, u32 number, const u8 *frame, u32 length) {
  if (name == nullptr || frame == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_DFX_ERR_PARAM;
  }
  if (length == 0) {
    dc_log_msg(kLogFail, "invalid data_size: %d\n", static_cast<int>(length));
    return DC_DFX_ERR_PARAM;
  }
  port::Fd s(port::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (!s.ok()) {
    dc_log_msg(kLogFail, "%s%d create socket error!err=%d\n", name, static_cast<int>(number), errno);
    return DC_DFX_ERR_SOCKET;
  }
  struct ifreq req;
  memset(&req, 0, sizeof req);
  if (!ifname(name, number, req.ifr_name)) {
    dc_log_msg(kLogFail, "%s%d SIOCGIFINDEX error!\n", name, static_cast<int>(number));
    return DC_DFX_ERR_PARAM;
  }
  int r = port::ioctl(s.get(), SIOCGIFINDEX, &req);
  if (r != 0) {
    dc_log_msg(kLogFail, "%s%d SIOCGIFINDEX error!\n", name, static_cast<int>(number));
    return static_cast<u32>(r);
  }
  struct sockaddr_ll ll;
  memset(&ll, 0, sizeof ll);
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = req.ifr_ifindex;
  r = port::bind(s.get(), reinterpret_cast<const sockaddr *>(&ll), sizeof ll);
  if (r != 0) {
    dc_log_msg(kLogFail, "%s%d bind error!rt=0x%x\n", name, static_cast<int>(number), static_cast<unsigned>(r));
    return static_cast<u32>(r);
  }
  ssize_t n = port::sendto(s.get(), frame, length, 0, reinterpret_cast<const sockaddr *>(&ll), sizeof ll);
  if (n != static_cast<ssize_t>(length)) {
    dc_log_msg(kLogFail, "%s%d send pkt err! errno=%d\n", name, static_cast<int>(number), errno);
    return DC_DFX_ERR_SEND;
  }
  return 0;
}

BSP_API u32 dc_dfx_flash_show_status(const char *arg) {
  if (arg == nullptr || arg[0] != '\0') return DC_DFX_FLASH_ERR_PARAM;
  u32 r = flash_stat_ready();
  if (r != 0) return r;
  r = dc_flash_stat_show();
  if (r != 0) dc_log_msg(kLogFail, "dc_flash_stat_show error(%d)\n", static_cast<int>(r));
  return r;
}

BSP_API u32 dc_dfx_norflash_get_chip_id(u8 *out) {
  if (out == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_DFX_FLASH_ERR_PARAM;
  }
  u32 r = flash_stat_ready();
  if (r != 0) return r;
  r = dc_flash_id_get(out);
  if (r != 0) dc_log_msg(kLogFail, "dc_flash_id_get error(%d)\n", static_cast<int>(r));
  return r;
}

BSP_API u32 dc_sfc_norflash_get_chip_id(u8 *out) {
  if (out == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_DFX_FLASH_ERR_PARAM;
  }
  u32 r = dc_sfc_flash_id_get(out);
  if (r != 0) dc_log_msg(kLogFail, "dc_sfc_flash_id_get error(%d)\n", static_cast<int>(r));
  return r;
}

BSP_API u32 dc_dfx_sata_show_status(const char *arg) {
  if (arg == nullptr || arg[0] != '\0') return DC_DFX_SATA_ERR_PARAM;
  dc_ata_identify id;
  memset(&id, 0, sizeof id);
  u32 r = dc_ata_scsi_read_identify_info("/dev/sda", &id, nullptr);
  if (r != 0) {
    dc_log_msg(DC_DFX_SATA_ERR_PARAM, "dc_ata_scsi_read_identify_info fail=%u\n", r);
    return r;
  }
  (void)dc_ata_printf_identify_info(&id);
  struct DcFree {
    void operator()(void *p) const { dc_free(p); }
  };
  std::unique_ptr<dc_ata_smart_info, DcFree> info(
      static_cast<dc_ata_smart_info *>(dc_malloc_zero(sizeof(dc_ata_smart_info), DC_DFX_SATA_ERR_PARAM)));
  if (!info) {
    dc_mml_scmd_printf("stSmartInfo malloc fail\r\n");
    return DC_DFX_SATA_ERR_NOMEM;
  }
  r = dc_ata_scsi_get_smart_info("/dev/sda", info.get());
  if (r != 0) {
    dc_log_msg(DC_DFX_SATA_ERR_PARAM, "dc_ata_scsi_get_smart_info fail=%u\n", r);
    return r;
  }
  (void)dc_ata_printf_smart_info(info.get());
  return 0;
}

BSP_API u32 dc_dfx_gic_show_status(i32 number) { return dc_gic_show(number); }

}  // extern "C"
