// Flash statistics and flash identification: the registered statistics
// operations (built-in ones over the flash controller's statistics node)
// and the serial flash controller's chip id.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "bsp/flash.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"

// Keeps one shared table of statistics operations and forwards the public statistics and id calls
// to it. dc_flash_stat_new copies a table in and at once calls its open. The built-in table opens
// an information node, keeps the descriptor in g_flashstat_fd and sends its ioctls there until
// close sets it back to -1. Until a table is registered, the forwarding calls return
// DC_FLASH_STAT_ERR_NOT_OPEN. The serial controller's id query stands apart: it opens its own node
// on each call and uses neither the table nor the shared descriptor.
BSP_API dc_flash_stat_ops g_flashstat_interf;
// Negative means no node is open; 0 is a valid descriptor, so the built-in operations test for
// less than 0.
BSP_API i32 g_flashstat_fd = -1;

namespace {

constexpr u32 kLog = 0x3E00001u;
constexpr const char *kCfiInfo = "/dev/cfi_info0";
constexpr const char *kSpiInfo = "/dev/spi_flash_info0";
constexpr const char *kSfcDev = "/dev/spi_flash_dev0";

int open_ro(const char *path) {
  return bsp::os::open_path(path, static_cast<u32>(O_RDONLY | O_SYNC | O_NOFOLLOW), 0, false);
}

// The serial node is tried only when the CFI node does not open. The descriptor is stored on
// success alone, so a failed open leaves g_flashstat_fd as it was.
u32 stat_open() {
  int fd = open_ro(kCfiInfo);
  if (fd < 0) fd = open_ro(kSpiInfo);
  if (fd < 0) {
    dc_log_msg(kLog, "open %s and %s unsuccess!\n", kCfiInfo, kSpiInfo);
    return DC_FLASH_STAT_ERR_OPEN;
  }
  g_flashstat_fd = fd;
  return 0;
}

u32 stat_close() {
  // Closing with nothing open counts as success, so a second close is harmless.
  if (g_flashstat_fd < 0) return 0;
  int r = bsp::port::close(g_flashstat_fd);
  if (r != 0) {
    dc_log_msg(kLog, "close %s error,ret %d!\n", kCfiInfo, r);
    return DC_FLASH_STAT_ERR_CLOSE;
  }
  // Without this reset, later requests would go to a closed descriptor number, which the system
  // may already have given to another file.
  g_flashstat_fd = -1;
  return 0;
}

u32 stat_get(dc_flash_stat_info *info) {
  if (g_flashstat_fd < 0 || info == nullptr) {
    dc_log_msg(kLog, "param error!\n");
    return DC_FLASH_STAT_ERR_NOT_OPEN;
  }
  // Cleared first, so a field the driver does not fill reads as zero and not as the caller's old
  // contents.
  memset(info, 0, sizeof *info);
  int r = bsp::port::ioctl(g_flashstat_fd, DC_FLASH_STAT_IOCTL_INFO, info);
  if (r != 0) {
    dc_log_msg(kLog, "flash stat ioctl(cfi info) error![0x%x]\n", static_cast<u32>(r));
    return DC_FLASH_STAT_ERR_IOCTL;
  }
  return 0;
}

// The counter lines of the statistics show, in record order.
struct Line {
  const char *fmt;
  u32 dc_flash_stat_info::*field;
};
const Line kLines[] = {
    {"read_ok_times:0x%x\n", &dc_flash_stat_info::read_ok_times},
    {"read_ok_bytes:0x%x\n", &dc_flash_stat_info::read_ok_bytes},
    {"read_err_times:0x%x\n", &dc_flash_stat_info::read_err_times},
    {"read_err_bytes:0x%x\n", &dc_flash_stat_info::read_err_bytes},
    {"write_ok_times:0x%x\n", &dc_flash_stat_info::write_ok_times},
    {"write_ok_bytes:0x%x\n", &dc_flash_stat_info::write_ok_bytes},
    {"buffer_write_err_times:0x%x\n", &dc_flash_stat_info::buffer_write_err_times},
    {"buffer_write_err_bytes:0x%x\n", &dc_flash_stat_info::buffer_write_err_bytes},
    {"buffer_write_overtime_times:0x%x\n", &dc_flash_stat_info::buffer_write_overtime_times},
    {"buffer_write_checkerr_times:0x%x\n", &dc_flash_stat_info::buffer_write_checkerr_times},
    {"word_write_err_times:0x%x\n", &dc_flash_stat_info::word_write_err_times},
    {"word_write_err_bytes:0x%x\n", &dc_flash_stat_info::word_write_err_bytes},
    {"word_write_overtime_times:0x%x\n", &dc_flash_stat_info::word_write_overtime_times},
    {"word_write_checkerr_times:0x%x\n", &dc_flash_stat_info::word_write_checkerr_times},
    {"erase_ok_times:0x%x\n", &dc_flash_stat_info::erase_ok_times},
    {"erase_err_times:0x%x\n", &dc_flash_stat_info::erase_err_times},
    {"erase_overtime_times:0x%x\n", &dc_flash_stat_info::erase_overtime_times},
    {"erase_checkerr_times:0x%x\n", &dc_flash_stat_info::erase_checkerr_times},
};

u32 stat_show() {
  if (g_flashstat_fd < 0) {
    dc_log_msg(kLog, "param error!\n");
    return DC_FLASH_STAT_ERR_NOT_OPEN;
  }
  dc_flash_stat_info info;
  memset(&info, 0, sizeof info);
  int r = bsp::port::ioctl(g_flashstat_fd, DC_FLASH_STAT_IOCTL_INFO, &info);
  if (r != 0) {
    dc_log_msg(kLog, "ioctl error![0x%x]\n", static_cast<u32>(r));
    return DC_FLASH_STAT_ERR_IOCTL;
  }
  for (const Line &l : kLines) dc_mml_scmd_printf(l.fmt, info.*(l.field));
  return 0;
}

// The caller's buffer must hold DC_FLASH_ID_LEN bytes, as that many are cleared before the
// request.
u32 stat_id_get(u8 *id) {
  if (g_flashstat_fd < 0 || id == nullptr) {
    dc_log_msg(kLog, "param error!\n");
    return DC_FLASH_STAT_ERR_NOT_OPEN;
  }
  memset(id, 0, DC_FLASH_ID_LEN);
  int r = bsp::port::ioctl(g_flashstat_fd, DC_FLASH_STAT_IOCTL_ID, id);
  if (r != 0) {
    dc_log_msg(kLog, "flash stat ioctl(cfi id) error![0x%x]\n", static_cast<u32>(r));
    return DC_FLASH_STAT_ERR_IOCTL;
  }
  return 0;
}

// The initialisers are positional, so their order must follow the members of dc_flash_stat_ops.
const dc_flash_stat_ops kBuiltin = {stat_open, stat_close, stat_show, stat_get, stat_id_get};

}  // namespace

BSP_API u32 dc_flash_stat_new(const dc_flash_stat_ops *ops) {
  if (ops == nullptr || ops->open == nullptr) return DC_FLASH_STAT_ERR_NULL;
  // A non-null open marks the table as taken, which is why a table without open is refused above.
  if (g_flashstat_interf.open != nullptr) return DC_FLASH_STAT_ERR_REGISTERED;
  g_flashstat_interf = *ops;
  // The table stays registered even when open fails; another registration is then refused until
  // g_flashstat_interf is cleared.
  return g_flashstat_interf.open();
}

BSP_API u32 dc_flash_stat_install(void) { return dc_flash_stat_new(&kBuiltin); }

// Runs the registered close but leaves the table in place, so the other calls still reach its
// operations afterwards.
BSP_API u32 dc_flash_stat_delete(void) {
  if (g_flashstat_interf.close == nullptr) return DC_FLASH_STAT_ERR_NOT_OPEN;
  return g_flashstat_interf.close();
}

BSP_API u32 dc_flash_stat_uninstall(void) { return dc_flash_stat_delete(); }

BSP_API u32 dc_flash_stat_show(void) {
  if (g_flashstat_interf.show == nullptr) return DC_FLASH_STAT_ERR_NOT_OPEN;
  return g_flashstat_interf.show();
}

BSP_API u32 dc_flash_stat_get(dc_flash_stat_info *info) {
  if (g_flashstat_interf.get == nullptr || info == nullptr) return DC_FLASH_STAT_ERR_NOT_OPEN;
  return g_flashstat_interf.get(info);
}

BSP_API u32 dc_flash_id_get(u8 *id) {
  if (g_flashstat_interf.id_get == nullptr || id == nullptr) return DC_FLASH_STAT_ERR_NOT_OPEN;
  return g_flashstat_interf.id_get(id);
}

BSP_API u32 dc_sfc_flash_id_get(u8 *id) {
  if (id == nullptr) {
    dc_log_msg(kLog, "param id is null\n");
    return DC_FLASH_STAT_ERR_NULL;
  }
  bsp::port::Fd fd(open_ro(kSfcDev));
  if (!fd.ok()) {
    dc_log_msg(kLog, "open %s unsuccess or invalid input para!\n", kSfcDev);
    return DC_FLASH_STAT_ERR_OPEN;
  }
  // The buffer must hold DC_SFC_FLASH_ID_LEN bytes, whatever length the node fills.
  memset(id, 0, DC_SFC_FLASH_ID_LEN);
  int r = bsp::port::ioctl(fd.get(), DC_FLASH_STAT_IOCTL_ID, id);
  if (r != 0) dc_log_msg(kLog, "flash id get ioctl error![0x%x]\n", static_cast<u32>(r));
  // The ioctl result is passed on unchanged, not as a DC_FLASH_STAT_ERR code: -5 comes back as
  // 0xFFFFFFFB.
  return static_cast<u32>(r);
}
