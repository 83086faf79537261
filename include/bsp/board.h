/* Board hardware wrappers: the board-support driver "/dev/armbsp_drv", the
 * network RTC "/dev/net_rtc", the NAND and NOR flash information drivers,
 * the 64-bit bus timers and the random number generator (read through UIO
 * windows), an externally registered Ethernet switch driver, the SerDes
 * protection check of the Ethernet MACs, the CPU fault-report forwarders
 * and the entry points this board does not provide.
 *
 * Every nb_ function returns 0 for success, 0xFFFFFFFF (BSP_NB_ERROR) for a
 * bad argument or a node that cannot be opened, and otherwise the driver's
 * own request result, unless its comment says otherwise. Records that the
 * drivers fill through a pointer (board, CPU, BIOS and fault-report
 * information, chip information) are the drivers' own layouts.
 */
#ifndef BSP_BOARD_H
#define BSP_BOARD_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* ---- Board-support driver "/dev/armbsp_drv" ------------------------------ */

/* Reset reasons the driver reports at most. */
#define NB_RESET_REASON_MAX 10u
/* Bus timers: numbers 0 to NB_TIMER64_MAX. */
#define NB_TIMER64_MAX 7u
/* Mask words of an SGI request, and the highest core number. */
#define NB_SGI_MASK_WORDS 10u
#define NB_SGI_CORE_MAX 127u

BSP_API u32 nb_get_boardinfo(void *info);
BSP_API u32 nb_get_cpuinfo(void *info);
/* Copies the reasons the driver reports (at most rst_num and at most 10
 * words) to rst_buf and returns how many were copied; 0 when the driver
 * reports none, 0xFFFFFFFF for a bad argument or a failed request. */
BSP_API u32 nb_get_cpu_reset_reason(u32 *rst_buf, u32 rst_num);
BSP_API u32 nb_get_himem_info(u64 *base, u64 *size);
BSP_API u32 nb_get_bios_info(void *info);
BSP_API u32 nb_check_bios(u32 value);
BSP_API u32 nb_get_cpu_tsensor(u32 index, u32 *temperature);
/* The frequency of bus timer `index`, the request's non-zero result when
 * it failed, or 0 for an index above 7. */
BSP_API u32 nb_timer_get_clock_freq(u32 index);
BSP_API u32 nb_enable_bios_menu(u32 enable);
/* Sends SGI `sgi` to the cores of the first `words` (1..10) mask words. */
BSP_API u32 nb_sgi_trigger(u32 sgi, const u32 *core_mask, u32 words);
BSP_API u32 nb_sgi_trigger_one_core(u32 sgi, u32 core);
BSP_API u32 nb_set_pin_to_gpio(u32 pin);
BSP_API u32 nb_set_pin_iomux(u32 pin, u32 func);
BSP_API u32 nb_get_pin_iomux(u32 pin, u32 *value);
BSP_API u32 nb_get_cpu_fmea_param(void *param);
BSP_API u32 nb_get_board_state_reg(u32 *value);
/* The boot number; a negative request result is returned as it is. */
BSP_API u32 nb_get_lsw_product_boot_num(void);
BSP_API u32 nb_set_lsw_product_boot_num(u32 n);
/* The cycle counter where user space may read it, otherwise the virtual
 * counter (a read that would trap is never made). */
BSP_API u64 nb_get_cpu_counter(void);

/* ---- Network RTC "/dev/net_rtc" ----------------------------------------- */

BSP_API u32 nb_get_net_rtc_ts80b(void *info);
BSP_API u32 nb_start_net_rtc(void *cfg);

/* ---- NAND and NOR flash information ------------------------------------- */

/* id[0] is set to index before the request; the driver fills the rest. */
BSP_API u32 nb_get_nand_chip_id(u32 index, u32 *id);
BSP_API u32 nb_get_nand_chip_info(void *info);
/* Erase counts of blocks start..end (at most max_size values) into buff;
 * *size receives the number of values written. */
BSP_API u32 nb_get_nandflash_erase_count(u32 index, u32 start, u32 end, u32 *buff, u32 max_size, u32 *size);
BSP_API u32 nb_get_nandflash_chip_info(void *info);
/* MEMGETINFO (struct mtd_info_user) and ECCGETSTATS (struct
 * mtd_ecc_stats) on the MTD character device at path. */
BSP_API u32 nb_get_nand_mtd_info_user(void *info, const char *path);
BSP_API u32 nb_get_nand_ecc_stats(void *stats, const char *path);
/* NOR flash "/dev/cfi_info0": index must be 0; flag 0 or 1. */
BSP_API u32 nb_get_norflash_error_count(u32 index, u32 flag, u32 arg, u32 *count);
BSP_API u32 nb_get_norflash_erase_count(u32 index, u32 start, u32 end, u32 *buff, u32 max_size, u32 *size);
BSP_API u32 nb_get_norflash_erase_num(u32 index, u32 start, u32 end, u32 *buff, u32 max_size, u32 *size);
BSP_API u32 nb_get_norflash_chip_info(void *info);

/* NOR chip id: asked of the serial flash controller first, then of the
 * CFI flash driver (which gives two id bytes). */
typedef struct nb_norflash_id {
  u32 which; /* 0 or 1 */
  u8 id[6];
} nb_norflash_id;
BSP_STATIC_ASSERT(sizeof(nb_norflash_id) == 12, nb_norflash_id_is_12_bytes);
BSP_API u32 nb_get_norflash_id(u32 which, nb_norflash_id *id);

/* ---- Bus timers and random number generator (UIO windows) --------------- */

/* The 64-bit tick of bus timer `index` (0..7); 0 for a bad index, a
 * missing window or a counter that never reads stable. */
BSP_API u64 nb_timer_get_tick(u32 index);

#define NB_TRNG_ERR_NULL 0xFFFFFFFFu    /* NULL buffer */
#define NB_TRNG_ERR_NO_MAP 0xFFFFFFFEu  /* the generator's window is not mapped */
#define NB_TRNG_ERR_FAIL 0xFFFFFFFDu    /* the generator repeated a value */
/* Fills buf with len random bytes, a fresh register value for every 4. */
BSP_API u32 nb_true_random_num_get(u32 len, u8 *buf);
/* mode 0: hardware test (a register reads, a print interval b); any other
 * mode: software test (b draws of a bytes). Prints on the shell's print
 * channel. */
BSP_API void nb_trng_selftest(u32 mode, u32 a, u32 b);

/* ---- External Ethernet switch driver ------------------------------------ */

#define NB_LSW_ERR_ARG 0xA20001u       /* missing argument */
#define NB_LSW_ERR_NO_DRIVER 0xA20002u /* no driver given */
#define NB_LSW_ERR_PORT 0xA20004u      /* port 8 or above */
#define NB_LSW_PORT_MAX 8u

/* Every operation takes (port, a, b); b carries a number or, for the
 * link-configuration, link-state and statistics operations, the address of
 * the caller's data. Probe is called with (arg, 0, 0). */
typedef u32 (*nb_lsw_op)(u64 port, u64 a, u64 b);
/* The switch driver's operations table (slots by byte offset: probe 0,
 * enable-broadcast 16, enable-multicast 24, set-on/off 48, set-link
 * configuration 56, get-link state 64, get-port statistics 168). Unused
 * slots stay NULL. */
typedef struct nb_lsw_ops {
  nb_lsw_op probe;
  nb_lsw_op reserved1;
  nb_lsw_op enable_bcast;
  nb_lsw_op enable_mcast;
  nb_lsw_op reserved4[2];
  nb_lsw_op set_onoff;
  nb_lsw_op set_link_cfg;
  nb_lsw_op get_link_stat;
  nb_lsw_op reserved9[12];
  nb_lsw_op get_port_statics;
} nb_lsw_ops;

/* The first table registered stays; later ones are ignored (result 0). */
BSP_API u32 nb_lsw_register_driver(const void *ops);
BSP_API u32 nb_lsw_dev_probe(u64 arg);
BSP_API u32 nb_lsw_port_enable_bcast(u32 port, u32 a, u32 b);
BSP_API u32 nb_lsw_port_enable_mcast(u32 port, u32 a, u32 b);
BSP_API u32 nb_lsw_port_set_onoff(u32 port, u32 a, u32 b);
BSP_API u32 nb_lsw_port_set_link_cfg(u32 port, u32 a, void *data);
BSP_API u32 nb_lsw_port_get_link_stat(u32 port, u32 a, void *data);
BSP_API u32 nb_lsw_get_port_statics(u32 port, u32 a, void *data);

/* ---- SerDes protection of the Ethernet MACs ----------------------------- */

#define NB_MAC_PROTECT_NUM 14u
/* mac points to the MAC number (0..13). */
BSP_API u32 nb_mac_ctle_dfe_protect(u64 ignored, const u32 *mac);

/* ---- CPU fault-report forwarders ---------------------------------------- */

BSP_API u32 nb_dfx_cpu_fmea(u32 a, u32 b, u64 *c, u32 *d);
BSP_API u32 nb_dfx_ext_cpu_fmea(u32 a, u32 b, u32 *c, u64 d, u32 e);

/* ---- Entry points this board does not provide --------------------------- */

/* Each returns NB_ERR_NOT_PROVIDED and does nothing. */
#define NB_ERR_NOT_PROVIDED 4u
BSP_API u32 nb_get_pmbus_margin(void);
BSP_API u32 nb_get_pmbus_hpm(void);
BSP_API u32 nb_get_pmbus_power_grade(void);
BSP_API u32 nb_get_efuse_status(void);
BSP_API u32 nb_interrupt_status_check(void);
BSP_API u32 nb_interrupt_status_clear(void);
BSP_API u32 nb_reset_uart(void);
BSP_API u32 nb_i2c_init(void);
BSP_API u32 nb_i2c_exit(void);
BSP_API u32 nb_i2c_reset(void);
BSP_API u32 nb_i2c_transfer(void);
BSP_API u32 nb_get_cpu_irq(void);
BSP_API u32 nb_lbc_init(void);
BSP_API u32 nb_lbc_exit(void);
BSP_API u32 nb_lbc_read(void);
BSP_API u32 nb_lbc_write(void);
BSP_API u32 nb_lbc_read8(void);
BSP_API u32 nb_lbc_write8(void);
BSP_API u32 nb_lbc_read16(void);
BSP_API u32 nb_lbc_write16(void);
BSP_API u32 nb_lbc_read32(void);
BSP_API u32 nb_lbc_write32(void);
BSP_API u32 nb_mmc_register_ops(void);
BSP_API u32 nb_mmc_unregister_ops(void);
BSP_API u32 nb_pmbus_init(void);
BSP_API u32 nb_pmbus_exit(void);
BSP_API u32 nb_pmbus_reset(void);
BSP_API u32 nb_pmbus_transfer(void);
BSP_API u32 nb_get_chip_reset_mode(void);
BSP_API u32 nb_set_chip_glb_reset(void);
BSP_API u32 nb_set_chip_np_mode(void);
BSP_API u32 nb_ata_dfx_oper(void);
BSP_API u32 nb_smi_init(void);
BSP_API u32 nb_smi_exit(void);
BSP_API u32 nb_smi_reset(void);
BSP_API u32 nb_smi_read(void);
BSP_API u32 nb_smi_write(void);
BSP_API u32 nb_spi_init(void);
BSP_API u32 nb_spi_exit(void);
BSP_API u32 nb_spi_chip_select(void);
BSP_API u32 nb_spi_setup(void);
BSP_API u32 nb_spi_transfer(void);
BSP_API u32 nb_timer_start(void);
BSP_API u32 nb_timer_stop(void);
BSP_API u32 nb_timer_get_int_period(void);
BSP_API u32 nb_timer_get_conf(void);
BSP_API u32 nb_timer_reg_isr(void);
BSP_API u32 nb_uart_install(void);
BSP_API u32 nb_mac_adapt_protect(void);
BSP_API u32 nb_mac_set_map_serdes(void);
BSP_API u32 nb_mac_get_map_serdes(void);
BSP_API u32 nb_bsp_dfx_oper(void);
BSP_API void nb_mmc_set_force_offline(void);

BSP_EXTERN_C_END

#endif
