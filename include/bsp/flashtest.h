/* Flash test engine: destructive pattern tests on a NOR or serial flash of
 * the flash device API that keep its content. Each group of blocks is read
 * twice and checksummed, optionally handed to the caller's backup routine,
 * tested with the selected algorithms, written back and verified by CRC; a
 * CRC of the whole chip is taken before and after the run. Also here: the
 * address-bus test, the wear statistics read-out and the abort stubs.
 * Progress goes to standard output. */
#ifndef BSP_FLASHTEST_H
#define BSP_FLASHTEST_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_FLASH_TEST_ERR_PARAM 0x2710001u    /* invalid parameter */
#define DC_FLASH_TEST_ERR_NO_MEM 0x2710005u   /* out of memory, handle missing at creation */
#define DC_FLASH_TEST_ERR_SEG_FULL 0x271005Du /* segment table full */
#define DC_FLASH_TEST_ERR_DIFF 0x2710060u     /* data differs (CRC or re-read mismatch) */
#define DC_FLASH_TEST_ERR_CRC 0x2710068u      /* block CRC differs between reads, no repair */
#define DC_FLASH_TEST_ERR_ADDR 0x27100ABu     /* address lines alias */

/* Algorithm mask bits. */
#define DC_FLASH_TEST_ALG_55 0x01u
#define DC_FLASH_TEST_ALG_AA 0x02u
#define DC_FLASH_TEST_ALG_CKBOARD 0x04u
#define DC_FLASH_TEST_ALG_RANDOM 0x08u
#define DC_FLASH_TEST_ALG_CBD 0x10u
#define DC_FLASH_TEST_ALG_SPECIAL_READ 0x20u

#define DC_FLASH_TEST_MAX_ERR 16u

/* Stages at which a run stopped (dc_flash_test_result.stage). */
#define DC_FLASH_TEST_STAGE_SIZE 17u
#define DC_FLASH_TEST_STAGE_CHIP_CRC 18u
#define DC_FLASH_TEST_STAGE_GROUP_BUF 19u
#define DC_FLASH_TEST_STAGE_CRC_TABLE 20u
#define DC_FLASH_TEST_STAGE_MONITOR 21u
#define DC_FLASH_TEST_STAGE_TYPE 22u
#define DC_FLASH_TEST_STAGE_SECTOR 23u
#define DC_FLASH_TEST_STAGE_FINAL 32u   /* address-bus test or final CRC failed */
#define DC_FLASH_TEST_STAGE_CHANGED 33u /* chip CRC changed */

typedef struct dc_flash_test_handle dc_flash_test_handle;

typedef struct dc_flash_test_seg {
  u32 start;  /* byte address */
  u32 length; /* bytes */
} dc_flash_test_seg;

typedef struct dc_flash_test_alg {
  u32 mask;  /* DC_FLASH_TEST_ALG_*; 0: the default rows ("0x55", "0xaa") */
  u32 param; /* stress-read duration in minutes */
} dc_flash_test_alg;

typedef struct dc_flash_test_result {
  u32 seconds;
  u16 total_blocks;
  u16 tested_blocks;
  u16 err_block[DC_FLASH_TEST_MAX_ERR];
  u16 err_step[DC_FLASH_TEST_MAX_ERR];
  u16 err_num;
  u16 skipped_blocks;
  u32 stage;
  u32 addr_bitmap;
  u32 reserved;
} dc_flash_test_result;
BSP_STATIC_ASSERT(sizeof(dc_flash_test_result) == 88, dc_flash_test_result_size);

typedef struct dc_flash_test_addr_result {
  u32 bitmap;
  u32 reserved;
} dc_flash_test_addr_result;

typedef u32 (*dc_flash_test_backup_fn)(u32 flash, u32 addr, u32 len);
typedef u32 (*dc_flash_test_restore_fn)(u32 flash, u32 addr, u32 len);
typedef u32 (*dc_flash_test_prev_fn)(void);

BSP_API u32 dc_flash_test_create(u32 flash, dc_flash_test_handle **handle);
BSP_API u32 dc_flash_test_config_crc_err_policy(dc_flash_test_handle *handle, u32 policy);
BSP_API u32 dc_flash_test_config_prev_process(dc_flash_test_handle *handle, dc_flash_test_prev_fn fn);
BSP_API u32 dc_flash_test_config_backup_func(dc_flash_test_handle *handle, dc_flash_test_backup_fn backup,
                                             dc_flash_test_restore_fn restore);
BSP_API u32 dc_flash_test_config_msg_buffer(dc_flash_test_handle *handle, char *buf, u32 size);
BSP_API u32 dc_flash_test_config_skip_block(dc_flash_test_handle *handle, u32 first, u32 count);
BSP_API u32 dc_flash_test_config_segment(dc_flash_test_handle *handle, const dc_flash_test_seg *segs, u32 seg_num);
BSP_API u32 dc_flash_test_config_algorithm(dc_flash_test_handle *handle, dc_flash_test_alg alg);
BSP_API u32 dc_flash_test_config_block_num_per_group(dc_flash_test_handle *handle, u32 n);
BSP_API u32 dc_flash_test_delete(dc_flash_test_handle *handle);
BSP_API u32 dc_flash_test(dc_flash_test_handle *handle, dc_flash_test_result *result);
BSP_API u32 dc_flash_test_addr_bus(dc_flash_test_handle *handle, dc_flash_test_addr_result *out);

/* Wear statistics of the flash controller ("/dev/cfi_info0"): info holds a
 * 32-byte header whose first u32 is the block count n, then n records of
 * eight u32 (erase min, max, count, total; write min, max, count, total).
 * The buffer must hold the header and one record per block of the chip. */
#define DC_FLASH_TEST_MONITOR_IOCTL 0xFF010006u
#define DC_FLASH_TEST_MONITOR_HDR 32u
#define DC_FLASH_TEST_MONITOR_REC 32u
BSP_API u32 dc_test_monitor_info_analyse(void *info);

BSP_API u32 dc_test_abort_init(void);
BSP_API u32 dc_test_abort_exit(void);
BSP_API u32 dc_test_is_abort(void);

BSP_EXTERN_C_END

#endif
