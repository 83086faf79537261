/* Patrol recorder: a running record of the board's state kept in a reserved
 * memory window that survives a crash or warm reset, moved into two
 * alternating patrol files before the window fills, and archived into a
 * numbered series of compressed archives at every start-up. Items are called
 * once per patrol period (and at the last word), tiny items every few
 * seconds into small buffers of their own; the task "BspPatrol" drives
 * both. */
#ifndef BSP_PATROL_H
#define BSP_PATROL_H

#include <stddef.h>

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Log-module codes of the recorder (module 0x01B, sub-module 1). */
#define DC_PATROL_ERR_PARAM 0x1B10001u   /* invalid parameter, already configured or no free slot */
#define DC_PATROL_ERR_NOMEM 0x1B10005u   /* out of memory */
#define DC_PATROL_ERR_CREATE 0x1B10007u  /* a patrol file cannot be created */
#define DC_PATROL_ERR_NOINIT 0x1B1000Fu  /* the recorder is not initialised */
#define DC_PATROL_ERR_NOSPACE 0x1B10010u /* no space left in the window */
#define DC_PATROL_ERR_MAP 0xFFFFFFFFu    /* the window cannot be mapped */

/* Results of dc_patrol_backup_mem_log_to_file besides 0. */
#define DC_PATROL_BACKUP_OPEN 2u      /* the current patrol file cannot be opened */
#define DC_PATROL_BACKUP_SEEK 3u      /* its end cannot be found */
#define DC_PATROL_BACKUP_SWITCH 4u    /* the other patrol file cannot be created */
#define DC_PATROL_BACKUP_CREATE 5u    /* the current patrol file cannot be created */
#define DC_PATROL_BACKUP_TOO_LONG 6u  /* the window holds more than one file may */
#define DC_PATROL_BACKUP_WRITE 7u     /* the records were not written whole; the window keeps them */

/* Limits. */
#define DC_PATROL_MIN_LENGTH 32768u
#define DC_PATROL_MIN_PERIOD 15u /* minutes */
#define DC_PATROL_MIN_TINY 3u    /* seconds */
#define DC_PATROL_NAME_LEN 30
#define DC_PATROL_TINY_MAX 16384u
#define DC_PATROL_HEADER_NAME "PATROL_LOG_HEADER"

/* Item flags. */
#define DC_PATROL_EVERY_PERIOD 0x1u
#define DC_PATROL_AT_LASTWORD 0x2u

/* Start parameters (40 bytes). */
typedef struct dc_patrol_param {
  u64 phys_addr;   /* physical address of the reserved window */
  u64 length;      /* window size, at least 32768 */
  const char *file; /* base path of the patrol files and archives */
  u32 file_length; /* largest size of one patrol file */
  u32 file_num;    /* number of archives kept */
  u32 period;      /* patrol period in minutes, at least 15 */
  u32 tiny;        /* tiny period in seconds, at least 3 */
} dc_patrol_param;

/* Header of the window (40 bytes), followed by the records. */
typedef struct dc_patrol_window_hdr {
  char name[DC_PATROL_NAME_LEN]; /* "PATROL_LOG_HEADER" */
  u16 four;                      /* 4 */
  u64 used;                      /* bytes of records behind the header */
} dc_patrol_window_hdr;

/* A record to store (40 bytes); stored as name, u16 length and the data. */
typedef struct dc_patrol_rec {
  char name[DC_PATROL_NAME_LEN];
  u16 len;
  const void *data; /* len bytes; may be NULL when len is 0 */
} dc_patrol_rec;
#define DC_PATROL_REC_HEAD_LEN 32u

/* An item (24 bytes): fn(arg, item_array) once per period (flag bit 0) and
 * at the last word (flag bit 1). A NULL function marks a free slot. */
typedef void (*dc_patrol_fn)(u64 arg, void *items);
typedef struct dc_patrol_item {
  u32 flags;
  dc_patrol_fn fn;
  u64 arg;
} dc_patrol_item;

/* A tiny item's buffer, made by the recorder and zero-filled: capacity
 * (min(size, 16384)), aux and used, then capacity data bytes at byte 6
 * (DC_PATROL_TINY_DATA). The tiny function appends data and sets used. */
typedef struct dc_patrol_tiny_buf {
  u16 capacity;
  u16 aux;
  u16 used;
} dc_patrol_tiny_buf;
#define DC_PATROL_TINY_DATA(b) ((u8 *)(b) + 6)

/* A tiny item (56 bytes): fn(arg, buffer, elapsed_seconds) every tiny
 * period. A NULL function marks a free slot. */
typedef void (*dc_patrol_tiny_fn)(u64 arg, dc_patrol_tiny_buf *buf, u32 elapsed);
typedef struct dc_patrol_tiny_item {
  char name[DC_PATROL_NAME_LEN];
  u32 size; /* buffer capacity wanted */
  dc_patrol_tiny_fn fn;
  u64 arg;
} dc_patrol_tiny_item;

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
BSP_STATIC_ASSERT(sizeof(dc_patrol_param) == 40, patrol_param_is_40_bytes);
BSP_STATIC_ASSERT(sizeof(dc_patrol_rec) == 40, patrol_rec_is_40_bytes);
BSP_STATIC_ASSERT(sizeof(dc_patrol_item) == 24, patrol_item_is_24_bytes);
BSP_STATIC_ASSERT(sizeof(dc_patrol_tiny_item) == 56, patrol_tiny_item_is_56_bytes);
BSP_STATIC_ASSERT(offsetof(dc_patrol_tiny_item, fn) == 40, patrol_tiny_fn_at_40);
BSP_STATIC_ASSERT(offsetof(dc_patrol_param, file_length) == 24, patrol_file_length_at_24);
#endif
BSP_STATIC_ASSERT(sizeof(dc_patrol_window_hdr) == 40, patrol_window_hdr_is_40_bytes);
BSP_STATIC_ASSERT(offsetof(dc_patrol_window_hdr, used) == 32, patrol_used_at_32);
BSP_STATIC_ASSERT(offsetof(dc_patrol_rec, len) == 30, patrol_rec_len_at_30);
BSP_STATIC_ASSERT(offsetof(dc_patrol_tiny_item, size) == 32, patrol_tiny_size_at_32);
BSP_STATIC_ASSERT(sizeof(dc_patrol_tiny_buf) == 6, patrol_tiny_buf_head_is_6_bytes);

/* param points to a dc_patrol_param record. */
BSP_API u32 dc_patrol_init(const void *param);
/* items points to count dc_patrol_item records; the caller keeps them alive. */
BSP_API u32 dc_patrol_config(void *items, u32 count);
BSP_API u32 dc_patrol_add_item(const dc_patrol_item *item);
/* items points to count dc_patrol_tiny_item records. */
BSP_API u32 dc_patrol_config_tiny(void *items, u32 count);
BSP_API u32 dc_patrol_add_tiny_item(const dc_patrol_tiny_item *item);
BSP_API u32 dc_patrol_start(void);
BSP_API u32 dc_patrol_record(const dc_patrol_rec *rec);
BSP_API u32 dc_patrol_mark_time(const char *name);
BSP_API u32 dc_patrol_record_eth_statistics(u8 ports);
BSP_API u32 dc_patrol_save_lastword(void);
BSP_API u32 dc_patrol_backup_mem_log_to_file(void);

BSP_EXTERN_C_END

#endif
