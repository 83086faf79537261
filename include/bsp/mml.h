/* Operator command shell (MML): the command entry with its parser slots and
 * paging, the sub-command registry, the white-listed shell, the four
 * operating-system sub-commands, the print channel every show function uses,
 * command capture into that channel and the crash-log region around each
 * sub-command. */
#ifndef BSP_MML_H
#define BSP_MML_H

#include <stdio.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* ---- Codes (diagnostics module, sub-module 3) --------------------------- */
#define DC_MML_ERR_PARAM 0x1B30001u      /* invalid parameter, unknown sub-command, failed formatting */
#define DC_MML_ERR_NOT_MINE 0x1B30003u   /* not this parser's command */
#define DC_MML_ERR_NO_HANDLER 0x1B30004u /* the sub-command has no handler */
#define DC_MML_ERR_NOMEM 0x1B30005u      /* out of memory */
#define DC_MML_ERR_OPEN 0x1B30007u       /* the output file cannot be opened or read */
#define DC_MML_ERR_HELP_ARG 0x1B300ACu   /* the help argument has a bad form */
#define DC_MML_ERR_SPAWN 0x1B30064u      /* the child process cannot be created */
#define DC_MML_ERR_WAIT 0x1B30065u       /* waiting for the child failed */
#define DC_MML_ERR_TIMEOUT 0x1B30066u    /* the command passed its time bound and was ended */
#define DC_MML_ERR_INTERRUPTED 0x1B30067u /* the command was interrupted by its caller and ended */
#define DC_MML_NO_OUTPUT 1u              /* dc_mml_cmd: nothing to hand out */
#define DC_MML_SHELL_LIST_FULL 93u       /* dc_mml_shell_register_cmd: the white-list is full */
#define DC_MML_TMP_ERR_RM 0x1B10006u     /* the temporary file cannot be removed */
#define DC_MML_TMP_ERR_CREATE 0x1B10007u /* the temporary file cannot be created */
#define DC_MML_CAP_ERR_PARAM 0x2B00001u  /* dc_mml_system_cap: NULL or empty command */
#define DC_MML_ERR_HOOK 0x10006Fu        /* a command hook failed */

/* ---- Limits -------------------------------------------------------------- */
#define DC_MML_PARSER_NUM 8u
#define DC_MML_RESULT_BUF 4096u       /* bytes of the buffer dc_mml_cmd hands out */
#define DC_MML_SEGMENT_MIN 100u
#define DC_MML_SEGMENT_MAX 3996u
#define DC_MML_SEGMENT_DEFAULT 3996u
#define DC_MML_SHELL_CMD_NUM 128u
#define DC_MML_SCMD_NAME_LEN 32u      /* bytes of a name with its terminator */
#define DC_MML_PRINT_MAX 511u         /* characters of one dc_mml_scmd_printf */
#define DC_MML_CAT_SIZE_MAX 0x400000u /* largest file the cat sub-command copies */
#define DC_MML_TIMEOUT_MIN_MS 100u      /* time bound of one command: smallest setting */
#define DC_MML_TIMEOUT_MAX_MS 86400000u /* largest setting (a day) */
#define DC_MML_TIMEOUT_DEFAULT_MS 60000u

/* ---- Files --------------------------------------------------------------- */
#define DC_MML_OUT_FILE "/tmp/mml.out"
#define DC_MML_SYS_CMD_FILE "/tmp/sys_cmd.out"
#define DC_MML_KBOX_DFX "/proc/kbox/regions/dfx"
#define DC_MML_CAT_LIST "/orvane/lib/DFX_CAT.TXT"

/* ---- Command contexts handed to the command hooks ----------------------- */
#define DC_MML_CTX_PLAIN 0ull             /* find, cat, du */
#define DC_MML_CTX_PING 8192ull
#define DC_MML_CTX_IFCONFIG 4096ull
#define DC_MML_CTX_SHELL 0x400000000ull   /* the shell parser, removal of temporary files */

/* The output lock's share id (also the CPU diagnostics lock). */
#define DC_MML_LOCK_SHARE_ID 0x100001u

typedef u32 (*dc_mml_parser_fn)(const char *cmd, const char *outfile);
typedef u32 (*dc_mml_scmd_fn)(const char *args);

/* One registered sub-command: a member of the circular doubly linked list
 * headed by g_mml_scmd_head (whose own name is empty and handler NULL). */
typedef struct dc_mml_scmd_entry {
  struct dc_mml_scmd_entry *next;
  struct dc_mml_scmd_entry *prev;
  char name[DC_MML_SCMD_NAME_LEN];
  dc_mml_scmd_fn handler;
  const char *help;
} dc_mml_scmd_entry;

/* ---- Process-wide state --------------------------------------------------- */
/* Parser slots, all NULL at start. */
BSP_API extern dc_mml_parser_fn g_mml_parser[DC_MML_PARSER_NUM];
/* Paging state: word 0 is 1 while a paged output is handed out; word 1 the
 * descriptor of the open output, -1 when none. */
BSP_API extern u32 g_mml_process[2];
/* Page length; values outside 100..3996 written here directly are clamped
 * where the page is read. */
BSP_API extern u32 g_cmd_result_len;
/* Shell white-list: whole program names. */
BSP_API extern const char *g_shell_cmd_list[DC_MML_SHELL_CMD_NUM];
/* Head of the sub-command list. */
BSP_API extern dc_mml_scmd_entry g_mml_scmd_head;
/* Print target of dc_mml_scmd_printf; NULL means standard output. */
BSP_API extern FILE *g_mml_print_fd;

/* ---- Command entry and configuration -------------------------------------- */
BSP_API u32 dc_mml_cmd(const char *cmd, char **out, u32 *out_len);
BSP_API u32 dc_mml_register_parser(u32 index, dc_mml_parser_fn parser);
BSP_API u32 dc_mml_config_segment_length(i32 len);
/* Time bound of every program a command runs, in milliseconds
 * (DC_MML_TIMEOUT_MIN_MS..DC_MML_TIMEOUT_MAX_MS, default 60 s); anything else
 * gives DC_MML_ERR_PARAM and changes nothing. A program that passes it has
 * its process group ended; the output so far is kept, a line says why and
 * the result is DC_MML_ERR_TIMEOUT. */
BSP_API u32 dc_mml_config_cmd_timeout(u32 ms);
/* Interrupts the command that is running (from any thread, or from a signal
 * handler: it only sets a flag): its program's process group is ended, the
 * output so far kept and the result is DC_MML_ERR_INTERRUPTED. 0, or
 * DC_MML_NOTHING_RUNNING when no command runs (nothing is remembered for a
 * later one). */
BSP_API u32 dc_mml_cmd_interrupt(void);
#define DC_MML_NOTHING_RUNNING 1u

/* ---- Sub-commands ---------------------------------------------------------- */
BSP_API u32 dc_mml_scmd_register(const char *name, dc_mml_scmd_fn handler, const char *help);
BSP_API u32 dc_mml_scmd_parser(const char *cmd, const char *outfile);
BSP_API u32 dc_mml_scmd_show_help(const char *arg);
BSP_API u32 dc_mml_scmd_os_find(const char *args);
BSP_API u32 dc_mml_scmd_os_cat(const char *args);
BSP_API u32 dc_mml_scmd_os_ping(const char *args);
BSP_API u32 dc_mml_scmd_os_du(const char *args);

/* ---- Shell ------------------------------------------------------------------ */
BSP_API u32 dc_mml_shell_parser(const char *cmd, const char *outfile);
BSP_API u32 dc_mml_shell_register_cmd(const char **names, i32 count);
BSP_API u32 dc_mml_shell_cmd_show(void);

/* ---- Print channel and command capture -------------------------------------- */
/* Formats (at most 511 characters) and prints to the current print target; always 0. */
BSP_API u32 dc_mml_scmd_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Sets the print target (NULL: back to standard output). */
BSP_API void dc_mml_scmd_printf_set(FILE *stream);
BSP_API u32 dc_mml_system(const char *cmd);
BSP_API u32 dc_mml_system_cap(const char *cmd, u64 ctx);

/* ---- Crash-log region and the command capture file ---------------------------- */
BSP_API u32 dc_dfx_kmsg_clear(void);
BSP_API u32 dc_dfx_kmsg_dump(FILE *stream);
BSP_API u32 dc_dfx_os_cmd_creat_tmpfile(void);
BSP_API u32 dc_dfx_os_cmd_del_tmpfile(void);
BSP_API u32 dc_dfx_os_cmd_dump(FILE *stream);
BSP_API u32 dc_dfx_os_cmd_clear(void);

BSP_EXTERN_C_END

#endif
