// User SPI driver: configuration and transfers through the kernel's SPI bus
// driver "/dev/tovi_spi<N>", serialised across every bus and process by one
// shared semaphore.
#include <bsp/bus.h>
#include <bsp/error.h>
#include <bsp/log.h>
#include <bsp/os.h>
#include <bsp/sem.h>
#include <errno.h>
#include <fcntl.h>

#include "runtime/securec/securec.h"

namespace {

// Offers SPI configuration, transfers and reset as operations that each become one kernel request.
// init has to succeed once before the others are accepted. The chip-select operations pass through
// check and then locked, which takes the semaphore, sends the request and releases it; reset uses
// locked as well, while set_gpio_cs sends its request directly. destroy ends the object's life,
// whether or not it was opened.
constexpr u32 kLogFail = 0x1710001;

struct SpiUsr {
  dc_spi_interf ops;  // first: the registry sees a dc_spi_interf
  u8 bus;
  // Set last in init and not cleared afterwards, so an object can be opened once.
  bool opened;
  void *sem;
  int fd;
};

SpiUsr *self(dc_spi_interf *o) { return reinterpret_cast<SpiUsr *>(o); }

// Chip selects 0 to 3 are accepted, plus the one special value.
bool valid_cs(u8 cs) { return cs <= 3 || cs == DC_SPI_CS_SPECIAL; }

u32 init(dc_spi_interf *o, void *param) {
  SpiUsr *d = self(o);
  if (d == nullptr || param == nullptr) return DC_SPI_USR_ERR_PARAM;
  const u8 bus = *static_cast<const u8 *>(param);
  if (bus > DC_SPI_MAX_BUS) return DC_SPI_USR_ERR_PARAM;
  // A second init would overwrite the descriptor and semaphore already held, and destroy could no
  // longer release them.
  if (d->opened) return DC_SPI_USR_ERR_OPENED;
  char path[24];
  if (bsp::snprintf_s(path, sizeof path, sizeof path - 1, DC_SPI_DEV_FMT, static_cast<unsigned>(bus)) < 0)
    return DC_SPI_USR_ERR_PARAM;
  int fd = dc_open2(path, O_RDWR | O_NOFOLLOW);
  if (fd < 0) {
    dc_log_msg(kLogFail, "open %s error!\n", path);
    return DC_SPI_USR_ERR_OPEN;
  }
  void *sem = dc_sem_create(DC_SEM_SHARED, 1, DC_SPI_USR_SHARE_ID);
  if (sem == nullptr) {
    dc_log_msg(kLogFail, "sem_create error!\n");
    (void)dc_close(fd);
    return DC_SPI_USR_ERR_NOT_OPEN;
  }
  // Reached only with both the descriptor and the semaphore in hand; each earlier return leaves
  // the object unopened.
  d->bus = bus;
  d->fd = fd;
  d->sem = sem;
  d->opened = true;
  return 0;
}

// One request of a chip-select operation under the driver's semaphore.
// `what` names the request in its failure message; `open_msg` is what the
// operation logs when the semaphore cannot be taken.
u32 locked(SpiUsr *d, u32 request, void *arg, const char *what, bool plain_open_msg) {
  u32 s = dc_sem_down(d->sem);
  // Without the semaphore no request is sent. The log carries the semaphore's own code, while the
  // caller gets DC_SPI_USR_ERR_LOCK.
  if (s != 0) {
    dc_log_msg(kLogFail, "sem_down error!rt=0x%x\n", s);
    if (plain_open_msg)
      dc_log_msg(kLogFail, "spi_open error!\n");
    else
      dc_log_msg(kLogFail, "spi_open error!rt=0x%x\n", DC_SPI_USR_ERR_SEM_DOWN);
    return DC_SPI_USR_ERR_LOCK;
  }
  // A request without an argument, such as the reset, uses the two-argument ioctl.
  int r = arg != nullptr ? dc_ioctl3(d->fd, request, reinterpret_cast<u64>(arg))
                         : dc_ioctl2(d->fd, static_cast<int>(request));
  // A failed request must not return here: the semaphore is still held and has to be released
  // first.
  if (r != 0) dc_log_msg(kLogFail, "%s error!rt=0x%x\n", what, static_cast<u32>(r));
  s = dc_sem_up(d->sem);
  if (s != 0) {
    dc_log_msg(kLogFail, "sem_up error!rt=0x%x\n", s);
    dc_log_msg(kLogFail, "spi usr close error!rt=0x%x\n", DC_SPI_USR_ERR_SEM_UP);
    // A failed release replaces the request's result, even when the request itself succeeded.
    return DC_SPI_USR_ERR_SEM_UP;
  }
  return static_cast<u32>(r);
}

// The checks every chip-select operation makes first.
u32 check(SpiUsr *d, u8 cs) {
  if (d == nullptr) return DC_SPI_USR_ERR_PARAM;
  // Tested before the bus number, because a zeroed object that was never opened has bus 0, which
  // would pass the range check.
  if (!d->opened) return DC_SPI_USR_ERR_NOT_OPEN;
  if (d->bus > DC_SPI_MAX_BUS || !valid_cs(cs)) return DC_SPI_USR_ERR_PARAM;
  return 0;
}

u32 set_config(dc_spi_interf *o, u8 cs, const dc_spi_config *cfg) {
  SpiUsr *d = self(o);
  if (u32 r = check(d, cs)) return r;
  if (cfg == nullptr) return DC_SPI_USR_ERR_PARAM;
  dc_spi_cfg_req req = {0, d->bus, cfg->speed, cs, cfg->mode, cfg->bit_width, 0};
  return locked(d, QXSPI_CMD_CONFIG, &req, "QXSPI_CMD_CONFIG", false);
}

u32 get_config(dc_spi_interf *o, u8 cs, dc_spi_config *cfg) {
  SpiUsr *d = self(o);
  if (u32 r = check(d, cs)) return r;
  if (cfg == nullptr) return DC_SPI_USR_ERR_PARAM;
  // Only the bus and chip select go in; the settings are read back from the same structure. They
  // are copied out only on success, so cfg keeps its old values on failure.
  dc_spi_cfg_req req = {0, d->bus, 0, cs, 0, 0, 0};
  u32 r = locked(d, QXSPI_CMD_GET_CONFIG, &req, "QXSPI_CMD_GET_CONFIG", false);
  if (r == 0) {
    cfg->mode = req.mode;
    cfg->bit_width = req.bit_width;
    cfg->speed = req.speed;
  }
  return r;
}

u32 transfer(dc_spi_interf *o, u8 cs, u32 len, const u8 *tx, u8 *rx) {
  SpiUsr *d = self(o);
  if (u32 r = check(d, cs)) return r;
  // One direction may be missing, for a transfer that only sends or only receives, but not both.
  if (tx == nullptr && rx == nullptr) return DC_SPI_USR_ERR_PARAM;
  dc_spi_xfer_req req = {cs, reinterpret_cast<u64>(tx), reinterpret_cast<u64>(rx), len, 0};
  return locked(d, QXSPI_CMD_TRANS, &req, "QXSPI_CMD_TRANS", true);
}

u32 reset(dc_spi_interf *o) {
  SpiUsr *d = self(o);
  if (d == nullptr) return DC_SPI_USR_ERR_PARAM;
  if (!d->opened) {
    dc_log_msg(kLogFail, "spi_open error!rt=0x%x\n", DC_SPI_USR_ERR_NOT_OPEN);
    return DC_SPI_USR_ERR_LOCK;
  }
  return locked(d, QXSPI_CMD_RESET, nullptr, "QXSPI_CMD_RESET", false);
}

u32 set_gpio_cs(dc_spi_interf *o, void *arg) {
  SpiUsr *d = self(o);
  if (d == nullptr || arg == nullptr) return DC_SPI_USR_ERR_PARAM;
  if (!d->opened) return DC_SPI_USR_ERR_NOT_OPEN;
  int r = dc_ioctl3(d->fd, QXSPI_CMD_GPIO_CS, reinterpret_cast<u64>(arg));
  if (r != 0) dc_log_msg(kLogFail, "QXSPI_CMD_GPIO_CS error!rt=0x%x\n", static_cast<u32>(r));
  return static_cast<u32>(r);
}

// The slot is already empty when destroy runs: the object and whatever it
// holds are released on every path; the first failure is returned.
u32 destroy(dc_spi_interf *o) {
  SpiUsr *d = self(o);
  if (d == nullptr) return DC_SPI_USR_ERR_PARAM;
  u32 rc = 0;
  // An object that was never opened is still freed below, but the caller learns that it was not
  // open, and later failures do not replace that code.
  if (!d->opened || d->fd < 0) rc = DC_SPI_USR_ERR_NOT_OPEN;
  if (d->fd >= 0 && dc_close(d->fd) != 0) {
    dc_log_msg(kLogFail, "close dev error!rt=0x%x\n", DC_SPI_USR_ERR_CLOSE);
    if (rc == 0) rc = DC_SPI_USR_ERR_CLOSE;
  }
  if (d->sem != nullptr) {
    u32 s = dc_sem_delete(d->sem);
    if (s != 0) {
      dc_log_msg(kLogFail, "sem_delete error!rt=0x%x\n", s);
      if (rc == 0) rc = DC_SPI_USR_ERR_CLOSE;
    }
  }
  dc_free(d);
  return rc;
}

// Serves as both self_test and show, which therefore succeed without touching the device.
u32 nothing(dc_spi_interf *) { return 0; }

}  // namespace

extern "C" BSP_API u32 dc_spi_usr_install(dc_spi_interf **obj) {
  if (obj == nullptr) return DC_SPI_USR_ERR_PARAM;
  auto *d = static_cast<SpiUsr *>(dc_malloc_zero(sizeof(SpiUsr), DC_MID_SPI));
  if (d == nullptr) return DC_SPI_USR_ERR_NOMEM;
  d->ops.init = init;
  d->ops.destroy = destroy;
  d->ops.self_test = nothing;
  d->ops.show = nothing;
  d->ops.set_config = set_config;
  d->ops.get_config = get_config;
  d->ops.transfer = transfer;
  d->ops.reset = reset;
  d->ops.set_gpio_cs = set_gpio_cs;
  // Zeroed memory already means not opened and no semaphore, but 0 is a valid descriptor, so
  // destroy would close it without this.
  d->fd = -1;
  *obj = &d->ops;
  return 0;
}
