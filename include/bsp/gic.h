/* User-space interrupt dispatch over the interrupt-controller driver
 * "/dev/tovi_gic0": vector registration, enable and disable, levels and
 * configuration words, three dispatch tasks (one per level) that call the
 * handlers connected to the vectors, hooks, trace words and timing. */
#ifndef BSP_GIC_H
#define BSP_GIC_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Codes of the interrupt dispatch (module 0x023). */
#define DC_GIC_ERR_PARAM 0x2300001u       /* invalid parameter, level, output pointer */
#define DC_GIC_ERR_INITED 0x2300002u      /* already initialised */
#define DC_GIC_ERR_NOT_INIT 0x2300003u    /* not initialised, vector not registered, driver request failed */
#define DC_GIC_ERR_RANGE 0x2300004u       /* vector above the highest vector number */
#define DC_GIC_ERR_NOMEM 0x2300005u       /* out of memory */
#define DC_GIC_ERR_OPEN 0x230000Du        /* the driver node cannot be opened; the map cannot be stored */
#define DC_GIC_ERR_SEM_CREATE 0x2300028u  /* the semaphore cannot be created */
#define DC_GIC_ERR_SEM_DOWN 0x2300029u    /* taking the semaphore failed */
#define DC_GIC_ERR_SEM_UP 0x230002Au      /* releasing the semaphore failed */
#define DC_GIC_ERR_TASK 0x230005Au        /* a dispatch task cannot be created */
#define DC_GIC_ERR_REGISTER 0x230005Fu    /* registering or translating a vector failed */

/* The driver's node and requests. */
#define DC_GIC_DEV_PATH "/dev/tovi_gic0"
#define DC_GIC_CMD_REGISTER 0xFF010000u   /* vector by value */
#define DC_GIC_CMD_ENABLE 0xFF010001u     /* vector by value */
#define DC_GIC_CMD_DISABLE 0xFF010002u    /* vector by value */
#define DC_GIC_CMD_WAIT_LOW 0xFF010003u   /* dc_gic_wait_req; level 0 */
#define DC_GIC_CMD_WAIT_MID 0xFF010004u   /* dc_gic_wait_req; level 1 */
#define DC_GIC_CMD_WAIT_HIGH 0xFF010005u  /* dc_gic_wait_req; level 2 */
#define DC_GIC_CMD_SET_LEVEL 0xFF010006u  /* dc_gic_pair_req {vector, level} */
#define DC_GIC_CMD_CONFIG 0xFF010007u     /* dc_gic_pair_req {vector, configuration word} */
#define DC_GIC_CMD_MAX_VECTOR 0xFF010009u /* no argument; result: highest vector number */
#define DC_GIC_CMD_COUNT 0xFF01000Bu      /* u32: vector in, driver count out */
#define DC_GIC_CMD_TRANSLATE 0xFF01000Cu  /* dc_gic_pair_req {hardware number in, vector out} */

/* Dispatch levels and the tasks that serve them. */
#define DC_GIC_LEVEL_LOW 0u
#define DC_GIC_LEVEL_MID 1u
#define DC_GIC_LEVEL_HIGH 2u
#define DC_GIC_TASK_STACK 32768u

/* Bits of dc_gic_set_debug. */
#define DC_GIC_DEBUG_TIME 0x1u  /* time each dispatched interrupt */
#define DC_GIC_DEBUG_PRINT 0x2u /* also print each timing */

/* Highest vector number before the driver is asked. */
#define DC_GIC_DEFAULT_MAX_IRQ 159

/* A handler or hook: one u32 argument (handlers: the connected argument;
 * hooks: the vector). */
typedef void (*dc_gic_func)(u32 arg);

/* Interrupt map entry: the application's number and the driver's vector. */
typedef struct dc_gic_int_map {
    u32 irq_no;
    u32 virtual_int_no;
} dc_gic_int_map;
BSP_STATIC_ASSERT(sizeof(dc_gic_int_map) == 8, dc_gic_int_map_size);

/* One vector of the vector table. */
typedef struct dc_gic_vector {
    u32 para;          /* argument given to func */
    dc_gic_func func;  /* handler; NULL when none */
    u32 priority;      /* level last set (0 low, 1 middle, 2 high) */
    u32 registered;    /* 1 once registered with the driver; never cleared */
    u32 count;         /* interrupts dispatched since connected */
} dc_gic_vector;

/* Timing of one vector in microseconds (kept by dc_gic_init only). */
typedef struct dc_gic_vector_time {
    u32 kernel_max_time;
    u32 kernel_cur_time;
    u32 handle_max_time;
    u32 handle_cur_time;
} dc_gic_vector_time;
BSP_STATIC_ASSERT(sizeof(dc_gic_vector_time) == 16, dc_gic_vector_time_size);

/* Record of the wait requests, filled by the driver: the vector and the
 * value of clock 0 when the driver took the interrupt. */
typedef struct dc_gic_wait_req {
    i32 vector;
    u32 clock_high;
    u32 clock_low;
} dc_gic_wait_req;
BSP_STATIC_ASSERT(sizeof(dc_gic_wait_req) == 12, dc_gic_wait_req_size);

/* Record of the level, configuration and translation requests. */
typedef struct dc_gic_pair_req {
    u32 first;
    u32 second;
} dc_gic_pair_req;
BSP_STATIC_ASSERT(sizeof(dc_gic_pair_req) == 8, dc_gic_pair_req_size);

/* Initialises with timing records and starts the three dispatch tasks. */
BSP_API u32 dc_gic_init(dc_gic_int_map *map, u32 count);
/* Initialises without timing records and without tasks. */
BSP_API u32 dc_gic_init_ext(dc_gic_int_map *map, u32 count);
/* Starts the dispatch task of one level (0, 1, 2). */
BSP_API u32 dc_gic_start_thread_ext(u32 level);
BSP_API u32 dc_gic_get_init_info(dc_gic_int_map **map, u32 *count);
/* Replaces each entry's virtual_int_no (a hardware number) by the driver's vector. */
BSP_API u32 dc_gic_get_virtual_int_no(dc_gic_int_map *map, u32 count);
BSP_API u32 dc_gic_get_irq_no(u32 vector, u32 *irq_no);
BSP_API u32 dc_gic_get_int_num(u32 *count);
BSP_API u32 dc_gic_connect(i32 number, dc_gic_func handler, u32 arg);
/* Disables and detaches; waits for a handler of the vector still running
 * (except when called from a dispatch task). */
BSP_API u32 dc_gic_disconnect(u32 number);
BSP_API u32 dc_gic_enable(u32 number);
BSP_API u32 dc_gic_disable(u32 number);
BSP_API u32 dc_gic_set_priority(u32 number, u32 level);
BSP_API u32 dc_gic_config(i32 number, u32 word);
BSP_API u32 dc_gic_get_count(i32 number, u32 *driver_count, u32 *dispatch_count);
BSP_API u32 dc_gic_add_hook(dc_gic_func pre_hook, dc_gic_func post_hook);
BSP_API u32 dc_gic_gpio_handle_hook(dc_gic_func gpio_pre_hook, dc_gic_func gpio_post_hook);
BSP_API u32 dc_gic_set_debug(u32 flags);
BSP_API u32 dc_gic_set_trace_1st(u32 value);
BSP_API u32 dc_gic_set_trace_2nd(u32 value);
BSP_API u32 dc_gic_set_trace_3rd(u32 value);
BSP_API u32 dc_gic_set_trace_4th(u32 value);
BSP_API u32 dc_gic_trace_show(void);
BSP_API u32 dc_gic_show(i32 number);

BSP_EXTERN_C_END

#endif
