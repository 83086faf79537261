/* Operator command shell: the print channel every show function uses. */
#ifndef BSP_MML_H
#define BSP_MML_H

#include <stdio.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Print target of dc_mml_scmd_printf; NULL means standard output. */
BSP_API extern FILE *g_mml_print_fd;

/* Formats and prints to the current print target; always 0. */
BSP_API u32 dc_mml_scmd_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Sets the print target (NULL: back to standard output). */
BSP_API void dc_mml_scmd_printf_set(FILE *stream);

BSP_EXTERN_C_END

#endif
