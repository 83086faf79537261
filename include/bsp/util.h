/* Small utilities: number parsing, CRC-32 and the wall-clock text. */
#ifndef BSP_UTIL_H
#define BSP_UTIL_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Modes of str2int. */
#define BSP_STR2INT_AUTO 0
#define BSP_STR2INT_HEX 1
#define BSP_STR2INT_DEC 2

/* Length of the wall-clock text "YYYY-MM-DD,hh:mm:ss" with its terminator. */
#define BSP_WALL_CLOCK_LEN 20

BSP_API u64 str2int(const char *text, i32 mode);
BSP_API u32 dc_crc32(u32 crc, const void *data, u32 len);
BSP_API void dc_wall_clock_get_time(char *buf);

BSP_EXTERN_C_END

#endif
