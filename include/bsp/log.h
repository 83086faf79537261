/* Log call, console threshold and extended log information. */
#ifndef BSP_LOG_H
#define BSP_LOG_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Log levels: bits 3..0 of a log code. */
#define BSP_LOG_LEVEL_FAIL 1u
#define BSP_LOG_LEVEL_WARN 2u
#define BSP_LOG_LEVEL_NOTICE 3u
#define BSP_LOG_LEVEL_DETAIL 4u
#define BSP_LOG_LEVEL_MASK 0xFu

/* Longest line dc_log_msg produces, prefix included (without terminator). */
#define BSP_LOG_LINE_MAX 511u

/* Version-text callback: fills buf (len bytes) and returns 0 on success. */
typedef u32 (*dc_log_version_cb)(char *buf, u32 len);

/* Extended log information: a tag printed in every line's prefix, followed
 * directly (unaligned, at byte 4) by the version-text callback. */
#pragma pack(push, 1)
typedef struct dc_log_ext_config {
  u32 tag;
  dc_log_version_cb version_cb;
} dc_log_ext_config;
#pragma pack(pop)
BSP_STATIC_ASSERT(sizeof(dc_log_ext_config) == 12, ext_config_is_12_bytes);

/* Console threshold: lines whose level is at most this value are printed. */
extern BSP_API u32 g_ulCbbLogLevel;
extern BSP_API dc_log_ext_config g_ext_config;

BSP_API void dc_log_msg(u32 code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
BSP_API void dc_log_msg_ext(u32 code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
BSP_API int __bsp_log(u32 level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
BSP_API u32 dc_log_set_level(u32 level);
BSP_API u32 dc_log_config_ext_info(const void *cfg);

BSP_EXTERN_C_END

#endif
