/* Memory and register inspection for operators: the hexadecimal memory
 * display (dc_d and its variants for physical addresses, UIO windows and
 * caller-supplied accessors), the interactive memory modify (dc_m and its
 * variants), the DFX register-group dump from its list file, the sampling
 * of listed registers into the patrol recorder, the DFX commands that
 * forward to other families, the CPU diagnostics text, the NAND
 * diagnostics with their statistics file, and the statistics storage file.
 *
 * Displays print through the operator shell's print channel
 * (dc_mml_scmd_printf). Device memory is read and written with single
 * accesses of exactly the unit's width. */
#ifndef BSP_INSPECT_H
#define BSP_INSPECT_H

#include <stdio.h>

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* ---- Error codes ---------------------------------------------------------- */
#define DC_DFX_ERR_PARAM 0x1B30001u     /* invalid parameter, file that cannot be opened */
#define DC_DFX_ERR_NOMEM 0x1B30005u
#define DC_DFX_ERR_PATH 0x1B30007u      /* path too long or not resolvable */
#define DC_DFX_ERR_PATTERN 0x1B300ACu   /* argument refused by its pattern */
#define DC_DFX_ERR_ETH_IOCTL 0x1B3004Bu /* Ethernet driver request failed */
#define DC_DFX_ERR_SOCKET 0x1B3003Cu
#define DC_DFX_ERR_SEND 0x1B30041u
#define DC_DFX_ERR_CLEAR 0x1B30000u     /* clearing the path buffer failed */
#define DC_PATROL_REGS_ERR_PARAM 0x1B40001u
#define DC_CPUDFX_ERR_OPEN 0x2B0000Du   /* device cannot be opened */
#define DC_CPUDFX_ERR_EMPTY 0x2B00006u  /* nothing to write */
#define DC_NAND_DFX_ERR_PARAM 0x2B00001u
#define DC_NAND_DFX_ERR_INIT 0x2B0000Fu
#define DC_DFX_FLASH_ERR_PARAM 0x4300001u
#define DC_DFX_FLASH_ERR_INSTALL 0x430000Fu
#define DC_DFX_SATA_ERR_PARAM 0x3600001u
#define DC_DFX_SATA_ERR_NOMEM 0x3600005u
#define DC_SET_FILENAME_ERR_PARAM 0x1B10001u

/* ---- Memory display and modify ------------------------------------------------ */

/* Accessors of dc_d_ext and dc_m_ext. ready must be set (it is not called);
 * read and write move one unit of `width` bytes. */
typedef struct dc_mem_accessor dc_mem_accessor;
typedef void (*dc_mem_ready_fn)(dc_mem_accessor *ctx);
typedef u32 (*dc_mem_read_fn)(u64 addr, void *buf, u32 width, dc_mem_accessor *ctx);
typedef u32 (*dc_mem_write_fn)(u64 addr, const void *buf, u32 width, dc_mem_accessor *ctx);
struct dc_mem_accessor {
  dc_mem_ready_fn ready;
  dc_mem_read_fn read;
  dc_mem_write_fn write;
  void *priv; /* the caller's */
};

/* Displays count units (0: 64) of width bytes (1, 2, 4 or 8; others count
 * as 1) from process address addr; the addresses shown are addr +
 * shown_offset. A negative count displays nothing. */
BSP_API void dc_d(u64 addr, i32 count, u32 width, u64 shown_offset);
/* Maps the physical range through "/dev/mem", displays it with physical
 * addresses and unmaps it; 0, the mapping's or unmapping's code, or
 * DC_DFX_ERR_PARAM for a range beyond 4 GiB. */
BSP_API u32 dc_d_phy(u64 phys, u32 count, u32 width);
/* Displays count units from byte offset of UIO window `map` of device
 * `dev`. 0; -1 NULL or unknown device or window; -2 range or mapping
 * refused; -3 unmapping failed. */
BSP_API u32 dc_d_phy_uio(const char *dev, const char *map, u32 offset, u32 count, u32 width);
/* Command form "<addr> [num] [width:1/2/4]" (argv[0] is the command's name). */
BSP_API u32 dc_cmd_d(i32 argc, char **argv);
/* Display through accessors (NULL: direct memory reads at aligned
 * addresses); count 0 means 64, at most 512. Returns 0. */
BSP_API u64 dc_d_ext(dc_mem_accessor *ctx, u64 addr, u32 count, u32 width);

/* Interactive modify from process address addr: answers come from
 * standard input (empty line: next unit, "q": stop, else a hexadecimal
 * value written with exactly the unit's width). */
BSP_API void dc_m(u64 addr, u32 width, u64 shown_offset);
/* The same on the physical page of phys (through the UIO window holding
 * it); the dialogue stops at the end of the mapping. */
BSP_API i32 dc_m_phy(u64 phys, u32 width);
/* Writes one unit of 1, 2 or 4 bytes at phys (aligned down to the width). */
BSP_API i32 dc_m_phy_one(u64 phys, i32 width, u32 value);
/* Command form "<addr> [bytes_width:1/2/4] [value]". */
BSP_API i32 dc_cmd_m(i32 argc, char **argv);
BSP_API u64 dc_m_ext(dc_mem_accessor *ctx, u64 addr, u32 width);

/* ---- Register dumps and patrol sampling ------------------------------------- */

BSP_API u32 dc_dfx_regs_config(const char *path);
/* arg: a whole register line "dev map offset width num" (all hexadecimal),
 * or a section name (NULL: every section) of "/orvane/lib/DFX_REGS_UIO.TXT". */
BSP_API u32 dc_dfx_regs_dump(const char *arg);
/* arg NULL or "": every section; ":NAME": the sections named NAME. */
BSP_API u32 dc_dfx_regs_show(const char *arg);
BSP_API u32 dc_dfx_regs_show_modules(void);

BSP_API u32 dc_patrol_regs_config(const char *path);
/* Samples the registers of "/orvane/lib/PATROL_REGS_UIO.TXT" into the
 * patrol record "PATROLREGS" (the first call maps them). */
BSP_API u32 dc_patrol_regs(void);
BSP_API u32 dc_patrol_regs_show(void);

/* ---- DFX forwarding commands -------------------------------------------------- */

BSP_API u32 dc_dfx_eth_show_config(const char *name, u32 number);
BSP_API u32 dc_dfx_eth_show_status(const char *name, u32 number);
BSP_API u32 dc_dfx_eth_show_bd(const char *name, u32 number);
BSP_API u32 dc_dfx_eth_set_loop(const char *name, u32 number, u32 mode, u32 value);
BSP_API u32 dc_dfx_serdes0_entry(const char *name, u32 number, u32 cmd_word);
BSP_API u32 dc_dfx_eth_send_packet(const char *name, u32 number, const u8 *frame, u32 length);
BSP_API u32 dc_dfx_flash_show_status(const char *arg);
BSP_API u32 dc_dfx_norflash_get_chip_id(u8 *out);
BSP_API u32 dc_sfc_norflash_get_chip_id(u8 *out);
BSP_API u32 dc_dfx_sata_show_status(const char *arg);
BSP_API u32 dc_dfx_gic_show_status(i32 number);

/* ---- CPU diagnostics --------------------------------------------------------- */

#define DC_CPUDFX_CMD 0x4FE8u
#define DC_CPUDFX_BUF_LEN 20480u
/* The record of DC_CPUDFX_CMD on "/dev/ng_cpu_dfx0". */
typedef struct dc_cpudfx_req {
  u64 buf;  /* address of the output buffer */
  u32 len;  /* its length */
  u32 value[5];
} dc_cpudfx_req;
BSP_STATIC_ASSERT(sizeof(dc_cpudfx_req) == 32, dc_cpudfx_req_is_32_bytes);

/* arg ":T,A,B,C,D" (five decimal numbers). */
BSP_API u32 dc_mml_cpudfx_get_info(const char *arg);
BSP_API void dc_mml_cpudfx_dump_set(FILE *stream);
BSP_API u32 dc_mml_cpudfx_buf_dump(const void *buf, u64 n);
BSP_API extern FILE *g_mml_outbuff_fd;

/* ---- NAND diagnostics and statistics files ------------------------------------ */

#define DC_DFX_NAND_SHOW_CMD 0xFF010000u
#define DC_DFX_NAND_CHIP_ID_CMD 0xFF010001u
#define DC_DFX_NAND_INFO_CMD 0xFF010002u
#define DC_DFX_NAND_PIN_ERR_CMD 0xFF010003u

/* The NAND information record of DC_DFX_NAND_INFO_CMD (56 bytes); the
 * other bytes belong to the driver. */
typedef struct dc_dfx_nand_info {
  u8 head[20];
  u32 erase_times;
  u32 erase_err_times;
  u8 tail[28];
} dc_dfx_nand_info;
BSP_STATIC_ASSERT(sizeof(dc_dfx_nand_info) == 56, dc_dfx_nand_info_is_56_bytes);

/* One statistic: its name and the counts of the file, the driver and their sum. */
typedef struct dc_dfx_nand_stat {
  const char *name;
  u32 *file_value;
  u32 *drv_value;
  u32 *sum;
} dc_dfx_nand_stat;

/* Record 0: the statistics file's counts, 1: the driver's, 2: the sums. */
BSP_API extern dc_dfx_nand_info g_info[3];
BSP_API extern dc_dfx_nand_stat g_astTable[2];

BSP_API u32 dc_set_filename(const char *path);
BSP_API u32 dc_dfx_nand_show_status(const char *arg);
BSP_API u32 dc_dfx_nand_get_chip_id(u32 index, u8 *id);
BSP_API u32 dc_dfx_nand_get_info(void *info);
BSP_API u32 dc_dfx_nand_get_pin_err_info(u8 *info);
BSP_API u32 dc_set_nand_flash_new_stainfo(void);
BSP_API u32 dc_create_storage_file(const char *path);
BSP_API u32 dc_get_flash_last_stainfo(const char *name, u32 *value);
BSP_API u32 dc_set_flash_new_stainfo(const char *name, u32 value);

BSP_EXTERN_C_END

#endif
