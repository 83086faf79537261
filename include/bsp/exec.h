/* Command execution: running external programs without a shell, the hooks
 * with which a host takes command execution over, and the parameter checks
 * of the diagnostic shell. */
#ifndef BSP_EXEC_H
#define BSP_EXEC_H

#include <stdio.h>

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Runtime-core codes of command execution. */
#define DC_EXEC_ERR_PARAM 0x100001u   /* NULL or empty command, or 2000 characters or more */
#define DC_EXEC_ERR_NOMEM 0x100005u   /* out of memory */
#define DC_EXEC_ERR_SPAWN 0x100064u   /* the child process could not be created */
#define DC_EXEC_ERR_WAIT 0x100065u    /* waiting for the child failed */
#define DC_EXEC_ERR_PREPARE 0x10006Fu /* the command could not be prepared, or a hook failed */

/* Exit statuses of a command that did not run. */
#define DC_EXEC_REJECTED 126u  /* the program name carries a rejected character */
#define DC_EXEC_NOT_FOUND 127u /* the program could not be executed */

/* Limits of a command line. */
#define DC_EXEC_CMD_MAX 2000u /* bytes with the terminator */
#define DC_EXEC_ARGS_MAX 32u  /* arguments, the program name included */

/* Result of the parameter checks for a NULL argument. */
#define DC_EXEC_CHECK_NULL 0xFFFFFFFFu

/* Hooks: a system-like call (success: any result other than -1, which
 * otherwise is a wait status), and a popen/pclose-like pair (success: a
 * stream, and 0 from the close). */
typedef int (*dc_system_hook_fn)(const char *cmd, u64 ctx);
typedef FILE *(*dc_pxr_popen_hook_fn)(const char *cmd, const char *mode, u64 ctx);
typedef int (*dc_pxr_pclose_hook_fn)(FILE *stream);

extern BSP_API dc_system_hook_fn g_system_hook;
extern BSP_API dc_pxr_popen_hook_fn g_pxr_popen_hook;
extern BSP_API dc_pxr_pclose_hook_fn g_pxr_pclose_hook;

BSP_API u32 dc_execute(const char *cmd, u32 wait);
BSP_API u32 dc_system(const char *cmd);
BSP_API u32 dc_execute_cap(const char *cmd, u32 wait, u64 ctx);
BSP_API u32 dc_system_cap(const char *cmd, u64 ctx);

BSP_API void dc_system_add_hook(dc_system_hook_fn hook);
BSP_API void dc_pxr_popen_add_hook(dc_pxr_popen_hook_fn hook);
BSP_API void dc_pxr_pclose_add_hook(dc_pxr_pclose_hook_fn hook);

BSP_API u32 dc_regex_verify(const char *str, const char *pattern);
BSP_API u32 dc_para_legality_check(const char *para);

BSP_EXTERN_C_END

#endif
