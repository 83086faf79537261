// Entry points of board features this board does not have (PMBus, local
// bus, SMI, the driver-level SPI, I2C, UART and timer set-up, MMC
// operations, chip reset modes). They keep their names for the hosts that
// link them, do nothing and say so: each returns NB_ERR_NOT_PROVIDED (never
// success, so a caller cannot mistake a missing feature for a done job) and
// logs a detail line with its name.
#include "bsp/board.h"
#include "bsp/log.h"

namespace {

u32 not_provided(const char *name) {
  __bsp_log(BSP_LOG_LEVEL_DETAIL, "[%s]operation not provided\n", name);
  return NB_ERR_NOT_PROVIDED;
}

}  // namespace

#define NB_NOT_PROVIDED(fn) \
  BSP_API u32 fn(void) { return not_provided(#fn); }

extern "C" {

NB_NOT_PROVIDED(nb_get_pmbus_margin)
NB_NOT_PROVIDED(nb_get_pmbus_hpm)
NB_NOT_PROVIDED(nb_get_pmbus_power_grade)
NB_NOT_PROVIDED(nb_get_efuse_status)
NB_NOT_PROVIDED(nb_interrupt_status_check)
NB_NOT_PROVIDED(nb_interrupt_status_clear)
NB_NOT_PROVIDED(nb_reset_uart)
NB_NOT_PROVIDED(nb_i2c_init)
NB_NOT_PROVIDED(nb_i2c_exit)
NB_NOT_PROVIDED(nb_i2c_reset)
NB_NOT_PROVIDED(nb_i2c_transfer)
NB_NOT_PROVIDED(nb_get_cpu_irq)
NB_NOT_PROVIDED(nb_lbc_init)
NB_NOT_PROVIDED(nb_lbc_exit)
NB_NOT_PROVIDED(nb_lbc_read)
NB_NOT_PROVIDED(nb_lbc_write)
NB_NOT_PROVIDED(nb_lbc_read8)
NB_NOT_PROVIDED(nb_lbc_write8)
NB_NOT_PROVIDED(nb_lbc_read16)
NB_NOT_PROVIDED(nb_lbc_write16)
NB_NOT_PROVIDED(nb_lbc_read32)
NB_NOT_PROVIDED(nb_lbc_write32)
NB_NOT_PROVIDED(nb_mmc_register_ops)
NB_NOT_PROVIDED(nb_mmc_unregister_ops)
NB_NOT_PROVIDED(nb_pmbus_init)
NB_NOT_PROVIDED(nb_pmbus_exit)
NB_NOT_PROVIDED(nb_pmbus_reset)
NB_NOT_PROVIDED(nb_pmbus_transfer)
NB_NOT_PROVIDED(nb_get_chip_reset_mode)
NB_NOT_PROVIDED(nb_set_chip_glb_reset)
NB_NOT_PROVIDED(nb_set_chip_np_mode)
NB_NOT_PROVIDED(nb_ata_dfx_oper)
NB_NOT_PROVIDED(nb_smi_init)
NB_NOT_PROVIDED(nb_smi_exit)
NB_NOT_PROVIDED(nb_smi_reset)
NB_NOT_PROVIDED(nb_smi_read)
NB_NOT_PROVIDED(nb_smi_write)
NB_NOT_PROVIDED(nb_spi_init)
NB_NOT_PROVIDED(nb_spi_exit)
NB_NOT_PROVIDED(nb_spi_chip_select)
NB_NOT_PROVIDED(nb_spi_setup)
NB_NOT_PROVIDED(nb_spi_transfer)
NB_NOT_PROVIDED(nb_timer_start)
NB_NOT_PROVIDED(nb_timer_stop)
NB_NOT_PROVIDED(nb_timer_get_int_period)
NB_NOT_PROVIDED(nb_timer_get_conf)
NB_NOT_PROVIDED(nb_timer_reg_isr)
NB_NOT_PROVIDED(nb_uart_install)
NB_NOT_PROVIDED(nb_mac_adapt_protect)
NB_NOT_PROVIDED(nb_mac_set_map_serdes)
NB_NOT_PROVIDED(nb_mac_get_map_serdes)
NB_NOT_PROVIDED(nb_bsp_dfx_oper)

// Nothing to report: the caller expects no result.
BSP_API void nb_mmc_set_force_offline(void) { __bsp_log(BSP_LOG_LEVEL_DETAIL, "[%s]operation not provided\n", __func__); }

}  // extern "C"
