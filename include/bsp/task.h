/* Tasks and timers: named real-time threads with a registry, the sleeps of
 * the library, the periodic interval timer and the symbol search. */
#ifndef BSP_TASK_H
#define BSP_TASK_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Runtime-core codes of the task functions. */
#define DC_TASK_ERR_PARAM 0x100001u     /* bad parameter or handle, name too long, failed sleep */
#define DC_TASK_ERR_DETACHED 0x100004u  /* the task is detached: cannot be deleted or waited for */
#define DC_TASK_ERR_NOMEM 0x100005u     /* out of memory */
#define DC_TASK_ERR_FRAMEWORK 0x10000Fu /* the list guard or "dcTaskBg" could not be created */
#define DC_TASK_ERR_CREATE 0x10005Au    /* the thread could not be created */
#define DC_TASK_ERR_SETSCHED 0x10005Bu  /* setting the scheduling parameters failed */
#define DC_TASK_ERR_GETSCHED 0x10005Cu  /* reading the scheduling parameters failed */
#define DC_TASK_ERR_CANCEL 0x100061u    /* cancelling or deleting the thread failed */

/* Codes of the interval timer (module 0x026). */
#define DC_TIMER_ERR_HANDLER 0x2600001u   /* no handler */
#define DC_TIMER_ERR_SIGNAL 0x2600082u    /* the signal handler could not be installed */
#define DC_TIMER_ERR_SETITIMER 0x2600097u /* the timer could not be armed */

/* Task states as dc_task_show prints them. */
#define DC_TASK_STATE_CREATED 0u
#define DC_TASK_STATE_RUNNING 1u
#define DC_TASK_STATE_ENDED_JOINABLE 8u /* ended, waiting to be joined */
#define DC_TASK_STATE_RECLAIMABLE 9u    /* ended, deleted, joined or failed to start */

/* Priorities of a task (real-time FIFO). */
#define DC_TASK_PRIORITY_MIN 1u
#define DC_TASK_PRIORITY_MAX 99u

/* Longest task name, terminator included. */
#define DC_TASK_NAME_LEN 32u

/* A registered thread layer: creates, deletes and joins threads in place of
 * the platform's thread library. create starts entry(arg) and stores its id
 * in *id_out (0 = success); name may be NULL. */
typedef void *(*dc_task_3rd_entry)(void *arg);
typedef struct dc_task_3rd_ops {
  u32 (*create)(u32 *id_out, const char *name, dc_task_3rd_entry entry, void *arg, u32 priority,
                u32 stack_size, u32 joinable);
  u32 (*del)(u32 id);
  u32 (*wait)(u32 id);
} dc_task_3rd_ops;

BSP_API u32 dc_task_create(void **handle, const char *name, void (*entry)(u64), u64 arg, u32 priority,
                           u32 stack_size, u32 joinable);
BSP_API u32 dc_task_delete(void *handle);
BSP_API u32 dc_task_wait(void *handle);
BSP_API u32 dc_task_set_priority(void *handle, u32 priority);
BSP_API u32 dc_task_get_priority(void *handle, u32 *priority);
BSP_API u32 dc_task_show(void *handle);
/* ops points to a dc_task_3rd_ops record; its three pointers are copied. */
BSP_API u32 dc_task_3rd_lib_register(const void *ops);

BSP_API u32 dc_task_sleep_second(i32 s);
BSP_API u32 dc_task_sleep_milisecond(u32 ms);
BSP_API u32 dc_task_sleep_microsecond(u32 us);

/* Calls handler on every expiry of the process's real-time interval timer
 * (SIGALRM), period sec seconds plus usec microseconds. */
BSP_API u32 dc_timer_init(i32 sec, i32 usec, void (*handler)(int));

/* Address of symbol in the shared libraries loaded into the process; both
 * non-NULL out pointers receive it. */
BSP_API u32 dc_symbol_lookup(const char *symbol, void **addr, void **addr2);

BSP_EXTERN_C_END

#endif
