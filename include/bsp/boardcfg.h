/* Board configuration records and queries: the CPU frequency and debug-mode
 * settings kept in flash, board queries forwarded to the host's functions
 * or to kernel drivers (power-up mark, real CPU frequency, network clock,
 * die id, CPU junction temperature, the RC word), the DDR size from the
 * kernel command line and the memory-isolation flag word in on-chip SRAM.
 */
#ifndef BSP_BOARDCFG_H
#define BSP_BOARDCFG_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* ---- Flash-backed settings ----------------------------------------------- */

/* Records: marker in the upper 16 bits, the value in the lower 16. */
#define DC_CPU_FREQ_MARKER 0x1A1A0000u
#define DC_DEBUG_MODE_MARKER 0x1B1B0000u
#define DC_BOARDCFG_VALUE_MAX 0xFFFFu
/* The debug mode of a record without the marker (erased flash). */
#define DC_DEBUG_MODE_DEFAULT 2u

#define DC_CPU_FREQ_ERR 0x8D00001u   /* not configured, NULL pointer, no marker, value above 0xFFFF */
#define DC_DEBUG_MODE_ERR 0x8E00001u /* not configured, NULL pointer, value above 0xFFFF */

/* Measures the real CPU frequency into *out; its result is passed on. */
typedef u32 (*dc_cpu_freq_measure_fn)(u32 *out);

typedef struct dc_cpu_freq_config {
  u32 flash_index; /* flash slot of dc_flash_read / dc_flash_write */
  u32 offset;      /* byte offset of the 4-byte record */
  dc_cpu_freq_measure_fn measure;
} dc_cpu_freq_config;

typedef struct dc_debug_mode_config {
  u32 flash_index;
  u32 offset;
} dc_debug_mode_config;

/* The configuration is copied. 0, or the service's code for NULL. */
BSP_API u32 dc_config_cpu_freq(const dc_cpu_freq_config *config);
BSP_API u32 dc_set_cpu_freq(u32 frequency);
BSP_API u32 dc_get_cpu_freq(u32 *frequency);
BSP_API u32 dc_get_real_cpu_freq(u32 *out);
BSP_API u32 dc_config_debug_mode(const dc_debug_mode_config *config);
BSP_API u32 dc_set_debug_mode(u32 mode);
BSP_API u32 dc_get_debug_mode(u32 *mode);

/* ---- Power-up mark ------------------------------------------------------- */

#define DC_RC_ERR_PARAM 0x3200001u  /* NULL pointer */
#define DC_RC_ERR_NO_FUNC 0x3200004u /* no function registered */
#define DC_RC_ERR_OPEN 0x320000Fu   /* the RC node does not open */
#define DC_RC_ERR_IOCTL 0x3200009u  /* the RC request failed */

typedef u32 (*dc_power_up_mark_fn)(u32 *out);
BSP_API u32 dc_register_get_power_up_mark_func(dc_power_up_mark_fn func);
BSP_API u32 dc_get_power_up_mark(u32 *out);

/* ---- RC word "/dev/tovi_rc0" (kept open) --------------------------------- */

BSP_API u32 dc_rc_set(u32 value);
/* The RC word, or 0 when the node does not open or the request fails. */
BSP_API u32 dc_rc_get(void);

/* ---- Memory-isolation flag word in SRAM ---------------------------------- */

#define DC_MEM_ISOLATE_ERR_RANGE 0x3D0006Au /* no CPU resource, address outside the SRAM or the mapped page */
#define DC_MEM_ISOLATE_ERR_MAP 0x3D00007u   /* the SRAM window could not be mapped */
#define DC_MEM_ISOLATE_SRAM_SPAN 0x20000u
#define DC_MEM_ISOLATE_MAP_LEN 4096u

/* address: the flag word's physical address in the SRAM whose base is the
 * second 64-bit field of g_dc_cpu_resource. */
BSP_API u32 dc_mem_isolate_init(u64 address);
/* DC_MEM_ISOLATE_ERR_RANGE before a successful dc_mem_isolate_init. */
BSP_API u32 dc_mem_isolate_set_flag(u32 value);
/* The flag word; 0 before a successful dc_mem_isolate_init. */
BSP_API u32 dc_mem_isolate_get_flag(void);

/* ---- Network clock "/dev/net_rtc" ---------------------------------------- */

#define DC_NET_RTC_ERR_OPEN 0x450000Du
#define DC_NET_RTC_ERR_IOCTL 0x450005Fu
BSP_API u32 dc_net_rtc_init(u32 a, u32 b, u32 c);
BSP_API u32 dc_net_rtc_set_clk(u32 clock);

/* ---- Queries ------------------------------------------------------------- */

/* The kernel parameter "dramsize" (decimal, 0x hexadecimal or leading-zero
 * octal); 0 when absent. */
BSP_API u64 dc_get_ddr_size(void);
/* 1 for NULL, 7 when the system-control node does not open, otherwise the
 * request's result. */
BSP_API u32 dc_get_cpu_junction_temperature(u32 *out);

#define DC_DIEID_ERR_OPEN 0x4100007u
#define DC_DIEID_WORDS 32u
/* out[0] receives the number of die-id words (at most 32), out[1..] the
 * words: out must hold 33 words. */
BSP_API u32 dc_dieid_get_info(u32 index, u32 *out);
/* The die-id descriptor while a request is under way, else -1. */
extern BSP_API i32 g_dieid_fd;

BSP_EXTERN_C_END

#endif
