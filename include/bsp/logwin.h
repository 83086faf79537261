/* Log windows in reserved memory: the public log that receives every line,
 * windows bound to single modules, the public-log mirror file, saving and
 * clearing the public log, the list of reserved memory areas, and the UIO
 * log (windows exported by "nb_uiolog_area" UIO devices). */
#ifndef BSP_LOGWIN_H
#define BSP_LOGWIN_H

#include <stddef.h>

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Log-module codes (module 0x01B, sub-module 1). */
#define DC_LOG_ERR_PARAM 0x1B10001u    /* invalid parameter or already attached */
#define DC_LOG_ERR_NODEV 0x1B10004u    /* no UIO log device found */
#define DC_LOG_ERR_NOMEM 0x1B10005u    /* out of memory, no semaphore or lock file */
#define DC_LOG_ERR_DISCOVER 0x1B1000Bu /* UIO log discovery failed */
#define DC_LOG_ERR_OPENDIR 0x1B1000Du  /* "/sys/class/uio" cannot be listed */
#define DC_LOG_ERR_MAP 0x1B1006Au      /* a window cannot be mapped */

/* Log codes of the library's own lines about the windows. */
#define DC_LOG_CODE_NOTICE 0x1B10003u
#define DC_LOG_CODE_DETAIL 0x1B10004u

/* Share ids of the window semaphores: (module + 1) | DC_LOG_SHARE_BASE. */
#define DC_LOG_SHARE_BASE 0x1B10000u

/* Window limits. */
#define DC_LOG_WINDOW_MAGIC 0xFFFFFFFFu
#define DC_LOG_WINDOW_HDR_LEN 12u
#define DC_LOG_PUBLIC_MIN_LEN 2560u
#define DC_LOG_WINDOW_MAX_LEN 0x400000u
#define DC_UIO_LOG_WINDOW_MAX_LEN 0x80000u

/* Header of a log window in reserved memory (little-endian), followed by
 * BuffLen bytes of wrapping text. */
typedef struct dc_log_window_hdr {
  u32 MagicVal; /* DC_LOG_WINDOW_MAGIC once initialised */
  u32 WritePos; /* offset in the data where the next line goes */
  u32 BuffLen;  /* data length = window size - 12 */
} dc_log_window_hdr;
BSP_STATIC_ASSERT(sizeof(dc_log_window_hdr) == 12, log_window_hdr_is_12_bytes);

/* One record per attached window (allocated by the library). */
typedef struct dc_log_module {
  struct dc_log_module *next; /* next record of the module list */
  u32 module_id;              /* module number (0 for the public log) */
  u64 phys_addr;              /* physical address (0 when attached by UIO names) */
  u32 size;                   /* window size in bytes */
  void *area;                 /* mapped address of the window header */
  void *sem;                  /* semaphore guarding writes into the window */
  const char *dev_name;       /* UIO device name of a public log attached by name */
  const char *map_name;       /* UIO window name of a public log attached by name */
} dc_log_module;

#pragma pack(push, 1)
/* Entry of the array passed to dc_log_config_module (32 bytes). */
typedef struct dc_log_module_cfg {
  u32 module_id;
  u64 phys_addr;
  u32 size;
  u8 reserved[16]; /* not read */
} dc_log_module_cfg;

/* Reserved memory area saved by the log archive (28 bytes). */
typedef struct dc_log_mem_area {
  u64 addr;     /* physical address */
  u32 dwLength; /* bytes, at most 4 MiB */
  char name[16];
} dc_log_mem_area;
#pragma pack(pop)
BSP_STATIC_ASSERT(sizeof(dc_log_module_cfg) == 32, log_module_cfg_is_32_bytes);
BSP_STATIC_ASSERT(sizeof(dc_log_mem_area) == 28, log_mem_area_is_28_bytes);
BSP_STATIC_ASSERT(offsetof(dc_log_module_cfg, phys_addr) == 4, log_module_cfg_phys_at_4);
BSP_STATIC_ASSERT(offsetof(dc_log_module_cfg, size) == 12, log_module_cfg_size_at_12);
BSP_STATIC_ASSERT(offsetof(dc_log_mem_area, dwLength) == 8, log_mem_area_len_at_8);
BSP_STATIC_ASSERT(offsetof(dc_log_mem_area, name) == 12, log_mem_area_name_at_12);
BSP_STATIC_ASSERT(offsetof(dc_log_window_hdr, BuffLen) == 8, log_window_hdr_len_at_8);

extern BSP_API dc_log_module *g_dc_log_public;
extern BSP_API dc_log_module *g_dc_log_module;
extern BSP_API char *g_saveLogDir;
extern BSP_API dc_log_mem_area *g_pstrPhyMemArea;
extern BSP_API u32 g_dwMemAreaNum;

BSP_API u32 dc_log_init(u64 phys, u32 len);
BSP_API u32 dc_log_ext_init(const char *dev_name, const char *map_name, u32 len);
BSP_API u32 dc_log_config_module(const void *entries, u32 count);
BSP_API void dc_log_set_save_log_dir(const char *dir);
BSP_API int dc_log_save_pub_log(const char *path);
BSP_API u32 dc_log_save_log(const char *path);
BSP_API void dc_log_clear_pub_log(void);
BSP_API u32 dc_log_config_phy_mem_area(const void *areas, u32 count);

/* UIO log. */
BSP_API u32 dc_uio_log_init(void);
BSP_API void dc_uio_log_msg(u32 code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
BSP_API u32 dc_uio_log_set_level(u32 level);

BSP_EXTERN_C_END

#endif
