/* CPU and board queries of the board's CPU driver "/dev/cpu_misc", and the
 * CPU counters.
 *
 * Every nb_ function returns 0 for success, 0xFFFFFFFF (BSP_NB_ERROR) for a
 * bad argument or a node that cannot be opened, and otherwise the driver's
 * own request result. Output pointers are checked before the node is opened.
 */
#ifndef BSP_NB_CPU_H
#define BSP_NB_CPU_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* ---- Records returned to the caller ------------------------------------ */

/* Reset-cause record: word 0 is the driver's own, cause[0..9] are ten
 * reset-cause codes (0 Invalid, 1 PowerOn, 2 GlbSoft, 3 InnerWDT, 4 CAN,
 * 5 Button, 6 GlbWDT, 7 CpuSubWDT, 8 SelfDef). */
typedef struct nb_cpu_reset_cause {
  u32 word0;
  u32 cause[10];
} nb_cpu_reset_cause;
BSP_STATIC_ASSERT(sizeof(nb_cpu_reset_cause) == 44, nb_cpu_reset_cause_is_44_bytes);

/* Aging NOR flash configuration: nine words c0..c8 (c0 is the flash index).
 * The driver fills all nine for its request 0x442F. */
typedef struct nb_aging_norflash_cfg {
  u32 word[9];
} nb_aging_norflash_cfg;
BSP_STATIC_ASSERT(sizeof(nb_aging_norflash_cfg) == 36, nb_aging_norflash_cfg_is_36_bytes);

/* Status of a USB host port: the 20 bytes the driver reports. */
typedef struct nb_usb_host_status {
  u32 word[5];
} nb_usb_host_status;
BSP_STATIC_ASSERT(sizeof(nb_usb_host_status) == 20, nb_usb_host_status_is_20_bytes);

/* ---- Argument records of the driver requests ---------------------------- */
/* Built zero-filled on the stack and sent by address. */

/* One word: 0x4402 (cpu in, frequency out), 0x441E (0). */
typedef struct nb_cpu_word_rec {
  u32 value;
} nb_cpu_word_rec;
BSP_STATIC_ASSERT(sizeof(nb_cpu_word_rec) == 4, nb_cpu_word_rec_is_4_bytes);

/* Two words: 0x4407, 0x4409, 0x440A, 0x440B, 0x4419, 0x441B..0x441D, 0x4421,
 * 0x4422, 0x442D, 0x4438, 0x47F1..0x47F3. */
typedef struct nb_cpu_pair_rec {
  u32 first;
  u32 second;
} nb_cpu_pair_rec;
BSP_STATIC_ASSERT(sizeof(nb_cpu_pair_rec) == 8, nb_cpu_pair_rec_is_8_bytes);

/* Die id (0x4408): index in, 132 data bytes out. */
#define NB_CPU_DIEID_LEN 132u
typedef struct nb_cpu_dieid_rec {
  u32 index;
  u8 data[NB_CPU_DIEID_LEN];
} nb_cpu_dieid_rec;
BSP_STATIC_ASSERT(sizeof(nb_cpu_dieid_rec) == 136, nb_cpu_dieid_rec_is_136_bytes);
BSP_STATIC_ASSERT(offsetof(nb_cpu_dieid_rec, data) == 4, nb_cpu_dieid_rec_data_at_4);

/* I2C (0x4411 config {bus, a, b}; 0x4412 read and 0x4413 write {bus, 0, 0,
 * dev, reg, len, buf}). buf is the 64-bit address of the caller's buffer. */
typedef struct nb_cpu_i2c_rec {
  u32 bus;
  u32 a;
  u32 b;
  u32 dev;
  u32 reg;
  u32 len;
  u64 buf;
} nb_cpu_i2c_rec;
BSP_STATIC_ASSERT(sizeof(nb_cpu_i2c_rec) == 32, nb_cpu_i2c_rec_is_32_bytes);
BSP_STATIC_ASSERT(offsetof(nb_cpu_i2c_rec, buf) == 24, nb_cpu_i2c_rec_buf_at_24);

/* MDIO (0x4414 read, 0x4415 write, 0x4416 config). */
typedef struct nb_cpu_mdio_rec {
  u32 bus;
  u32 phy;
  u32 reg;
  u32 value;
  u32 cfg;
} nb_cpu_mdio_rec;
BSP_STATIC_ASSERT(sizeof(nb_cpu_mdio_rec) == 20, nb_cpu_mdio_rec_is_20_bytes);

/* AD80341 register access (0x4417 read, 0x4418 write). */
typedef struct nb_cpu_ad80341_rec {
  u32 chip;
  u32 reg;
  u32 value;
  u32 reserved;
} nb_cpu_ad80341_rec;
BSP_STATIC_ASSERT(sizeof(nb_cpu_ad80341_rec) == 16, nb_cpu_ad80341_rec_is_16_bytes);

/* DCM check (0x4427): index in, 64-bit error word out. */
typedef struct nb_cpu_dcm_rec {
  u32 index;
  u32 reserved;
  u64 err;
} nb_cpu_dcm_rec;
BSP_STATIC_ASSERT(sizeof(nb_cpu_dcm_rec) == 16, nb_cpu_dcm_rec_is_16_bytes);
BSP_STATIC_ASSERT(offsetof(nb_cpu_dcm_rec, err) == 8, nb_cpu_dcm_rec_err_at_8);

/* USB host (0x442A test mode {ctrl, port, mode}; 0x442B status {ctrl, port},
 * 20 status bytes out from byte 12). */
typedef struct nb_cpu_usb_rec {
  u32 ctrl;
  u32 port;
  u32 mode;
  u8 status[20];
} nb_cpu_usb_rec;
BSP_STATIC_ASSERT(sizeof(nb_cpu_usb_rec) == 32, nb_cpu_usb_rec_is_32_bytes);
BSP_STATIC_ASSERT(offsetof(nb_cpu_usb_rec, status) == 12, nb_cpu_usb_rec_status_at_12);

/* USB error counter (0x4432). */
typedef struct nb_cpu_usb_err_rec {
  u32 ctrl;
  u32 port;
  u32 kind;
  u32 reserved;
  u64 count;
} nb_cpu_usb_err_rec;
BSP_STATIC_ASSERT(sizeof(nb_cpu_usb_err_rec) == 24, nb_cpu_usb_err_rec_is_24_bytes);
BSP_STATIC_ASSERT(offsetof(nb_cpu_usb_err_rec, count) == 16, nb_cpu_usb_err_rec_count_at_16);

/* Reset snapshot of the CPU fault driver "/dev/ng_cpu_dfx0" (0x4FEA). */
typedef struct nb_dfx_snapshot_rec {
  u64 buf;
  u32 len;
  u32 reserved;
} nb_dfx_snapshot_rec;
BSP_STATIC_ASSERT(sizeof(nb_dfx_snapshot_rec) == 16, nb_dfx_snapshot_rec_is_16_bytes);

/* ---- The CPU and board family ------------------------------------------ */
/* Parameters named index where marked (ignored) are accepted and unused.
 * Records of driver-defined content are passed as void *. */

BSP_API u32 nb_get_cpu_tsensor_temperature(u32 index, u32 *temp); /* index ignored */
BSP_API u32 nb_get_cpu_frequency(u32 cpu, u32 *freq);
BSP_API u32 nb_get_cpu_endian(u32 *endian);
BSP_API u32 nb_get_hw_board_type(u32 *board_type);
BSP_API u32 nb_get_hw_pcb_ver(u32 *pcb_ver);
BSP_API u32 nb_get_hw_bom_id(u32 *bom_id);
BSP_API u32 nb_get_cpu_utilization(u32 cpu, u32 *percentage);
/* Copies NB_CPU_DIEID_LEN bytes into buf. */
BSP_API u32 nb_get_cpu_dieid(u32 index, u8 *buf);
BSP_API u32 nb_set_lbc_driving_current(u32 a, u32 b);
BSP_API u32 nb_get_pll_status(u32 index, u32 *status);
BSP_API u32 nb_get_apll_status(u32 index, u32 *status);
BSP_API u32 nb_get_boot_config(void *cfg);
BSP_API u32 nb_get_cpu_reset_cause(nb_cpu_reset_cause *rst);
BSP_API u32 nb_set_cpu_frequency(u32 freq);
BSP_API u32 nb_set_ddr_frequency(u32 freq);
BSP_API u32 nb_i2c_config(u32 bus, u32 a, u32 b);
BSP_API u32 nb_i2c_read(u32 bus, u32 dev, u32 reg, u32 len, u8 *buf);
BSP_API u32 nb_i2c_write(u32 bus, u32 dev, u32 reg, u32 len, const u8 *buf);
BSP_API u32 nb_mdio_read(u32 bus, u32 phy, u32 reg, u32 *val);
BSP_API u32 nb_mdio_write(u32 bus, u32 phy, u32 reg, u32 val);
BSP_API u32 nb_mdio_config(u32 bus, u32 cfg);
BSP_API u32 nb_ad80341_read(u32 chip, u32 reg, u32 *value);
BSP_API u32 nb_ad80341_write(u32 chip, u32 reg, u32 value);
BSP_API u32 nb_set_nandc_driving_current(u32 a, u32 b);
BSP_API u32 nb_get_nandc_cfg(void *cfg);
BSP_API u32 nb_set_watchdog(u32 a, u32 b);
BSP_API u32 nb_set_watchdog_feed_times(u32 a, u32 b);
BSP_API u32 nb_set_watchdog_feed_period(u32 a, u32 b);
BSP_API u32 nb_set_efuse_power_down(void);
BSP_API u32 nb_set_cpu_core_voltage(u32 index, u32 mv);  /* index ignored */
BSP_API u32 nb_get_cpu_core_voltage(u32 index, u32 *mv); /* index ignored */
BSP_API u32 nb_gpio_read(u32 pin, u32 *value);
BSP_API u32 nb_gpio_write(u32 pin, u32 value);
BSP_API u32 nb_get_ddr_status(u32 index, void *status); /* index ignored */
BSP_API u32 nb_get_ddr_hw_info(void *info);
BSP_API u32 nb_set_ddr_refresh_period(u32 ns);
BSP_API u32 nb_get_ddr_refresh_period(u32 *ns);
BSP_API u32 nb_dcm_check(u32 index, u64 *err);
BSP_API u32 nb_get_wdt_counter(u32 *cnt);
BSP_API u32 nb_get_cpu_cache_status(void *status);
BSP_API u32 nb_usb_host_test(u32 ctrl, u32 port, u32 mode);
BSP_API u32 nb_usb_host_get_status(u32 ctrl, u32 port, nb_usb_host_status *status);
BSP_API u32 nb_enable_inner_wdt(u32 value);
BSP_API u32 nb_get_nandflash_size(u32 *a, u32 *b);
BSP_API u32 nb_get_ddr_size(u32 *size_MB);
/* All nine words of the aging NOR flash configuration. */
BSP_API u32 nb_get_aging_norflash_cfg(nb_aging_norflash_cfg *cfg);
/* The fan power status: the first word of the same driver answer. */
BSP_API u32 nb_get_fan_power_status(u32 *status);
BSP_API u32 nb_set_avs_manual_status(u32 index, u32 status); /* index ignored; status 0 or 1 */
/* The count is copied back even when the request fails. */
BSP_API u32 nb_get_usb_error_count(u32 ctrl, u32 port, u32 kind, u64 *count);
BSP_API u32 nb_eth_dev_unregister(const char *eth_name);
BSP_API u32 nb_get_cpusysinfo(void *info);
BSP_API u32 nb_bsp_get_ddr_isolate_info(void *info);
BSP_API u32 nb_get_cpu_version(u32 *a, u32 *b);
BSP_API u32 nb_gpio_set_direction(u32 pin, u32 dir);
BSP_API u32 nb_gpio_direction_output(u32 pin, u32 value);
BSP_API u32 nb_gpio_direction_input(u32 pin);

BSP_API u32 nb_get_ddr_ctl_hw_info(u32 index, void *info); /* index ignored */
/* The name of reset cause index (0..9); NULL when the record cannot be read. */
BSP_API const char *nb_get_reset_cause_string(u32 index);
/* Used share of memory in percent, from "/proc/meminfo". Besides 0 and
 * 0xFFFFFFFF: NB_DDR_UTIL_ERR_OPEN, _READ, _PARSE, _FREE. */
#define NB_DDR_UTIL_ERR_OPEN 0xFFFFFFFEu
#define NB_DDR_UTIL_ERR_READ 0xFFFFFFFDu
#define NB_DDR_UTIL_ERR_PARSE 0xFFFFFFFCu
#define NB_DDR_UTIL_ERR_FREE 0xFFFFFFFBu
BSP_API u32 nb_get_ddr_utilization(u32 *percentage);
/* The system counter and its frequency in hertz. */
BSP_API u64 nb_get_syscnt(void);
BSP_API u64 nb_get_syscnt_freq(void);
/* The CPU type from the system-control driver; 0 and cpu_type unchanged when
 * the driver node is missing. */
BSP_API u32 nb_get_cpu_type(u32 *cpu_type);
BSP_API u32 nb_get_reset_snapshot_info(u8 *outbuf, u32 len);
BSP_API u32 nb_cpu_dfx_oper(void);

BSP_EXTERN_C_END

#endif
