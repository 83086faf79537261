/* Channels to three kernel drivers:
 *  - ISSU ("/dev/issu_cbb"): the in-service-upgrade state of up to 8 kernel
 *    modules and the instance counts of up to 1024 commands;
 *  - IOF ("/dev/iof_cbb"): I2C, SPI, MDIO, GPIO and the 64-bit timer through
 *    the kernel's service layer;
 *  - the timing ring ("/dev/tovi_tring0"): ring instances on and off, their
 *    interval and their diagnostic registers.
 *
 * ISSU results: 0x19400001 bad argument, 0x1940000D node not available, a
 * negative request result as returned; the getters return the value itself
 * on success, so a count or state is told from a failure only by range (a
 * failure is 0x19400001, 0x1940000D or at least 0x80000000).
 * IOF results: 0 success, 1 bad argument, 13 node not available, else the
 * request's (negative) result. Timing ring: 0 success, 1 bad argument, 13
 * node not available, 0x2F00001 interval out of range, 0x2F0005F a refused
 * request. */
#ifndef BSP_ISSU_H
#define BSP_ISSU_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

BSP_API u32 nb_issu_dev_ctl(u32 cmd, void *arg);
BSP_API u32 nb_issu_refcnt_get(u32 module);
BSP_API u32 nb_issu_state_set(u32 module, u32 state);
BSP_API u32 nb_issu_state_get(u32 module);
BSP_API u32 nb_issu_cmd_ins_get(u32 cmd);
BSP_API u32 nb_issu_cmd_des_get(u32 cmd);

BSP_API u32 nb_iof_dev_ctl(u32 cmd, void *arg);
/* cfg: the driver's own configuration record, passed unchanged. */
BSP_API u32 nb_iof_i2c_config(const void *cfg);
BSP_API u32 nb_iof_i2c_read(u32 bus, u32 dev, u32 reg, u8 *buf, u32 len);
BSP_API u32 nb_iof_i2c_write(u32 bus, u32 dev, u32 reg, const u8 *buf, u32 len);
BSP_API u32 nb_iof_i2c_write_read(u32 bus, u8 dev, u64 a, const u8 *wbuf, u64 b, u8 *rbuf);
BSP_API u32 nb_iof_gpio_func_set(u32 a, u32 b, u32 c);
BSP_API u32 nb_iof_gpio_level_set(u32 pin, u32 level);
/* The level word is copied to the caller even when the request failed. */
BSP_API u32 nb_iof_gpio_level_get(u32 pin, u32 *level);
BSP_API u32 nb_iof_spi_config(const void *cfg);
BSP_API u32 nb_iof_spi_write(u32 a, u32 b, const u8 *buf, u32 len);
BSP_API u32 nb_iof_spi_read(u32 a, u32 b, u8 *buf, u32 len);
BSP_API u32 nb_iof_cpu_mdio_read(u32 bus, u32 phy, u32 reg, u32 *value);
BSP_API u32 nb_iof_cpu_mdio_write(u32 bus, u32 phy, u32 reg, u32 value);
BSP_API u32 nb_iof_timer_get_base_64bit(u32 *low, u32 *high);
/* The timer's frequency, or 0 on failure. */
BSP_API u32 nb_iof_timer_get_freq(void);

BSP_API u32 dc_tring_updown_set(u32 id, u32 on);
BSP_API u32 dc_tring_updown_get(u32 id, u32 *on);
/* The interval register counts 1024 periods of a 168.75 MHz clock; at most
 * 0x400000, so at most 25 seconds. */
BSP_API u32 dc_tring_interval_time_set(u32 id, u32 seconds);
BSP_API u32 dc_tring_interval_time_get(u32 id, u32 *seconds);
/* cmd 0xC0245410: logs the ring's nine diagnostic registers. */
BSP_API u32 dc_tring_dfx_doing(u32 id, u32 cmd);
/* args ":ID,SUB": runs dc_tring_dfx_doing(ID, (SUB + 16) | 0xC0245400). */
BSP_API u32 dc_tring_dfx_entry(const char *args);

BSP_EXTERN_C_END

#endif
