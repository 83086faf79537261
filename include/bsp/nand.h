/* NAND devices: 32 registry slots of NAND flash reached through installable
 * driver objects (dc_nand_interf), read and programmed by block and page,
 * with or without each page's out-of-band (OOB) bytes; the MTD NAND driver
 * over a Linux MTD NAND character device; and the functions that hand whole
 * buffers to the board's MTD service driver "/dev/nb_mtd". */
#ifndef BSP_NAND_H
#define BSP_NAND_H

#include <bsp/device.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_NAND_NUM 32u /* slots 0..31 */

/* Codes of the generic NAND layer (module 0x028, sub-module 0). */
#define DC_NAND_ERR_PARAM 0x2800001u       /* invalid parameter */
#define DC_NAND_ERR_CREATED 0x2800002u     /* the slot is filled */
#define DC_NAND_ERR_NOT_CREATED 0x2800003u /* no device in the slot; incomplete driver object */
#define DC_NAND_ERR_NO_OP 0x2800004u       /* operation not provided */
#define DC_NAND_ERR_NO_MEM 0x2800005u      /* out of memory */
#define DC_NAND_ERR_VERIFY 0x2800060u      /* a programmed page reads back different */

/* Codes of the MTD NAND driver (sub-module 1). */
#define DC_NAND_MTD_ERR_PARAM 0x2810001u  /* NULL parameter, not a NAND MTD device, path copy */
#define DC_NAND_MTD_ERR_NO_MEM 0x2810005u /* out of memory */
#define DC_NAND_MTD_ERR_ECC 0x2810006u    /* the ECC failure counter still grew on the fourth read */
#define DC_NAND_MTD_ERR_OPEN 0x2810007u   /* the node cannot be opened */
#define DC_NAND_MTD_ERR_SHORT 0x2810008u  /* a page read or write transferred less than a page */
#define DC_NAND_MTD_ERR_REQ 0x2810009u    /* an OOB, bad-block or ECC-statistics request failed */
#define DC_NAND_MTD_ERR_RANGE 0x281005Du  /* block or page number out of range */
#define DC_NAND_MTD_ERR_SEEK 0x281005Eu   /* positioning in the node failed */
#define DC_NAND_MTD_ERR_IOCTL 0x281005Fu  /* MEMGETINFO or MEMERASE failed */

/* Share id of the NAND slot semaphores (one lock file for all slots). */
#define DC_NAND_SEM_SHARE_ID 0x2800001u

/* ECC counters of a device, as the Linux MTD layer keeps them. */
typedef struct dc_nand_ecc_stats {
  u32 corrected; /* bit errors corrected */
  u32 failed;    /* uncorrectable reads */
  u32 badblocks;
} dc_nand_ecc_stats;

typedef struct dc_nand_interf dc_nand_interf;

/* NAND driver object: 16 operation slots, then the driver's state. */
struct dc_nand_interf {
  u32 (*init)(dc_nand_interf *obj, void *param);                              /* 0 */
  u32 (*destroy)(dc_nand_interf *obj);                                        /* 1 */
  u32 (*self_test)(dc_nand_interf *obj);                                      /* 2 */
  u32 (*show)(dc_nand_interf *obj);                                           /* 3 */
  u32 (*read_page)(dc_nand_interf *obj, u32 block, u32 page, void *buf);      /* 4 */
  u32 (*write_page)(dc_nand_interf *obj, u32 block, u32 page, const void *buf); /* 5 */
  u32 (*read_page_oob)(dc_nand_interf *obj, u32 block, u32 page, void *buf);  /* 6: data then OOB */
  u32 (*write_page_oob)(dc_nand_interf *obj, u32 block, u32 page, const void *buf); /* 7 */
  u32 (*get_block_num)(dc_nand_interf *obj, u32 *n);                          /* 8 */
  u32 (*get_block_size)(dc_nand_interf *obj, u32 *size);                      /* 9: data bytes */
  u32 (*get_page_size)(dc_nand_interf *obj, u32 *size);                       /* 10 */
  u32 (*get_oob_size)(dc_nand_interf *obj, u32 *size);                        /* 11 */
  u32 (*erase_block)(dc_nand_interf *obj, u32 block);                         /* 12 */
  u32 (*mark_block_bad)(dc_nand_interf *obj, u32 block);                      /* 13 */
  u32 (*get_block_status)(dc_nand_interf *obj, u32 block, u32 *status);       /* 14: 0 good, 1 bad */
  u32 (*get_ecc_stats)(dc_nand_interf *obj, dc_nand_ecc_stats *stats);        /* 15 */
};

BSP_API extern dc_nand_interf *g_nand_interf[32];
BSP_API extern void *g_nand_sem[32];

BSP_API u32 dc_new_nand(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_nand(u32 index);
BSP_API u32 dc_nand_self_test(u32 index);
BSP_API u32 dc_nand_show(u32 index);
BSP_API u32 dc_nand_get_block_num(u32 index, u32 *out);
BSP_API u32 dc_nand_get_block_size(u32 index, u32 *out);
BSP_API u32 dc_nand_get_page_size(u32 index, u32 *out);
BSP_API u32 dc_nand_get_oob_size(u32 index, u32 *out);
BSP_API u32 dc_nand_get_block_size_with_oob(u32 index, u32 *size);
BSP_API u32 dc_nand_erase_block(u32 index, u32 block);
BSP_API u32 dc_nand_mark_block_bad(u32 index, u32 block);
BSP_API u32 dc_nand_get_block_status(u32 index, u32 block, u32 *status);
BSP_API u32 dc_nand_get_ecc_stats(u32 index, dc_nand_ecc_stats *stats);
/* buf holds block size bytes (the pages in order). */
BSP_API u32 dc_nand_read_block(u32 index, u32 block, void *buf);
BSP_API u32 dc_nand_write_block(u32 index, u32 block, const void *buf);
/* buf holds, per page in order, its data then its OOB bytes
 * (dc_nand_get_block_size_with_oob bytes in all). */
BSP_API u32 dc_nand_read_block_with_oob(u32 index, u32 block, void *buf);
BSP_API u32 dc_nand_write_block_with_oob(u32 index, u32 block, const void *buf);

/* The MTD NAND driver. Its dc_dev_desc param points to a location holding
 * the pointer to the device path (const char **). */
BSP_API u32 dc_nand_mtd_install(dc_nand_interf **out);

/* ---- The board's MTD service driver "/dev/nb_mtd" ---------------------- */

#define DC_NB_MTD_OPEN_FAILED 0xFFFFFFFEu /* the node cannot be opened */
#define DC_NB_MTD_REQ_ERASE 0x40184D02u
#define DC_NB_MTD_REQ_WRITE 0x40204D03u
#define DC_NB_MTD_REQ_READ 0x40204D04u

/* Request records as the service driver reads them (little-endian). */
typedef struct dc_mtd_erase_req {
  u64 name;     /* address of the partition name */
  u32 name_len; /* including its terminating zero */
  u32 offset;
  u32 length;
  u32 zero;
} dc_mtd_erase_req;

typedef struct dc_mtd_buf_req {
  u64 name;     /* address of the partition name */
  u32 name_len; /* including its terminating zero */
  u32 offset;
  u64 buf;      /* address of the buffer */
  u32 length;
  u32 flag;     /* write: the caller's flag; read: 0 */
} dc_mtd_buf_req;

BSP_STATIC_ASSERT(sizeof(dc_mtd_erase_req) == 24, dc_mtd_erase_req_size);
BSP_STATIC_ASSERT(sizeof(dc_mtd_buf_req) == 32, dc_mtd_buf_req_size);
BSP_STATIC_ASSERT(offsetof(dc_mtd_buf_req, buf) == 16, dc_mtd_buf_req_buf);
BSP_STATIC_ASSERT(offsetof(dc_mtd_buf_req, flag) == 28, dc_mtd_buf_req_flag);

BSP_API u32 dc_mtd_erase(const char *name, i64 offset, u64 len);
BSP_API u32 dc_mtd_write_buf_ext(const char *name, i64 offset, const u8 *buf, u64 len, u32 flag);
BSP_API u32 dc_mtd_write_buf(const char *name, i64 offset, const u8 *buf, u64 len);
BSP_API u32 dc_mtd_update_buf(const char *name, i64 offset, const u8 *buf, u64 len);
BSP_API u32 dc_mtd_read_buf(const char *name, i64 offset, u8 *buf, u64 len);

BSP_EXTERN_C_END

#endif
