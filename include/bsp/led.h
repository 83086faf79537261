/* LEDs blinked by the library: a list of LEDs, each with caller-supplied on
 * and off functions and on and off times, and the background task
 * "BspLedBlink" that switches them in 100 ms ticks. */
#ifndef BSP_LED_H
#define BSP_LED_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Codes (module 0x030). */
#define DC_LED_ERR_PARAM 0x3000001u       /* invalid argument */
#define DC_LED_ERR_EXIST 0x3000002u       /* id already exists (or the task already runs) */
#define DC_LED_ERR_NOT_FOUND 0x3000003u   /* id not found (start, stop, configure) */
#define DC_LED_ERR_NOMEM 0x3000005u       /* out of memory */
#define DC_LED_ERR_DEL_NOT_FOUND 0x300000Fu /* id not found (delete) */

/* The blink task. */
#define DC_LED_TASK_NAME "BspLedBlink"
#define DC_LED_TASK_PRIORITY 1u
#define DC_LED_TASK_STACK 16384u
#define DC_LED_TICK_MS 100u

typedef void (*dc_led_fn)(u32 para);

/* Creation record; dc_led_config reads its first five words. */
typedef struct dc_led_cfg {
    u32 on_time;     /* milliseconds on */
    u32 off_time;    /* milliseconds off */
    u32 para;        /* argument of the on and off functions */
    u32 start_phase; /* 1: dc_led_start switches on first; otherwise off */
    u32 stop_phase;  /* 1: dc_led_stop leaves the LED on; otherwise off */
    u32 reserved;    /* not read */
    dc_led_fn on;
    dc_led_fn off;
} dc_led_cfg;
#if UINTPTR_MAX > 0xFFFFFFFFu
BSP_STATIC_ASSERT(sizeof(dc_led_cfg) == 40, dc_led_cfg_size);
#endif

BSP_API u32 dc_new_led(i32 id, const dc_led_cfg *cfg);
BSP_API u32 dc_delete_led(i32 id);
BSP_API u32 dc_led_start(i32 id);
BSP_API u32 dc_led_stop(u32 id);
BSP_API u32 dc_led_config(u32 id, const void *cfg);
/* Prints every LED on standard output. */
BSP_API u32 dc_led_show(void);
/* Starts "BspLedBlink"; a second call answers DC_LED_ERR_EXIST. */
BSP_API u32 dc_led_start_task(void);

BSP_EXTERN_C_END

#endif
