/* NAND bad-block test: a data-preserving surface test over the NAND device
 * API. Every good block is read, erased and written with 0x55 and 0xAA
 * fills, and its data written back; a failing block is marked bad and its
 * data moved to the next usable block. Results are summed per run, bad
 * blocks are judged per chip against a 2 % limit, and an event table keeps
 * up to 128 noteworthy events. */
#ifndef BSP_NAND_TEST_H
#define BSP_NAND_TEST_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_NAND_TEST_ERR_PARAM 0x2720001u   /* invalid parameter */
#define DC_NAND_TEST_ERR_NO_MEM 0x2720005u  /* out of memory */
#define DC_NAND_TEST_ERR_TOO_MANY 0x272005Du /* too many devices (or no free NAND slots for them) */
/* A block holding data failed and no later block could take its data: it
 * was not marked bad, its data was written back, and the test reports it. */
#define DC_NAND_TEST_ERR_DATA_KEPT 0x272005Eu

#define DC_NAND_TEST_EVENT_MAX 128
#define DC_NAND_TEST_MAX_DEVICES 32
#define DC_NAND_TEST_MAX_CHIPS 32 /* one bit each in chip_bitmap */

/* Event kinds. */
#define DC_NAND_TEST_EV_BAD 1
#define DC_NAND_TEST_EV_MOVED 2
#define DC_NAND_TEST_EV_READ 3

typedef struct dc_nand_test_result {
  u32 seconds;
  u32 total_blocks;
  u32 tested_blocks;
  u32 bad_blocks;
  u32 new_bad_blocks;
  u32 ecc_fail_blocks;
  u32 chip_bitmap; /* chips whose bad blocks exceed 2 % */
} dc_nand_test_result;
BSP_STATIC_ASSERT(sizeof(dc_nand_test_result) == 28, dc_nand_test_result_size);

typedef struct dc_nand_test_event {
  u32 kind;
  u16 nand;
  u16 code;
  u16 block;
  u16 block2; /* target of a move, else 0 */
} dc_nand_test_event;
BSP_STATIC_ASSERT(sizeof(dc_nand_test_event) == 12, dc_nand_test_event_size);

BSP_API u32 dc_nand_test(u32 count, const u32 *nand_indexes, dc_nand_test_result *result);
BSP_API u32 dc_nand_test_by_mtd_name(u32 count, const char **mtd_names, dc_nand_test_result *result);
BSP_API u32 dc_nand_test_config_chip_info(u32 n, u64 chip_size);
BSP_API u32 dc_nand_test_config_fs_type(u32 type);
/* Copies the event table (at most 1536 bytes) into buf; returns the number
 * of entries (1 for a NULL buf). */
BSP_API u32 dc_nand_test_get_dfx_info(void *buf);
BSP_API u32 dc_nand_test_show_dfx(void);
BSP_API u32 dc_nand_test_show_bad_block(const char *mtd_name);
/* Marks in out[i] (1 bad, 0 good) every block of the partitions, numbered
 * on across them in the order given; size is the number of entries. */
BSP_API u32 dc_nand_get_badblock_mtd(const char **names, u32 count, u32 *out, u32 size);

BSP_EXTERN_C_END

#endif
