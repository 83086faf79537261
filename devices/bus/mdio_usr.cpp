// User MDIO driver: PHY register access through the kernel's MDIO bus
// driver "/dev/tovi_mdio0". No lock: each request is one ioctl.
#include <bsp/bus.h>
#include <bsp/error.h>
#include <bsp/log.h>
#include <bsp/mml.h>
#include <bsp/os.h>
#include <errno.h>
#include <fcntl.h>

#include "runtime/securec/securec.h"

namespace {

// Gives access to PHY registers with one ioctl per read or write, and finds the PHYs present by
// scanning. init must set the bus up first, since read and write use its descriptor and the stored
// bus number. read also underlies probe, with which self_test and show walk the addresses; a
// failed request ends the walk, while a silent address is passed over.
constexpr u32 kLogFail = 0x1D10001;
// MDIO has five address bits for the PHY, so a scan covers 0 to 31.
constexpr u8 kPhys = 32;
constexpr u8 kPhyIdReg = 2;

struct MdioUsr {
  dc_mdio_interf ops;  // first: the registry sees a dc_mdio_interf
  dc_mdio_usr_param param;
  int fd;
};

MdioUsr *self(dc_mdio_interf *o) { return reinterpret_cast<MdioUsr *>(o); }

u32 init(dc_mdio_interf *o, void *param) {
  MdioUsr *d = self(o);
  if (d == nullptr || param == nullptr ||
      bsp::memcpy_s(&d->param, sizeof d->param, param, sizeof d->param) != bsp::EOK)
    return DC_MDIO_ERR_PARAM;
  int fd = dc_open2(DC_MDIO_DEV_PATH, O_RDWR | O_NOFOLLOW);
  if (fd < 0) {
    dc_log_msg(kLogFail, "open %s error, errno(%d)\n", DC_MDIO_DEV_PATH, errno);
    return DC_MDIO_USR_ERR_OPEN;
  }
  // The setting travels as the ioctl argument itself, not as an address.
  int r = dc_ioctl3(fd, DC_MDIO_CMD_SETUP, d->param.setting);
  if (r != 0) {
    dc_log_msg(kLogFail, "mdio bus(%u) setup error(%d)\n", d->param.bus_id, r);
    (void)dc_close(fd);
    return DC_MDIO_USR_ERR_REQ;
  }
  // Stored only once setup has succeeded; after a failed first init it is still -1 and destroy
  // closes nothing.
  d->fd = fd;
  return 0;
}

u32 read(dc_mdio_interf *o, u8 phy, u8 reg, u16 *value) {
  MdioUsr *d = self(o);
  if (d == nullptr || value == nullptr) return DC_MDIO_USR_ERR_PARAM;
  dc_mdio_req req = {d->param.bus_id, phy, reg, 0};
  int r = dc_ioctl3(d->fd, DC_MDIO_CMD_READ, reinterpret_cast<u64>(&req));
  // The register value comes back as the ioctl result, not in req, so only a negative result is a
  // failure and 0 is a valid reading. *value is untouched on failure.
  if (r < 0) return DC_MDIO_USR_ERR_REQ;
  *value = static_cast<u16>(r & 0xFFFF);
  return 0;
}

u32 write(dc_mdio_interf *o, u8 phy, u8 reg, u16 value) {
  MdioUsr *d = self(o);
  if (d == nullptr) return DC_MDIO_USR_ERR_PARAM;
  dc_mdio_req req = {d->param.bus_id, phy, reg, value};
  return static_cast<u32>(dc_ioctl3(d->fd, DC_MDIO_CMD_WRITE, reinterpret_cast<u64>(&req)));
}

// Reads the identifier register of a PHY address: 1 the PHY answers, 0
// nobody there (0 or all ones), -1 the request failed.
int probe(dc_mdio_interf *o, u8 phy) {
  u16 id = 0;
  if (read(o, phy, kPhyIdReg, &id) != 0) return -1;
  return id != 0 && id != 0xFFFF ? 1 : 0;
}

// The first PHY that answers is enough: with PHYs at 1 and 5, addresses 0 and 1 are probed and the
// test passes. An empty bus fails.
u32 self_test(dc_mdio_interf *o) {
  for (u8 phy = 0; phy < kPhys; phy++) {
    int p = probe(o, phy);
    if (p < 0) return DC_MDIO_USR_ERR_REQ;
    if (p > 0) return 0;
  }
  return DC_MDIO_USR_ERR_REQ;
}

// Unlike self_test, an empty bus is no error here: nothing is printed and 0 is returned.
u32 show(dc_mdio_interf *o) {
  for (u8 phy = 0; phy < kPhys; phy++) {
    int p = probe(o, phy);
    if (p < 0) return DC_MDIO_USR_ERR_REQ;
    if (p == 0) continue;
    for (u8 reg = 0; reg <= 3; reg++) {
      u16 v = 0;
      if (read(o, phy, reg, &v) != 0) return DC_MDIO_USR_ERR_REQ;
      dc_mml_scmd_printf("phy[0x%X], reg[0x%X]=0x%04X\n", phy, reg, v);
    }
  }
  return 0;
}

u32 destroy(dc_mdio_interf *o) {
  MdioUsr *d = self(o);
  if (d == nullptr) return DC_MDIO_USR_ERR_PARAM;
  if (d->fd >= 0) (void)dc_close(d->fd);
  dc_free(d);
  return 0;
}

}  // namespace

extern "C" BSP_API u32 dc_mdio_usr_install(dc_mdio_interf **obj) {
  if (obj == nullptr) return DC_MDIO_USR_ERR_PARAM;
  auto *d = static_cast<MdioUsr *>(dc_malloc_zero(sizeof(MdioUsr), DC_MID_MDIO));
  if (d == nullptr) return DC_MDIO_USR_ERR_NOMEM;
  d->ops.init = init;
  d->ops.destroy = destroy;
  d->ops.self_test = self_test;
  d->ops.show = show;
  d->ops.write = write;
  d->ops.read = read;
  d->fd = -1;
  *obj = &d->ops;
  return 0;
}
