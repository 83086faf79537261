/* Semaphores: the library's one locking primitive. A counting semaphore
 * private to the process; the shared flag adds an exclusive lock on a file
 * under "/tmp/flock" named by the share id, so that holders in every
 * process exclude each other; the recursive flag makes a lock that its
 * owning thread may take again. */
#ifndef BSP_SEM_H
#define BSP_SEM_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Flag bits of dc_sem_create. */
#define DC_SEM_SHARED 0x1u    /* also lock "/tmp/flock/%08X" (share id) */
#define DC_SEM_RECURSIVE 0x2u /* the owner may take it again; starts at 1 */

/* Codes of the semaphore functions (runtime-core module). */
#define DC_SEM_ERR_PARAM 0x100001u    /* NULL handle, not an active semaphore */
#define DC_SEM_ERR_WAIT 0x100029u     /* wait/post failed, try or timed take failed */
#define DC_SEM_ERR_NOT_OWNER 0x10002Du /* recursive semaphore released by a non-owner */
#define DC_SEM_ERR_FLOCK 0x100062u    /* taking or releasing the file lock failed */

/* Magic values of a semaphore record. */
#define DC_SEM_MAGIC_ACTIVE 0x53454D30u
#define DC_SEM_MAGIC_DELETED 0x01010101u

/* Directory of the lock files of shared semaphores. */
#define DC_SEM_FLOCK_DIR "/tmp/flock"

/* Returns the handle, or NULL when the semaphore cannot be made. The
 * initial count is count, except for a recursive semaphore (always 1). */
BSP_API void *dc_sem_create(u32 flag, u32 count, u32 share_id);
/* Moves the semaphore to the deleted list; later use of the handle is
 * refused with DC_SEM_ERR_PARAM. */
BSP_API u32 dc_sem_delete(void *sem);
/* Takes the semaphore, blocking without limit. */
BSP_API u32 dc_sem_down(void *sem);
/* timeout_ms 0: one attempt that does not block; otherwise waits at most
 * timeout_ms milliseconds from the call. */
BSP_API u32 dc_sem_try_down(void *sem, u32 timeout_ms);
/* Releases the semaphore. */
BSP_API u32 dc_sem_up(void *sem);
/* Prints one record, or (NULL) every active and deleted record. */
BSP_API u32 dc_sem_show(void *sem);

BSP_EXTERN_C_END

#endif
