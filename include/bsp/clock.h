/* Clock sources: one free-running hardware counter in slot 0 of the clock
 * class, the counter drivers of the SoC's timers, and on top of them counts
 * converted into seconds and nanoseconds and a busy wait. */
#ifndef BSP_CLOCK_H
#define BSP_CLOCK_H

#include <bsp/device.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Codes of the clock class (module 0x021). */
#define DC_CLOCK_ERR_PARAM 0x2100001u
#define DC_CLOCK_ERR_EXIST 0x2100002u
#define DC_CLOCK_ERR_NO_DEV 0x2100003u
#define DC_CLOCK_ERR_NO_OP 0x2100004u
/* The clock answers a frequency of 0 Hz: no time can be measured with it. */
#define DC_CLOCK_ERR_NO_FREQ 0x2100006u
/* The counter did not cover a busy wait within DC_CLOCK_DELAY_MAX_US of
 * real time (a gated or stopped clock). */
#define DC_CLOCK_ERR_STALLED 0x210000Fu

/* Codes of the counter drivers: the system-control clock and the system
 * counter (module 0x021, sub-module 1) and the timer64 family (0x02E). */
#define DC_CLOCK_TOVI_ERR_PARAM 0x2110001u
#define DC_CLOCK_TOVI_ERR_NOMEM 0x2110005u
#define DC_CLOCK_TOVI_ERR_OPEN 0x2110007u     /* node or window not available */
#define DC_CLOCK_TOVI_ERR_STOPPED 0x211000Fu  /* the system counter is not running */
#define DC_TIMER64_ERR_PARAM 0x2E00001u
#define DC_TIMER64_ERR_NOMEM 0x2E00005u
#define DC_TIMER64_ERR_OPEN 0x2E00007u        /* node or window not available */
#define DC_TIMER64_ERR_MAP 0x2E00066u         /* the window cannot be mapped */

#define DC_SYSCLK_DEV_PATH "/dev/tovi_sysclk0"
#define DC_SYSCLK_CMD_GET_FREQ 0xFF010000u
#define DC_SYSCTL_DEV_PATH "/dev/tovi_sysctl0"
#define DC_SYSCTL_CMD_GET_TIMER_FREQ 0xFF010004u

/* The clock driver object: the four common operations, then the class's. */
typedef struct dc_clock_interf dc_clock_interf;
struct dc_clock_interf {
    u32 (*init)(dc_clock_interf *obj, void *param);
    u32 (*destroy)(dc_clock_interf *obj);
    u32 (*self_test)(dc_clock_interf *obj);
    u32 (*show)(dc_clock_interf *obj);
    u32 (*get_freq)(dc_clock_interf *obj, u32 *hz);       /* slot 4 */
    u32 (*get_count)(dc_clock_interf *obj, u64 *count);   /* slot 5 */
    u32 (*get_max_val)(dc_clock_interf *obj, u64 *max);   /* slot 6 */
};

/* The one clock source (slot 0). */
BSP_API extern dc_clock_interf *g_clock_interf;

/* Parameters of the counter drivers (the descriptor's param points to one).
 * dc_clock_tovi_install: a u32 physical address of the counter block;
 * dc_syscounter_install: a u64 physical address of the counter frame. */
typedef struct dc_clock_timer64_v2_param {
    u32 phys;
    u32 freq;
} dc_clock_timer64_v2_param;
typedef struct dc_clock_timer64_v3_param {
    u32 phys;
    u32 offset; /* register offset of the timer within the block */
    u32 freq;
} dc_clock_timer64_v3_param;
typedef struct dc_clock_timer64_param {
    u32 phys;
    u32 offset;
    u32 word2; /* passed through for the kernel driver */
    u32 word3;
} dc_clock_timer64_param;
typedef struct dc_clock_timer64_ext_param {
    u32 phys;
    u32 offset;
    const char *dev_name; /* UIO device name */
    const char *map_name; /* window name */
} dc_clock_timer64_ext_param;

BSP_API u32 dc_new_clock(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_clock(u32 index);
BSP_API u32 dc_clock_self_test(u32 index);
BSP_API u32 dc_clock_show(u32 index);

BSP_API u32 dc_clock_tovi_install(dc_clock_interf **obj);
BSP_API u32 dc_syscounter_install(dc_clock_interf **obj);
BSP_API u32 dc_clock_timer64_v2_install(dc_clock_interf **obj);
BSP_API u32 dc_clock_timer64_v3_install(dc_clock_interf **obj);
BSP_API u32 dc_clock_timer64_install(dc_clock_interf **obj);
BSP_API u32 dc_clock_timer64_ext_install(dc_clock_interf **obj);

/* Longest busy wait of dc_clock_delay_us, in microseconds. */
#define DC_CLOCK_DELAY_MAX_US 10000000u

/* Frequency in Hz, count, largest count before the counter wraps. */
BSP_API u32 dc_clock_get_freq(i32 index, u32 *hz);
BSP_API u32 dc_clock_get_64(i32 index, u64 *count);
BSP_API u32 dc_clock_get_max_val(i32 index, u64 *max);
/* The low 32 bits of the count. */
BSP_API u32 dc_clock_get_32(i32 index, u32 *count);
/* The count as seconds and nanoseconds. A clock of 0 Hz gives
 * DC_CLOCK_ERR_NO_FREQ and writes nothing. */
BSP_API u32 dc_clock_get_time(i32 index, u64 *sec, u32 *nsec);
/* Busy-waits us microseconds (at most DC_CLOCK_DELAY_MAX_US). A clock of
 * 0 Hz gives DC_CLOCK_ERR_NO_FREQ; a counter that has not covered the wait
 * after DC_CLOCK_DELAY_MAX_US of real time gives DC_CLOCK_ERR_STALLED. */
BSP_API u32 dc_clock_delay_us(u32 index, u32 us);

BSP_EXTERN_C_END

#endif
