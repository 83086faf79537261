// The three bus classes of the device registry: I2C and MDIO (internal
// tables) and SPI (g_spi_interf), each with 8 slots and no class lock; the
// drivers serialise their own requests.
#include <bsp/bus.h>
#include <bsp/error.h>
#include <bsp/os.h>

#include "devices/registry/registry.h"
#include "runtime/securec/securec.h"

extern "C" {
// This array is the SPI registry's own slot table, not a copy: spi() is built on it, so code that
// reads it by name sees what dc_new_spi and dc_delete_spi do.
BSP_API dc_spi_interf *g_spi_interf[DC_BUS_SLOTS] = {};
}

namespace {

using bsp::dev::ClassInfo;
using bsp::dev::Registry;
using bsp::dev::SlotLock;

// Ties the I2C object type to its registry settings. Registry is instantiated once per such
// struct, which keeps the three classes apart although their code is shared.
struct I2cClass {
  using Obj = dc_i2c_interf;
  static constexpr ClassInfo kInfo = {DC_MID_I2C, DC_BUS_SLOTS, false, SlotLock::None, 0};
};
struct MdioClass {
  using Obj = dc_mdio_interf;
  // Not a copy of its neighbours: the third ClassInfo field is true here and false for I2C and
  // SPI.
  static constexpr ClassInfo kInfo = {DC_MID_MDIO, DC_BUS_SLOTS, true, SlotLock::None, 0};
};
struct SpiClass {
  using Obj = dc_spi_interf;
  static constexpr ClassInfo kInfo = {DC_MID_SPI, DC_BUS_SLOTS, false, SlotLock::None, 0};
};

// Static storage, so every slot is null before the first create. Unlike g_spi_interf, these two
// tables cannot be named from other files.
dc_i2c_interf *g_i2c_table[DC_BUS_SLOTS];
dc_mdio_interf *g_mdio_table[DC_BUS_SLOTS];

// Built on the first call, so it also works when called from another file's static initialiser;
// the language makes that first construction thread-safe.
Registry<I2cClass> &i2c() {
  static Registry<I2cClass> r(g_i2c_table, nullptr);
  return r;
}
Registry<MdioClass> &mdio() {
  static Registry<MdioClass> r(g_mdio_table, nullptr);
  return r;
}
Registry<SpiClass> &spi() {
  static Registry<SpiClass> r(g_spi_interf, nullptr);
  return r;
}

// A phase with bytes but no buffer is refused.
bool bad_phase(u32 len, const void *buf) { return len != 0 && buf == nullptr; }

}  // namespace

extern "C" {

// ---- I2C ----
BSP_API u32 dc_new_i2c(u32 index, const dc_dev_desc *desc) { return i2c().create(index, desc); }
// The index goes on unchecked to the registry here, while the transfer functions below test it
// themselves.
BSP_API u32 dc_delete_i2c(u32 index) { return i2c().remove(index); }
BSP_API u32 dc_i2c_self_test(u32 index) { return i2c().self_test(index); }
BSP_API u32 dc_i2c_show(u32 index) { return i2c().show(index); }

BSP_API u32 dc_i2c_read(u32 index, u8 addr, u32 len, u8 *buf) {
  if (index >= DC_BUS_SLOTS || bad_phase(len, buf)) return DC_I2C_ERR_PARAM;
  // transfer takes a write phase followed by a read phase. A plain read leaves the first one
  // empty, with address 0, length 0 and a null buffer; the casts give these the types of
  // transfer's own parameters.
  return i2c().call(index, &dc_i2c_interf::transfer, u8{0}, 0u, static_cast<const u8 *>(nullptr), addr, len, buf);
}

BSP_API u32 dc_i2c_write(u32 index, u8 addr, u32 len, const u8 *buf) {
  if (index >= DC_BUS_SLOTS || bad_phase(len, buf)) return DC_I2C_ERR_PARAM;
  return i2c().call(index, &dc_i2c_interf::transfer, addr, len, buf, u8{0}, 0u, static_cast<u8 *>(nullptr));
}

// Both phases go to the driver in a single transfer call with the same address, so it can treat
// them as one bus transaction. Either phase may have length 0, and its buffer may then be null.
BSP_API u32 dc_i2c_write_read(u32 index, u8 addr, u32 wr_len, const u8 *wr_buf, u32 rd_len, u8 *rd_buf) {
  if (index >= DC_BUS_SLOTS || bad_phase(wr_len, wr_buf) || bad_phase(rd_len, rd_buf)) return DC_I2C_ERR_PARAM;
  return i2c().call(index, &dc_i2c_interf::transfer, addr, wr_len, wr_buf, addr, rd_len, rd_buf);
}

BSP_API u32 dc_i2c_write_buf2(u32 index, u8 addr, u32 len1, const u8 *buf1, u32 len2, const u8 *buf2) {
  // Stricter than the other I2C calls: both parts must have bytes. The last test keeps the sum
  // within 32 bits: with len2 = 0x10 the limit for len1 is 0xFFFFFFEF, and 0xFFFFFFF0 is refused
  // because the total would wrap to 0.
  if (len1 == 0 || len2 == 0 || buf1 == nullptr || buf2 == nullptr || index >= DC_BUS_SLOTS ||
      len1 > 0xFFFFFFFFu - len2)
    return DC_I2C_ERR_PARAM;
  return i2c().call(index, [&](dc_i2c_interf *o) -> u32 {
    // Tested before the allocation, so a driver without transfer costs no memory.
    if (o->transfer == nullptr) return DC_I2C_ERR_NO_OP;
    const u32 total = len1 + len2;
    auto *joined = static_cast<u8 *>(dc_malloc(total, DC_MID_I2C));
    if (joined == nullptr) return DC_I2C_ERR_NOMEM;
    u32 rc;
    // The second copy may only use what the first left of the buffer. If either copy fails,
    // nothing is sent.
    if (bsp::memcpy_s(joined, total, buf1, len1) != bsp::EOK ||
        bsp::memcpy_s(joined + len1, total - len1, buf2, len2) != bsp::EOK)
      rc = DC_I2C_ERR_NOMEM;
    else
      rc = o->transfer(o, addr, total, joined, 0, 0, nullptr);
    // Reached on success and on failure alike. The driver must not keep the pointer after transfer
    // returns.
    dc_free(joined);
    return rc;
  });
}

// ---- MDIO ----
BSP_API u32 dc_new_mdio(u32 index, const dc_dev_desc *desc) { return mdio().create(index, desc); }
BSP_API u32 dc_delete_mdio(u32 index) { return mdio().remove(index); }
BSP_API u32 dc_mdio_self_test(u32 index) { return mdio().self_test(index); }
BSP_API u32 dc_mdio_show(u32 index) { return mdio().show(index); }

// phy and reg are passed on as given; their range is left to the driver.
BSP_API u32 dc_mdio_write(u32 index, u8 phy, u8 reg, u16 value) {
  if (index >= DC_BUS_SLOTS) return DC_MDIO_ERR_PARAM;
  return mdio().call(index, &dc_mdio_interf::write, phy, reg, value);
}

BSP_API u32 dc_mdio_read(u32 index, u8 phy, u8 reg, u16 *value) {
  if (index >= DC_BUS_SLOTS || value == nullptr) return DC_MDIO_ERR_PARAM;
  return mdio().call(index, &dc_mdio_interf::read, phy, reg, value);
}

// ---- SPI ----
BSP_API u32 dc_new_spi(u32 index, const dc_dev_desc *desc) { return spi().create(index, desc); }
BSP_API u32 dc_delete_spi(u32 index) { return spi().remove(index); }
BSP_API u32 dc_spi_self_test(u32 index) { return spi().self_test(index); }
BSP_API u32 dc_spi_show(u32 index) { return spi().show(index); }

BSP_API u32 dc_spi_set_config_mode(u32 index, u8 cs, const dc_spi_config *cfg) {
  if (index >= DC_BUS_SLOTS || cfg == nullptr) return DC_SPI_ERR_PARAM;
  return spi().call(index, &dc_spi_interf::set_config, cs, cfg);
}

BSP_API u32 dc_spi_get_config_mode(u32 index, u8 cs, dc_spi_config *cfg) {
  if (index >= DC_BUS_SLOTS || cfg == nullptr) return DC_SPI_ERR_PARAM;
  return spi().call(index, &dc_spi_interf::get_config, cs, cfg);
}

// Unlike I2C, neither buffer is tested against len, so a null tx or rx reaches the driver as it
// is.
BSP_API u32 dc_spi_transfer(u32 index, u8 cs, u32 len, const u8 *tx, u8 *rx) {
  if (index >= DC_BUS_SLOTS) return DC_SPI_ERR_PARAM;
  return spi().call(index, &dc_spi_interf::transfer, cs, len, tx, rx);
}

BSP_API u32 dc_spi_reset(u32 index) {
  if (index >= DC_BUS_SLOTS) return DC_SPI_ERR_PARAM;
  return spi().call(index, &dc_spi_interf::reset);
}

// arg is not looked at here, so a null pointer is passed on too; its meaning is up to the driver.
BSP_API u32 dc_spi_set_gpio_cs(u32 index, void *arg) {
  if (index >= DC_BUS_SLOTS) return DC_SPI_ERR_PARAM;
  return spi().call(index, &dc_spi_interf::set_gpio_cs, arg);
}

}  // extern "C"
