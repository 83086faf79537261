/* Clock sources: one free-running hardware counter in slot 0 of the clock
 * class, the counter drivers of the SoC's timers, and on top of them counts
 * converted into seconds and nanoseconds and a busy wait. */
#ifndef BSP_CLOCK_H
#define BSP_CLOCK_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Codes of the clock class (module 0x021). */
#define DC_CLOCK_ERR_PARAM 0x2100001u
#define DC_CLOCK_ERR_EXIST 0x2100002u
#define DC_CLOCK_ERR_NO_DEV 0x2100003u
#define DC_CLOCK_ERR_NO_OP 0x2100004u

/* Longest busy wait of dc_clock_delay_us, in microseconds. */
#define DC_CLOCK_DELAY_MAX_US 10000000u

/* Frequency in Hz, count, largest count before the counter wraps. */
BSP_API u32 dc_clock_get_freq(i32 index, u32 *hz);
BSP_API u32 dc_clock_get_64(i32 index, u64 *count);
BSP_API u32 dc_clock_get_max_val(i32 index, u64 *max);
/* The low 32 bits of the count. */
BSP_API u32 dc_clock_get_32(i32 index, u32 *count);
/* The count as seconds and nanoseconds. */
BSP_API u32 dc_clock_get_time(i32 index, u64 *sec, u32 *nsec);
/* Busy-waits us microseconds (at most DC_CLOCK_DELAY_MAX_US). */
BSP_API u32 dc_clock_delay_us(u32 index, u32 us);

BSP_EXTERN_C_END

#endif
