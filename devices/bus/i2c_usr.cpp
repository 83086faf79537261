// User I2C driver: transfers through the kernel's I2C bus driver
// "/dev/tovi_i2c<N>", serialised across every bus and process by one shared
// semaphore.
#include <bsp/bus.h>
#include <bsp/error.h>
#include <bsp/log.h>
#include <bsp/mml.h>
#include <bsp/os.h>
#include <bsp/sem.h>
#include <errno.h>
#include <fcntl.h>

#include "runtime/securec/securec.h"

namespace {

// Presents one I2C bus as a table of operations that forward to the kernel by ioctl. Installing
// only allocates the object and fills the table; init then opens the bus device, gets the
// semaphore and applies the settings, and transfer refuses to run before that. transfer holds the
// semaphore around its single request. destroy gives back the descriptor, the semaphore and the
// object itself.
constexpr u32 kLogFail = 0x1610001, kLogDetail = 0x1610004;

struct I2cUsr {
  dc_i2c_interf ops;  // first: the registry sees a dc_i2c_interf
  dc_i2c_usr_param param;
  void *sem;
  // -1 until init succeeds. The zeroed allocation would leave 0 here, which is a valid descriptor.
  int fd;
};

// The cast depends on ops staying the first member. A null o stays null, so callers can test the
// result.
I2cUsr *self(dc_i2c_interf *o) { return reinterpret_cast<I2cUsr *>(o); }

u32 init(dc_i2c_interf *o, void *param) {
  I2cUsr *d = self(o);
  if (d == nullptr || param == nullptr) return DC_I2C_USR_ERR_PARAM;
  dc_i2c_usr_param p;
  if (bsp::memcpy_s(&p, sizeof p, param, sizeof p) != bsp::EOK) return DC_I2C_USR_ERR_PARAM;
  char path[20];
  int n = bsp::snprintf_s(path, sizeof path, sizeof path - 1, DC_I2C_DEV_FMT, p.bus);
  if (n < 0) {
    dc_log_msg(kLogFail, "snprintf_s failed!rc = 0x%x\n", static_cast<u32>(n));
    return 1;
  }
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  int fd = dc_open2(path, O_RDWR | O_NOFOLLOW);
  if (fd < 0) {
    dc_log_msg(kLogFail, "open %s error!\n", path);
    return DC_I2C_USR_ERR_OPEN;
  }
  void *sem = dc_sem_create(DC_SEM_SHARED, 1, DC_I2C_USR_SHARE_ID);
  if (sem == nullptr) {
    dc_log_msg(kLogFail, "i2c sem_create error!\n");
    (void)dc_close(fd);
    return DC_I2C_USR_ERR_SEM;
  }
  int r = dc_ioctl3(fd, DC_I2C_CMD_SETUP, reinterpret_cast<u64>(&p));
  if (r != 0) {
    dc_log_msg(kLogFail, "i2c ioctl error![%x]\n", static_cast<u32>(r));
    (void)dc_close(fd);
    (void)dc_sem_delete(sem);
    return DC_I2C_USR_ERR_IOCTL;
  }
  // The object is filled only after every step has succeeded. A failed first init has closed what
  // it opened and leaves fd at -1, so destroy does not release it again.
  d->param = p;
  d->sem = sem;
  d->fd = fd;
  return 0;
}

u32 transfer(dc_i2c_interf *o, u8 wr_addr, u32 wr_len, const u8 *wr_buf, u8 rd_addr, u32 rd_len, u8 *rd_buf) {
  I2cUsr *d = self(o);
  if (d == nullptr) {
    dc_log_msg(kLogFail, "input param is null!\n");
    return DC_I2C_USR_ERR_PARAM;
  }
  if (d->fd < 0 || d->sem == nullptr) return DC_I2C_USR_ERR_SEM;
  dc_i2c_xfer_req req = {wr_addr, wr_len, reinterpret_cast<u64>(wr_buf), rd_addr, rd_len,
                         reinterpret_cast<u64>(rd_buf)};
  u32 s = dc_sem_down(d->sem);
  if (s != 0) return s;
  int r = dc_ioctl3(d->fd, DC_I2C_CMD_TRANSFER, reinterpret_cast<u64>(&req));
  (void)dc_sem_up(d->sem);
  // Logged after the semaphore is released, so other users do not wait for the log. The raw result
  // is returned: -1 reaches the caller as 0xFFFFFFFF.
  if (r != 0) dc_log_msg(kLogDetail, "i2c ioctl error![0x%x]\n", static_cast<u32>(r));
  return static_cast<u32>(r);
}

u32 show(dc_i2c_interf *o) {
  I2cUsr *d = self(o);
  if (d == nullptr) return DC_I2C_USR_ERR_PARAM;
  dc_mml_scmd_printf("i2c:%d,speed:%dK,high_ratio:%d%%\n", static_cast<int>(d->param.bus),
                     static_cast<int>(d->param.speed), static_cast<int>(d->param.high_ratio));
  u32 count = 0;
  int r = dc_ioctl3(d->fd, DC_I2C_CMD_RESET_COUNT, reinterpret_cast<u64>(&count));
  if (r != 0) {
    dc_mml_scmd_printf("i2c ioctl error![0x%x]\n", static_cast<u32>(r));
    return DC_I2C_USR_ERR_IOCTL;
  }
  dc_mml_scmd_printf("bus reset count=%d\n", static_cast<int>(count));
  return 0;
}

// The slot is already empty when destroy runs: everything is released even
// when the bus release request fails (its code is still returned).
u32 destroy(dc_i2c_interf *o) {
  I2cUsr *d = self(o);
  if (d == nullptr) return DC_I2C_USR_ERR_PARAM;
  u32 rc = 0;
  // An object whose init failed has no descriptor, so the release request is skipped and only the
  // memory is freed.
  if (d->fd >= 0) {
    int r = dc_ioctl2(d->fd, static_cast<int>(DC_I2C_CMD_RELEASE));
    if (r != 0) {
      dc_log_msg(kLogFail, "i2c ioctl error![0x%x]\n", static_cast<u32>(r));
      rc = DC_I2C_USR_ERR_IOCTL;
    }
    (void)dc_close(d->fd);
  }
  if (d->sem != nullptr) (void)dc_sem_delete(d->sem);
  dc_free(d);
  return rc;
}

u32 self_test(dc_i2c_interf *) { return 0; }

}  // namespace

extern "C" BSP_API u32 dc_i2c_usr_install(dc_i2c_interf **obj) {
  if (obj == nullptr) return DC_I2C_USR_ERR_PARAM;
  auto *d = static_cast<I2cUsr *>(dc_malloc_zero(sizeof(I2cUsr), DC_MID_I2C));
  if (d == nullptr) return DC_I2C_USR_ERR_NOMEM;
  d->ops.init = init;
  d->ops.destroy = destroy;
  d->ops.self_test = self_test;
  d->ops.show = show;
  d->ops.transfer = transfer;
  d->fd = -1;
  *obj = &d->ops;
  return 0;
}
