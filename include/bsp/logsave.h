/* Log saving and archives: one gzip-compressed tar of everything the library
 * knows (kernel black-box regions, the public and module logs, a version
 * text, kernel files, the reserved memory areas), a numbered series of such
 * archives, the periodic log-dump task, the copy of the log record kept in
 * flash, and the check of the boot loader's memory area. */
#ifndef BSP_LOGSAVE_H
#define BSP_LOGSAVE_H

#include <stddef.h>

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Log-module codes of this family (module 0x01B, sub-module 1). */
#define DC_LOGSAVE_ERR_PARAM 0x1B10001u   /* invalid parameter, path or name too long, log text above 1 MiB */
#define DC_LOGSAVE_ERR_NOMEM 0x1B10005u   /* out of memory */
#define DC_LOGSAVE_ERR_OPEN 0x1B10007u    /* a file cannot be opened */
#define DC_LOGSAVE_ERR_NOHEAD 0x1B1000Fu  /* no valid flash log head */
#define DC_LOGSAVE_ERR_FORMAT 0x1B1006Au  /* a path could not be formatted, or the archive was not made */

/* Staging directory of an archive; its members are stored under "BOXTEMP/". */
#define DC_LOGSAVE_STAGE_DIR "/tmp/BOXTEMP"
/* Directory of the archive series when g_szLogSaveDir is NULL. */
#define DC_LOGSAVE_DEFAULT_DIR "/orvane/ofs1/bios/log"
/* Archive of the log-dump task when no path is given, and its period. */
#define DC_LOGSAVE_DUMP_DEFAULT_PATH "/orvane/ofs1/bios/log/CBBLOGDUMP.TGZ"
#define DC_LOGSAVE_DUMP_DEFAULT_PERIOD 3600
/* Largest number of archives in the series. */
#define DC_LOGSAVE_MAX_NUM 16u
/* A series directory must be shorter than this. */
#define DC_LOGSAVE_DIR_MAX 112u

/* File-info configuration: staging files moved to dir after archiving. */
#define DC_LOGSAVE_MOVE_DIR_LEN 4097
#define DC_LOGSAVE_MOVE_NAMES 21
#define DC_LOGSAVE_MOVE_NAME_LEN 30
/* Natural alignment: one byte of padding lies before count. */
typedef struct dc_log_file_info {
  char dir[DC_LOGSAVE_MOVE_DIR_LEN];                           /* empty = nothing is moved */
  char names[DC_LOGSAVE_MOVE_NAMES][DC_LOGSAVE_MOVE_NAME_LEN]; /* staging file names */
  u32 count;                                                   /* names used, at most 21 */
} dc_log_file_info;
BSP_STATIC_ASSERT(sizeof(dc_log_file_info) == 4732, log_file_info_is_4732_bytes);
BSP_STATIC_ASSERT(offsetof(dc_log_file_info, names) == 4097, log_file_info_names_at_4097);
BSP_STATIC_ASSERT(offsetof(dc_log_file_info, count) == 4728, log_file_info_count_at_4728);

/* Head of the log record kept in flash (64 bytes, little-endian), followed
 * by area_size bytes of data. */
#define DC_FLASH_LOG_MAGIC 0x5A5AA5A5u
#define DC_FLASH_LOG_HEAD_LEN 64u
#define DC_FLASH_LOG_AREA_MAX 0xFFFC0u
#define DC_FLASH_LOG_TEXT_MAX 0x100000u
typedef struct dc_flash_log_head {
  u32 magic;
  u32 reserved1;
  u32 start;     /* start position of the log text in the data area */
  u32 area_size; /* size of the data area behind the head */
  u32 end;       /* end position; equal to start: empty */
  u32 reserved2;
  u32 dump_count; /* incremented each time the log is copied out */
  u8 reserved3[36];
} dc_flash_log_head;
BSP_STATIC_ASSERT(sizeof(dc_flash_log_head) == 64, flash_log_head_is_64_bytes);
BSP_STATIC_ASSERT(offsetof(dc_flash_log_head, end) == 16, flash_log_head_end_at_16);
BSP_STATIC_ASSERT(offsetof(dc_flash_log_head, dump_count) == 24, flash_log_head_count_at_24);

/* Directory of the archive series (NULL: DC_LOGSAVE_DEFAULT_DIR) and the
 * number of archives kept (default 5). */
extern BSP_API char *g_szLogSaveDir;
extern BSP_API u32 g_dwMaxLogSaveNum;

BSP_API u32 dc_log_save_to_file(const char *path);
BSP_API u32 dc_log_save_all_logs(void);
BSP_API u32 dc_log_config_dir_and_num(const char *dir, u32 num);
/* cfg points to a dc_log_file_info record. */
BSP_API u32 dc_log_config_file_info(const void *cfg);
BSP_API u32 dc_log_dump_init(const char *path, i32 period);
BSP_API u32 dc_save_flash_log(u32 index, u32 offset, const char *path);
BSP_API u32 dc_uboot_empty(void);

BSP_EXTERN_C_END

#endif
