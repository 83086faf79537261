// Driver version report: "CbbDrv:" and the library's version, then for every
// board kernel driver module that is loaded its label and an 8-byte field
// (the first word of "/sys/module/<name>/version", at most 7 characters,
// NUL-padded, and ";").
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>

#include "bsp/error.h"
#include "bsp/log.h"
#include "bsp/version.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::version {

namespace {

constexpr u32 kLogFail = DC_LOG_CODE(DC_MID_VERSION, 0, 1);
constexpr char kLibVersion[] = "10.60T01;20191026 18:00:00;";
constexpr char kLibLabel[] = "CbbDrv:";
constexpr size_t kLibWord = 7;
constexpr size_t kField = 8;  // version word (7, NUL-padded) and ";"
constexpr size_t kPathBuf = 256;
constexpr size_t kFileHead = 256;  // bytes of a version file read for its first word

struct Module {
  const char *name;
  const char *label;
};

// The kernel modules looked for, in report order. Rows 40, 43, 44 and 46
// are modules of Linux itself; the others are the board's own drivers.
constexpr Module kModules[DC_VERSION_MODULE_NUM] = {
    {"tovi_ethphy", "EthPhy:"},     {"ng_cpu_dfx", "CpuDfx:"},     {"tovi_dma", "Dma:"},
    {"tovi_uart0", "Uart0:"},       {"tovi_uart1", "Uart1:"},      {"tovi_env", "Env:"},
    {"tovi_ethgrp", "EthGrp:"},     {"tovi_gmac0", "Gmac0:"},      {"tovi_gmac1", "Gmac1:"},
    {"tovi_gmac2", "Gmac2:"},       {"tovi_flowctrl", "FlowCtrl:"}, {"tovi_gic", "Gic:"},
    {"tovi_gpio", "Gpio:"},         {"tovi_hdlc", "Hdlc:"},        {"tovi_i2c", "I2c:"},
    {"tovi_kbox", "Kbox:"},         {"tovi_lastword", "LastWord:"}, {"tovi_mfginfo", "MfgInfo:"},
    {"tovi_mdio0", "Mdio0:"},       {"tovi_mdio1", "Mdio1:"},      {"tovi_memenv", "MemEnv:"},
    {"tovi_nand", "Nand:"},         {"tovi_pcie", "Pcie:"},        {"tovi_pmc", "Pmc:"},
    {"tovi_poe", "Poe:"},           {"tovi_phy", "Phy:"},          {"tovi_rstcause", "RstCause:"},
    {"tovi_sata", "Sata:"},         {"tovi_serdes", "Serdes:"},    {"tovi_smmu", "Smmu:"},
    {"tovi_spi", "Spi:"},           {"tovi_switch", "Switch:"},    {"tovi_sysclk", "SysClk:"},
    {"tovi_sysctl", "SysCtl:"},     {"tovi_tring", "TRing:"},      {"tovi_uartdrv", "UartDrv:"},
    {"tovi_iof", "Iof:"},           {"armbsp_drv", "ArmBsp:"},     {"tovi_pcihost", "PciHost:"},
    {"ahci", "Ahci:"},              {"cpu_misc", "CpuMisc:"},      {"tovi_gmac3", "Gmac3:"},
    {"mdio", "MdioNew:"},           {"physmap", "Nor:"},           {"tovi_uart2", "Uart2:"},
    {"xhci_hcd", "Xhci:"},
};
static_assert(sizeof kModules / sizeof kModules[0] == 46, "46 modules");

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the first whitespace-delimited word of the file (at most 7
// characters) into word[0..7). A NUL byte ends the word like a blank; an
// empty file gives an empty word. Returns false when the read fails.
bool read_word(int fd, char word[kLibWord]) {
  char head[kFileHead];
  ssize_t n;
  do {
    n = port::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  ssize_t i = 0;
  while (i < n && (is_space(head[i]) || head[i] == '\0')) i++;
  size_t w = 0;
  while (i < n && w < kLibWord && !is_space(head[i]) && head[i] != '\0') word[w++] = head[i++];
  return true;
}

u32 report(char *buf, u32 size) {
  (void)memset_s(buf, size, 0, size);
  if (size < 16) {
    dc_log_msg(kLogFail, "CbbDrv version error\n");
    return DC_VERSION_ERR_SIZE;
  }
  if (strncpy_s(buf, size, kLibLabel, sizeof kLibLabel) != 0)
    dc_log_msg(kLogFail, "strncpy_s(0x%X, %s, 0x%X) error\n", size, kLibLabel, 8u);
  size_t pos = sizeof kLibLabel - 1;
  if (memcpy_s(buf + pos, size - pos, kLibVersion, kLibWord) != 0) {
    dc_log_msg(kLogFail, " memcpy_s error\n");
    return DC_VERSION_ERR_PARAM;
  }
  buf[14] = ';';
  pos = 15;

  for (const Module &m : kModules) {
    char path[kPathBuf];
    if (snprintf_s(path, sizeof path, sizeof path - 1, "/sys/module/%s/version", m.name) < 0) continue;
    char resolved[PATH_MAX];
    if (port::realpath(path, resolved, sizeof resolved) != 0 || strnlen_s(resolved, PATH_MAX) >= 4097) continue;
    port::Fd fd(port::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd.ok()) continue;
    size_t l = strlen(m.label);
    if (pos + l + 9 > size) {
      dc_log_msg(kLogFail, "%s version error\n", m.label);
      return DC_VERSION_ERR_SIZE;
    }
    if (strncpy_s(buf + pos, l + 1, m.label, l) != 0)
      dc_log_msg(kLogFail, "strncpy_s(%s, 0x%X, %s, 0x%X) error\n", "p_current", static_cast<unsigned>(l + 1),
                 "g_module_name[i][1]", static_cast<unsigned>(l));
    if (!read_word(fd.get(), buf + pos + l)) {
      dc_log_msg(kLogFail, "fscand_s error\n");
      return DC_VERSION_ERR_SIZE;
    }
    buf[pos + l + kField - 1] = ';';
    pos += l + kField;
  }
  return 0;
}

}  // namespace

}  // namespace bsp::version

extern "C" {

BSP_API u32 dc_version_get(char *buf, u32 size) {
  if (buf == nullptr || size == 0) {
    dc_log_msg(DC_LOG_CODE(DC_MID_VERSION, 0, 1), "para error(0x%X)\n", size);
    return DC_VERSION_ERR_PARAM;
  }
  return bsp::version::report(buf, size);
}

}  // extern "C"
