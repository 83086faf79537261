// The small MTD queries, the reserved-block setting kept by the CPU driver,
// and the start-up routine of the aging test (flash device 0 over the NOR
// partitions, then the aging configuration).
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <string.h>

#include "bsp/aging.h"
#include "bsp/flash.h"
#include "bsp/log.h"
#include "bsp/mtd_raw.h"
#include "bsp/nb_cpu.h"
#include "nbdrv/dev_ioctl.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::nb::mtd {
namespace {

constexpr u32 kFail = BSP_LOG_LEVEL_FAIL;
constexpr size_t kPathLen = 4097;
constexpr u32 neg(int v) { return static_cast<u32>(v); }

// One request on a resolved MTD node opened read-write without following links.
u32 query(const char *who, const char *mtd, u32 req, void *arg, const char *fail_fmt) {
  char path[kPathLen] = {};
  if (port::realpath(mtd, path, sizeof path - 1) != 0) {
    __bsp_log(kFail, "[%s]open %s failed, err=%d\n", who, mtd, errno);
    return neg(-1);
  }
  port::Fd fd(port::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    __bsp_log(kFail, "[%s]open %s failed, err=%d\n", who, mtd, errno);
    return neg(-1);
  }
  int r = port::ioctl(fd.get(), req, arg);
  if (r != 0) __bsp_log(kFail, fail_fmt, who, r);
  return static_cast<u32>(r);
}

// A reserved-block request of the CPU driver for partition `name`.
u32 rsved_request(u32 cmd, const char *name, u32 value, u32 *out) {
  nb_mtd_rsved_req req{};
  req.value = value;
  int c = strncpy_s(req.name, sizeof req.name, name, sizeof req.name - 1);
  if (c != 0) return static_cast<u32>(c);
  u32 r = dev_ioctl_as(Dev::CpuMiscResetCount, dev_path(Dev::CpuMiscResetCount), cmd,
                       reinterpret_cast<unsigned long>(&req));
  if (r == 0 && out != nullptr) *out = req.value;
  return r;
}

// Defaults of the aging NOR configuration when the CPU driver does not answer.
constexpr nb_aging_norflash_cfg kDefaultAgingCfg = {{0, 0x840000, 0, 0x880000, 0x10000, 0x850000, 0x890000, 0x8000, 0}};

// The MTD type of a node (MEMGETINFO), or -1.
int get_mtd_type(const char *path) {
  char resolved[kPathLen] = {};
  if (port::realpath(path, resolved, sizeof resolved - 1) != 0) return -1;
  port::Fd fd(port::open(resolved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return -1;
  mtd_info_user info{};
  int r = port::ioctl(fd.get(), MEMGETINFO, &info);
  if (r != 0) {
    __bsp_log(kFail, "[%s]ioctl(mtd.%s) failed, ret=%d\n", "get_mtd_type", path, r);
    return -1;
  }
  return info.type;
}

// The NOR partitions of /proc/mtd in their order: paths[count][64].
struct NorList {
  char paths[DC_FLASH_MTD_MAX_PARTS][64];
  u32 count = 0;
};

u32 init_nor_mtd_list(NorList *list) {
  static const char kWho[] = "init_nor_mtd_list";
  char proc[kPathLen] = {};
  if (port::map_path("/proc/mtd", proc, sizeof proc) != 0) return neg(-2);
  port::Fd fd(port::open(proc, O_RDONLY | O_CLOEXEC));
  FILE *f = fd.ok() ? fdopen(fd.get(), "r") : nullptr;
  if (f == nullptr) {
    __bsp_log(kFail, "[%s]open /proc/mtd failed\n", kWho);
    return neg(-1);
  }
  fd.release();
  char line[256];
  if (fgets(line, sizeof line, f) == nullptr) {
    __bsp_log(kFail, "[%s]inml fgets failed\n", kWho);
    fclose(f);
    return neg(-1);
  }
  u32 rc = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    char dev[64] = {};
    const char *colon = strchr(line, ':');
    size_t n = colon != nullptr ? static_cast<size_t>(colon - line) : 0;
    if (n == 0 || n >= sizeof dev || strspn(line, "abcdefghijklmnopqrstuvwxyz0123456789_-") != n) {
      __bsp_log(kFail, "[%s]sscanf %s failed, ret:%u\n", kWho, line, 0u);
      continue;
    }
    memcpy(dev, line, n);
    char node[64];
    int w = snprintf(node, sizeof node, "/dev/%s", dev);
    if (w < 0 || static_cast<size_t>(w) >= sizeof node) {
      rc = neg(-2);
      break;
    }
    if (get_mtd_type(node) != MTD_NORFLASH) continue;
    if (list->count >= DC_FLASH_MTD_MAX_PARTS) {
      __bsp_log(kFail, "[%s]too many mtd device, count=%d\n", kWho, static_cast<int>(list->count));
      break;
    }
    if (strcpy_s(list->paths[list->count], sizeof list->paths[0], node) != 0) {
      rc = neg(-3);
      break;
    }
    list->count++;
  }
  fclose(f);
  return rc;
}

}  // namespace
}  // namespace bsp::nb::mtd

using namespace bsp;
using namespace bsp::nb;
using namespace bsp::nb::mtd;

extern "C" {

BSP_API u32 nb_get_mtd_info_user(nb_mtd_info *info, const char *mtd) {
  static const char kWho[] = "nb_get_mtd_info_user";
  if (info == nullptr || mtd == nullptr) {
    __bsp_log(kFail, "[%s]Invalid params: stats\n", kWho);
    return neg(-1);
  }
  return query(kWho, mtd, MEMGETINFO, info, "[%s]get mtd info user failed: %d\n");
}

BSP_API u32 nb_get_mtd_ecc_stats(nb_mtd_ecc_stats *stats, const char *mtd) {
  static const char kWho[] = "nb_get_mtd_ecc_stats";
  if (stats == nullptr || mtd == nullptr) {
    __bsp_log(kFail, "[%s]Invalid params: stats\n", kWho);
    return neg(-1);
  }
  return query(kWho, mtd, ECCGETSTATS, stats, "[%s]get mtd ecc status failed: %d\n");
}

BSP_API u32 nb_get_chip_ecc_stats(u32, nb_mtd_ecc_stats *stats, const char *mtd) {
  static const char kWho[] = "nb_get_chip_ecc_stats";
  if (stats == nullptr || mtd == nullptr) {
    __bsp_log(kFail, "[%s]Invalid params: stats\n", kWho);
    return neg(-1);
  }
  return query(kWho, mtd, ECCGETSTATS, stats, "[%s]get mtd ecc status failed: %d\n");
}

BSP_API u32 nb_get_flash_erase_limit_count(u32, u32 type, u32 *count) {
  if (count == nullptr || type > 1) {
    __bsp_log(kFail, "[%s]Invalid params: count= , type:%u\n", "nb_get_flash_erase_limit_count", type);
    return BSP_NB_ERROR;
  }
  *count = 100000;
  return 0;
}

BSP_API u32 nb_get_mtd_rsved_count(const char *name, u32 *count) {
  static const char kWho[] = "nb_get_mtd_rsved_count";
  if (name == nullptr || count == nullptr) {
    __bsp_log(kFail, "[%s]Invalid params: dev name\n", kWho);
    return neg(-1);
  }
  u32 r = rsved_request(NB_MTD_RSVED_GET_CMD, name, 0, count);
  if (r != 0) __bsp_log(kFail, "[%s]get mtd %s rsved percent failed: 0x%x\r\n", kWho, name, r);
  return r;
}

BSP_API u32 nb_set_mtd_rsved_percent(const char *name, u32 percent) {
  static const char kWho[] = "nb_set_mtd_rsved_percent";
  if (name == nullptr || percent > 99) {
    // The name is shown only when there is one.
    __bsp_log(kFail, "[%s]Invalid params: dev name=%s, percent=%u\n", kWho, name != nullptr ? name : "(null)",
              percent);
    return neg(-1);
  }
  u32 r = rsved_request(NB_MTD_RSVED_SET_CMD, name, percent, nullptr);
  if (r != 0) __bsp_log(kFail, "[%s]set mtd %s rsved percent %u failed: 0x%x\r\n", kWho, name, percent, r);
  return r;
}

BSP_API u32 nb_set_reset_soft_cnt(u32 value) {
  static const char kWho[] = "nb_set_reset_soft_cnt";
  u32 r = BSP_NB_ERROR;
  port::Fd fd(port::open(dev_path(Dev::CpuMiscResetCount), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.ok()) {
    int ret = port::ioctl(fd.get(), NB_RESET_SOFT_CNT_CMD, &value);
    if (ret != 0)
      __bsp_log(kFail, "[%s]%s ioctl(cmd=%u) ret: %d, error: %d\r\n", "dev_ioctl", dev_path(Dev::CpuMiscResetCount),
                NB_RESET_SOFT_CNT_CMD, ret, errno);
    r = static_cast<u32>(ret);
  }
  if (r != 0) __bsp_log(kFail, "[%s]nb_set_reset_soft_cnt failed, ret = %x\r\n", kWho, r);
  return r;
}

BSP_API u32 nb_aging_test_init(void) {
  static const char kWho[] = "nb_aging_test_init";
  nb_aging_norflash_cfg c{};
  if (nb_get_aging_norflash_cfg(&c) != 0) {
    __bsp_log(BSP_LOG_LEVEL_DETAIL, "using default aging norflash config\n");
    c = kDefaultAgingCfg;
  }
  const u32 *w = c.word;
  aging_cfg cfg{};
  cfg.seg_flash = w[0];
  cfg.seg_offset = w[1];
  cfg.rst_flash = w[0];
  cfg.rst_offset = w[5];
  cfg.rst_size = w[7];
  cfg.seg_bak_flash = w[0];
  cfg.seg_bak_offset = w[3];
  cfg.recover_seg = w[4];
  cfg.rst_bak_flash = w[0];
  cfg.rst_bak_offset = w[6];
  cfg.rst_check = w[7];

  NorList list;
  u32 r = init_nor_mtd_list(&list);
  if (r != 0) {
    __bsp_log(kFail, "[%s]init_nor_mtd_list failed: 0x%x\n", kWho, r);
    return r;
  }
  dc_flash_mtd_param p{};
  p.count = list.count;
  for (u32 i = 0; i < list.count; i++) p.path[i] = list.paths[i];
  dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), &p};
  u32 rc = dc_new_flash(0, &d);
  if (rc == DC_FLASH_ERR_CREATED) {
    __bsp_log(BSP_LOG_LEVEL_NOTICE, "flash exist already.\n");
  } else if (rc != 0) {
    __bsp_log(kFail, "[%s]dc_new_flash failed: 0x%x\n", kWho, rc);
    return rc;
  }
  (void)aging_config(&cfg);
  return rc;
}

}  // extern "C"
