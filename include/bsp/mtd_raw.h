/* Raw MTD partitions through the kernel's MTD character devices: reading,
 * writing, updating and erasing that skip bad blocks and mark blocks whose
 * erase or write fails, the blocks the board reserves at the end of a
 * partition, the MTD information and ECC queries, and the start-up routine
 * of the aging test.
 *
 * Results: 0 success; failures are small negative numbers returned as u32
 * (0xFFFFFFFF is -1, 0xFFFFFFFE is -2, ...), or a failing kernel request's
 * own result. Each transfer opens its partition once and closes it again;
 * callers must not run two transfers on the same partition at once. */
#ifndef BSP_MTD_RAW_H
#define BSP_MTD_RAW_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* The answer of MEMGETINFO (the kernel's mtd_info_user). */
typedef struct nb_mtd_info {
  u8 type;       /* 3 NOR flash, 4 NAND flash, 8 MLC NAND flash */
  u32 flags;
  u32 size;      /* partition size in bytes */
  u32 erasesize; /* erase block size */
  u32 writesize; /* page size (1 on NOR) */
  u32 oobsize;   /* OOB bytes per page */
  u64 padding;
} nb_mtd_info;
BSP_STATIC_ASSERT(sizeof(nb_mtd_info) == 32, nb_mtd_info_is_32_bytes);

/* The answer of ECCGETSTATS (the kernel's mtd_ecc_stats). */
typedef struct nb_mtd_ecc_stats {
  u32 corrected; /* corrected bit flips */
  u32 failed;    /* uncorrectable pages */
  u32 badblocks;
  u32 bbtblocks;
} nb_mtd_ecc_stats;
BSP_STATIC_ASSERT(sizeof(nb_mtd_ecc_stats) == 16, nb_mtd_ecc_stats_is_16_bytes);

/* Requests of the CPU driver on the reserved blocks, and their record. */
#define NB_MTD_RSVED_GET_CMD 0x47E8u /* value: reserved block count of the partition */
#define NB_MTD_RSVED_SET_CMD 0x47E9u /* value: reserved percentage (0..99) */
#define NB_RESET_SOFT_CNT_CMD 0x47EAu
typedef struct nb_mtd_rsved_req {
  u32 value;
  char name[64]; /* partition name, NUL-terminated */
} nb_mtd_rsved_req;
BSP_STATIC_ASSERT(sizeof(nb_mtd_rsved_req) == 68, nb_mtd_rsved_req_is_68_bytes);

/* Erases len bytes of good blocks from offset (0: to the end of the
 * partition). 0; -1 bad path; -2 open; -3 offset not block aligned; -4
 * range outside the partition (a negative length included); -5 bad blocks
 * push the end past the partition; or the failing request's result. */
BSP_API u32 nb_mtd_erase(const char *mtd, u64 offset, i64 len);
/* Writes len bytes into erased flash from offset, page by page, skipping
 * bad blocks; a block whose write fails is marked bad and its pages are
 * written again in the next good block. The last page is padded with
 * zeros. 0; -1 bad argument; -3 open; -4 offset not page aligned; -5 too
 * long (the reserved blocks at the end count); -6 out of memory; -7/-8 out
 * of partition; or a failing request's result. */
BSP_API u32 nb_mtd_write_buf(const char *mtd, i64 offset, const u8 *buf, u64 len);
/* As nb_mtd_write_buf, erasing every block before writing it and reading
 * every page back; the bytes of a block outside [offset, offset + len) keep
 * their content. */
BSP_API u32 nb_mtd_update_buf(const char *mtd, i64 offset, const u8 *buf, i64 len);
/* Writes the whole of file with nb_mtd_write_buf. */
BSP_API u32 nb_mtd_write(const char *mtd, const char *file, i64 offset);
/* Reads len bytes of good blocks from offset into buf. */
BSP_API u32 nb_mtd_read_buf(const char *mtd, i64 offset, void *buf, i64 len);
/* Reads len bytes of good blocks from offset into file (which must exist;
 * it is truncated). */
BSP_API u32 nb_mtd_read(const char *mtd, const char *file, i64 offset, i64 len);
/* mark non-zero: marks the block at offset bad; 0: erases it to unmark it
 * (which only succeeds where the driver's erase clears the mark). */
BSP_API u32 nb_mtd_mark(const char *mtd, i64 offset, i32 mark);
BSP_API u32 nb_get_mtd_info_user(nb_mtd_info *info, const char *mtd);
BSP_API u32 nb_get_mtd_ecc_stats(nb_mtd_ecc_stats *stats, const char *mtd);
BSP_API u32 nb_get_chip_ecc_stats(u32 ignored, nb_mtd_ecc_stats *stats, const char *mtd);
/* type 0 or 1: *count = 100000. */
BSP_API u32 nb_get_flash_erase_limit_count(u32 ignored, u32 type, u32 *count);
BSP_API u32 nb_get_mtd_rsved_count(const char *name, u32 *count);
BSP_API u32 nb_set_mtd_rsved_percent(const char *name, u32 percent);
BSP_API u32 nb_set_reset_soft_cnt(u32 value);
/* Start-up of the aging test: the aging configuration from the CPU driver
 * (or its defaults), flash device 0 over every NOR partition of
 * "/proc/mtd", then aging_config. */
BSP_API u32 nb_aging_test_init(void);

BSP_EXTERN_C_END

#endif
