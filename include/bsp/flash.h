/* Flash devices: NOR and serial NOR flash in four registry slots, reached
 * through installable driver objects (dc_flash_interf), with verified
 * programming, blank-checked erasing and read-modify-write of partly
 * covered blocks; the two MTD flash drivers; the flash statistics and chip
 * identification of the flash controller.
 *
 * Flash addresses are linear byte addresses over the whole device; block n
 * covers [n * block size, (n + 1) * block size). Erased bytes read 0xFF and
 * programming only turns bits from 1 to 0. */
#ifndef BSP_FLASH_H
#define BSP_FLASH_H

#include <bsp/device.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* ---- Flash devices (generic layer) ------------------------------------- */

#define DC_FLASH_NUM 4u /* slots 0..3 */

/* Codes of the generic flash layer (module 0x020, sub-module 0). */
#define DC_FLASH_ERR_PARAM 0x2000001u      /* bad index, NULL pointer, zero length, address check, size 0 */
#define DC_FLASH_ERR_CREATED 0x2000002u    /* dc_new_flash: the slot is filled */
#define DC_FLASH_ERR_NOT_CREATED 0x2000003u /* no device in the slot; incomplete driver object */
#define DC_FLASH_ERR_NO_OP 0x2000004u      /* operation not provided; dc_flash_write address check */
#define DC_FLASH_ERR_NO_MEM 0x2000005u     /* block buffer; a failing copy into it */
#define DC_FLASH_ERR_VERIFY 0x2000060u     /* read-back differs, block not blank, compare differs */

/* Share id of the flash slot semaphores (one lock file for all slots). */
#define DC_FLASH_SEM_SHARE_ID 0x2000001u

typedef struct dc_flash_interf dc_flash_interf;

/* Flash driver object: 14 operation slots, then the driver's state.
 * Addresses and lengths are byte values. */
struct dc_flash_interf {
  u32 (*init)(dc_flash_interf *obj, void *param);                        /* 0 */
  u32 (*destroy)(dc_flash_interf *obj);                                  /* 1 */
  u32 (*self_test)(dc_flash_interf *obj);                                /* 2 */
  u32 (*show)(dc_flash_interf *obj);                                     /* 3 */
  u32 (*get_flash_type)(dc_flash_interf *obj, u32 *type);                /* 4: 0 NOR, 1 serial */
  u32 (*read)(dc_flash_interf *obj, u32 addr, u32 len, void *buf);       /* 5 */
  u32 (*write)(dc_flash_interf *obj, u32 addr, u32 len, const void *buf); /* 6: no erase, no verify */
  u32 (*get_block_num)(dc_flash_interf *obj, u32 *n);                    /* 7 */
  u32 (*get_block_size)(dc_flash_interf *obj, u32 *size);                /* 8 */
  u32 (*get_sector_size)(dc_flash_interf *obj, u32 *size);               /* 9: 4096 or 0 */
  u32 (*erase_block)(dc_flash_interf *obj, u32 block);                   /* 10 */
  u32 (*erase_sector)(dc_flash_interf *obj, u32 block, u32 offset);      /* 11 */
  u32 (*get_page_size)(dc_flash_interf *obj, u32 *size);                 /* 12 */
  u32 (*check_addr)(dc_flash_interf *obj, u32 addr, u32 len);            /* 13: non-zero when valid */
};

/* The class tables: driver objects and their slot semaphores. */
BSP_API extern dc_flash_interf *g_flash_interf[4];
BSP_API extern void *g_flash_sem[4];

BSP_API u32 dc_new_flash(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_flash(u32 index);
BSP_API u32 dc_flash_self_test(u32 index);
BSP_API u32 dc_flash_show(u32 index);
BSP_API u32 dc_flash_read(u32 index, u32 addr, u32 len, void *to_buff);
BSP_API u32 dc_flash_write(u32 index, u32 addr, u32 len, const void *from_buff);
BSP_API u32 dc_flash_erase(u32 index, u32 addr, u32 len);
BSP_API u32 dc_flash_compare(u32 index, u32 addr, u32 len, const void *buf);
BSP_API u32 dc_flash_compare_with_mem(u32 index, u32 addr, u32 len, const void *mem_addr);
BSP_API u32 dc_flash_get_size(u32 index, u32 *size);
BSP_API u32 dc_flash_get_block_num(u32 index, u32 *out);
BSP_API u32 dc_flash_get_block_size(u32 index, u32 *out);
BSP_API u32 dc_flash_get_sector_size(u32 index, u32 *out);
BSP_API u32 dc_flash_get_flash_type(u32 index, u32 *out);
BSP_API u32 dc_flash_get_page_size(u32 index, u32 *out);
BSP_API u32 dc_flash_erase_block(u32 index, u32 block);
BSP_API u32 dc_flash_erase_sector(u32 index, u32 block, u32 offset);
BSP_API u32 dc_flash_test_bit_error(u32 index, u32 addr, u32 len);

/* 1 when all len bytes at ptr equal value (also for len 0), else 0. */
BSP_API u32 dc_mem_area_is(const void *ptr, u32 len, u8 value);

/* ---- MTD flash drivers (module 0x020, sub-module 1) -------------------- */

#define DC_FLASH_MTD_MAX_PARTS 63u    /* dc_flash_mtd_install */
#define DC_FLASH_MTD_V2_MAX_PARTS 64u /* dc_flash_mtd_v2_install */

#define DC_FLASH_MTD_ERR_PARAM 0x2010001u  /* NULL out/param, count too big, path copy, block in no partition */
#define DC_FLASH_MTD_ERR_NO_MEM 0x2010005u /* install or init out of memory */
#define DC_FLASH_MTD_ERR_OPEN 0x2010007u   /* node not openable; v2: range in no partition */
#define DC_FLASH_MTD_ERR_SHORT 0x2010008u  /* fewer bytes transferred than asked */
#define DC_FLASH_MTD_ERR_SIZE 0x201005Du   /* MEMGETINFO reports size or erase size 0 */
#define DC_FLASH_MTD_ERR_SEEK 0x201005Eu   /* positioning in the node failed */
#define DC_FLASH_MTD_ERR_IOCTL 0x201005Fu  /* MEMGETINFO or MEMERASE failed */

/* Parameter of dc_flash_mtd_install: count MTD character devices laid end
 * to end, in flash order (path[0 .. count - 1] are read). */
typedef struct dc_flash_mtd_param {
  u32 count;
  const char *path[DC_FLASH_MTD_MAX_PARTS];
} dc_flash_mtd_param;

/* One partition of dc_flash_mtd_v2_install: the device and the byte
 * address of its first byte in the linear flash. */
typedef struct dc_flash_mtd_v2_part {
  const char *path;
  u32 offset;
} dc_flash_mtd_v2_part;

typedef struct dc_flash_mtd_v2_param {
  u32 count;
  dc_flash_mtd_v2_part part[DC_FLASH_MTD_V2_MAX_PARTS];
} dc_flash_mtd_v2_param;

BSP_API u32 dc_flash_mtd_install(dc_flash_interf **out);
BSP_API u32 dc_flash_mtd_v2_install(dc_flash_interf **out);

/* ---- Flash statistics and identification (module 0x03E) --------------- */

#define DC_FLASH_STAT_ERR_NULL 0x3E00001u      /* NULL argument */
#define DC_FLASH_STAT_ERR_REGISTERED 0x3E00002u /* operations already registered */
#define DC_FLASH_STAT_ERR_NOT_OPEN 0x3E00003u  /* node not open, no operation, NULL buffer */
#define DC_FLASH_STAT_ERR_OPEN 0x3E00007u      /* the node cannot be opened */
#define DC_FLASH_STAT_ERR_IOCTL 0x3E00008u     /* the statistics request failed */
#define DC_FLASH_STAT_ERR_CLOSE 0x3E0000Eu     /* closing the node failed */

/* Requests of the flash controller's statistics nodes. */
#define DC_FLASH_STAT_IOCTL_INFO 0xFF010000u /* fills a dc_flash_stat_info */
#define DC_FLASH_STAT_IOCTL_ID 0xFF010001u   /* fills the chip id */

#define DC_FLASH_ID_LEN 2u      /* bytes of dc_flash_id_get */
#define DC_SFC_FLASH_ID_LEN 12u /* bytes of dc_sfc_flash_id_get */

/* Statistics record filled by the flash controller driver. */
typedef struct dc_flash_stat_info {
  u32 read_ok_times;
  u32 read_ok_bytes;
  u32 read_err_times;
  u32 read_err_bytes;
  u32 write_ok_times;
  u32 write_ok_bytes;
  u32 buffer_write_err_times;
  u32 buffer_write_err_bytes;
  u32 buffer_write_overtime_times;
  u32 buffer_write_checkerr_times;
  u32 word_write_err_times;
  u32 word_write_err_bytes;
  u32 word_write_overtime_times;
  u32 word_write_checkerr_times;
  u32 erase_ok_times;
  u32 erase_err_times;
  u32 erase_overtime_times;
  u32 erase_checkerr_times;
  u8 driver_private[96]; /* the rest of the record belongs to the driver */
} dc_flash_stat_info;

BSP_STATIC_ASSERT(sizeof(dc_flash_stat_info) == 168, dc_flash_stat_info_size);
BSP_STATIC_ASSERT(offsetof(dc_flash_stat_info, erase_checkerr_times) == 68, dc_flash_stat_info_last_counter);

/* The statistics operations (open, close, show, get, id_get in order). */
typedef struct dc_flash_stat_ops {
  u32 (*open)(void);
  u32 (*close)(void);
  u32 (*show)(void);
  u32 (*get)(dc_flash_stat_info *info);
  u32 (*id_get)(u8 *id);
} dc_flash_stat_ops;

BSP_API extern dc_flash_stat_ops g_flashstat_interf;
/* Descriptor of the statistics node; -1 while closed. */
BSP_API extern i32 g_flashstat_fd;

BSP_API u32 dc_flash_stat_new(const dc_flash_stat_ops *ops);
BSP_API u32 dc_flash_stat_install(void);
BSP_API u32 dc_flash_stat_delete(void);
BSP_API u32 dc_flash_stat_uninstall(void);
BSP_API u32 dc_flash_stat_show(void);
BSP_API u32 dc_flash_stat_get(dc_flash_stat_info *info);
BSP_API u32 dc_flash_id_get(u8 *id);
BSP_API u32 dc_sfc_flash_id_get(u8 *id);

BSP_EXTERN_C_END

#endif
