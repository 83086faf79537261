/* Basic types and the export marker shared by every libbsp header. */
#ifndef BSP_TYPES_H
#define BSP_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define BSP_EXTERN_C_BEGIN extern "C" {
#define BSP_EXTERN_C_END }
#else
#define BSP_EXTERN_C_BEGIN
#define BSP_EXTERN_C_END
#endif

/* Marks a symbol that the shared library exports. */
#define BSP_API __attribute__((visibility("default")))

/* Board software spells the fixed-width types short. A host that already
 * has these names defines BSP_NO_SHORT_TYPES before including. */
#ifndef BSP_NO_SHORT_TYPES
#ifndef BSP_SHORT_TYPES_DEFINED
#define BSP_SHORT_TYPES_DEFINED
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
#endif
#endif

#if defined(__cplusplus)
#define BSP_STATIC_ASSERT(cond, msg) static_assert(cond, #msg)
#else
#define BSP_STATIC_ASSERT(cond, msg) typedef char bsp_static_assert_##msg[(cond) ? 1 : -1]
#endif

/* Result of the nb_ wrappers for a bad argument or a node that cannot be opened. */
#define BSP_NB_ERROR 0xFFFFFFFFu

#endif
