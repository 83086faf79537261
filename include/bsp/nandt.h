/* Power-safe NAND test engine: tests every erase block (PEB) of one raw NAND
 * MTD partition in place, keeping the user data across power loss at any
 * point. Progress is kept in two step PEBs, data being moved is parked in a
 * ring of backup PEBs, and every PEB the engine owns carries a 44-byte
 * management record in the free bytes of its OOB.
 *
 * Results of the nandt_ family: 0 success, a negative Linux error number on
 * failure (-22 invalid argument or geometry, -5 legacy OOB request failed,
 * -14 ECC statistics unavailable, -74 uncorrectable ECC error, -12 out of
 * memory), -1 generic failure; reads return a positive count of corrected
 * bit flips. The engine is single-threaded: one descriptor, one thread. */
#ifndef BSP_NANDT_H
#define BSP_NANDT_H

#include <stddef.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define MAX_NAND_TEST_OOB_USR_SIZE 256
#define NANDT_OOB_MAGIC 0x6E616E64u
#define NANDT_BEB_MAX 2048
#define NANDT_BITFLIP_MAX 4096
#define NANDT_STEP_IMAGE_SIZE 328    /* descriptor header image at the start of a step PEB */
#define NANDT_STEP_DATA_SIZE 57704   /* image + result + debug word */

/* Record types (peb_type). */
#define NANDT_PEB_FREE 1
#define NANDT_PEB_DATA 2
#define NANDT_PEB_BACKUP 3
#define NANDT_PEB_STEP 4
#define NANDT_PEB_UNKNOWN 6

/* Low byte of a backup record's peb_status. */
#define NANDT_BACKUP_EMPTY 0x5A
#define NANDT_BACKUP_HOLD 0x5B

/* Test status. */
#define NANDT_INIT 0
#define NANDT_BUILD_STEP_DONE 1
#define NANDT_BUILD_BACKUP_DONE 2
#define NANDT_INIT_FREE_OOB_DONE 3
#define NANDT_INIT_DATA_OOB_DONE 4
#define NANDT_TEST_FREE_DONE 5
#define NANDT_TEST_DATA_DONE 6
#define NANDT_CLEAR_FREE_DONE 7
#define NANDT_CLEAR_DATA_DONE 8
#define NANDT_CLEAR_BACKUP_DONE 9
#define NANDT_CLEAR_STEP_DONE 10
#define NANDT_TEST_DONE 11

/* config.flags */
#define NANDT_FLAG_TEST 0x1u
#define NANDT_FLAG_RECOVER 0x2u
#define NANDT_FLAG_RECOVER_CLEAR 0x4u
#define NANDT_FLAG_MARCH_DIAGONAL 0x10000u
#define NANDT_FLAG_MARCH_PARALLEL 0x20000u
#define NANDT_FLAG_MARCH_DIAG_PARA 0x40000u

/* Bad reasons (beb_reason). */
#define NANDT_BAD_SCAN 1
#define NANDT_BAD_READ 2
#define NANDT_BAD_WRITE 3
#define NANDT_BAD_ERASE 4
#define NANDT_BAD_CROSS 5
#define NANDT_BAD_MARCH 6

typedef int (*nandt_log_fn)(const char *fmt, ...);

/* A list head and the link of an entry: circular, with a sentinel head. */
typedef struct nandt_list_head {
  struct nandt_list_head *next;
  struct nandt_list_head *prev;
} nandt_list_head;

/* Management record, 44 bytes, little-endian words. All 0xFF: no record. */
typedef struct nandt_oob_info {
  u32 bitflips;     /* 0: not covered by any CRC */
  u32 manage_crc32; /* 4: CRC of bytes 8..43 */
  u32 magic;        /* 8 */
  i32 peb_type;     /* 12 */
  i32 cur_pnum;     /* 16 */
  i32 next_pnum;    /* 20 */
  i32 backup_pnum;  /* 24 */
  u32 data_crc32;   /* 28 */
  u32 peb_status;   /* 32 */
  i32 ec;           /* 36 */
  u32 sqnum;        /* 40 */
} nandt_oob_info;
BSP_STATIC_ASSERT(sizeof(nandt_oob_info) == 44, nandt_oob_info_size);
BSP_STATIC_ASSERT(offsetof(nandt_oob_info, manage_crc32) == 4, nandt_oob_crc_off);
BSP_STATIC_ASSERT(offsetof(nandt_oob_info, magic) == 8, nandt_oob_magic_off);
BSP_STATIC_ASSERT(offsetof(nandt_oob_info, sqnum) == 40, nandt_oob_sqnum_off);

/* List entry of one PEB (64 bytes on a 64-bit board). */
typedef struct nandt_peb {
  nandt_list_head link;
  nandt_oob_info rec;
  u32 pnum;
} nandt_peb;

/* Test configuration, eleven 32-bit words.
 *
 * empty_define: which blocks the engine treats as empty (free to test and
 * to use for its own records), decided from the whole block, data and
 * record, never from a few pages:
 *   - a block whose record bytes in the OOB are not all 0xFF is never
 *     empty (it is the engine's, or carries foreign OOB bytes);
 *   - 0: empty only when every data byte is 0xFF;
 *   - 1: also empty when the block holds nothing but a UBI erase-counter
 *     header: its first word is "UBI#" (0x23494255) and every byte after
 *     the first page is 0xFF. Such a block is erased by the test (UBI
 *     writes a new header to a block without one). A block with a volume
 *     header or any other data after the first page, or with other data in
 *     the first page, is user data and is kept;
 *   - any other value is refused (-22) before anything is written.
 * Every block that is not empty is user data and keeps every byte: it is
 * tested only after a copy is parked in the backup ring, and it is never
 * erased, marked bad or reused until a copy is recorded where a resumed run
 * finds it (with bad_handle 1 the data of a block that fails its own test
 * is not rescued, by request). */
typedef struct nandt_config {
  u32 flags;
  u32 bad_handle;
  u32 check_block;
  u32 empty_define;
  i32 backup_pnums;
  u32 oob_avail_start_page;
  u32 oob_avail_step_offset;
  u32 oob_avail_step_size;
  u32 oob_avail_steps;
  u32 max_beb_per1024;
  u32 reserved;
} nandt_config;
BSP_STATIC_ASSERT(sizeof(nandt_config) == 44, nandt_config_size);

/* Bad-block and bit-flip tables, 57372 bytes. */
typedef struct nandt_result {
  i32 beb_count;
  u32 peb_count;
  u32 beb_id[NANDT_BEB_MAX];
  u32 cross_beb_id[NANDT_BEB_MAX];
  u32 beb_reason[NANDT_BEB_MAX];
  i32 bitfilp_peb_count;
  u32 reserved;
  u32 bitfilp_id[NANDT_BITFLIP_MAX];
  u32 bitfilp_id_sum[NANDT_BITFLIP_MAX];
  u32 reserved2[3];
} nandt_result;
BSP_STATIC_ASSERT(sizeof(nandt_result) == 57372, nandt_result_size);
BSP_STATIC_ASSERT(offsetof(nandt_result, bitfilp_peb_count) == 24584, nandt_result_bitflip_off);

/* Debug flags (shown only, no behaviour). */
typedef struct nandt_debug {
  signed int emulate_bitflips : 1;
  signed int emulate_read_failures : 1;
  signed int emulate_write_failures : 1;
  signed int emulate_erase_failures : 1;
  signed int stub_mark_bad : 1;
  signed int reserved : 3;
} nandt_debug;

/* The device descriptor every nandt_ operation receives. */
typedef struct nandt_dev {
  nandt_list_head free_list, data_list, backup_list, step_list, bad_list, unknown_list;
  i32 free_peb_count, data_peb_count, backup_peb_count, step_peb_count, bad_peb_count, unknown_peb_count;
  i64 fd;
  i32 type;
  i32 mtd_num;
  char name[64];
  char type_str[16];
  i32 peb_count;
  i32 page_num;
  i32 peb_size;
  i32 oob_size;
  i32 min_io_size;
  u64 mtd_size;
  i32 bad_peb_limit;
  u32 reserved;
  i32 test_status;
  i32 max_sqnum;
  nandt_config config;
  u8 *peb_buf;
  u8 *pattern_buf;
  u8 *oob_buf;
  nandt_result result;
  nandt_debug debug;
} nandt_dev;

/* Logging and console. */
BSP_API int nandt_log_func_register(nandt_log_fn prt, nandt_log_fn err, nandt_log_fn dbg);
BSP_API nandt_log_fn get_nandt_log_prt(void);
BSP_API nandt_log_fn get_nandt_log_err(void);
BSP_API nandt_log_fn get_nandt_log_dbg(void);
BSP_API int nandt_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
BSP_API u32 nandt_crc32(u32 crc, const void *buf, int len);

/* Device access. */
BSP_API int nandt_mtd_get_dev_num(const char *name, int *num);
BSP_API int nandt_mtd_get_dev_info(const char *name, nandt_dev *dev);
BSP_API void nandt_mtd_release_dev_info(nandt_dev *dev);
BSP_API int nandt_mtd_valid_erase_block(nandt_dev *dev, int pnum);
BSP_API int nandt_mtd_erase_multi(nandt_dev *dev, int pnum, int count);
BSP_API int nandt_mtd_erase(nandt_dev *dev, int pnum);
BSP_API int nandt_mtd_block_is_bad(nandt_dev *dev, int pnum);
BSP_API int nandt_mtd_block_mark_bad(nandt_dev *dev, int pnum);
BSP_API int nandt_mtd_read_oob(nandt_dev *dev, u64 addr, u64 len, void *buf);
BSP_API int nandt_mtd_write_oob(nandt_dev *dev, u64 addr, u64 len, void *buf);
BSP_API int nandt_mtd_read(nandt_dev *dev, int pnum, int offset, void *buf, int len, void *oob, int ooblen);
BSP_API int nandt_mtd_write_page(nandt_dev *dev, int pnum, int offset, const void *buf, int len, const void *oob,
                                 int ooblen, u8 mode);
BSP_API int nandt_mtd_write(nandt_dev *dev, int pnum, int offset, const void *buf, int len, const void *oob,
                            int ooblen, u8 mode);

/* Buffers and the record. */
BSP_API int nandt_check_pattern(const void *buf, u8 byte, int len);
BSP_API int nandt_block_is_empty(nandt_dev *dev, const nandt_oob_info *rec, const void *peb_data);
BSP_API int nandt_check_oob_manage_crc(const nandt_oob_info *rec);
BSP_API int nandt_check_data_crc(u32 expected, const void *data, int len);
BSP_API int nandt_inc_ec(nandt_oob_info *rec);
BSP_API void nandt_add_bitflips(nandt_oob_info *rec, int n);
BSP_API void nandt_fill_oob_info(nandt_dev *dev, nandt_peb *peb, int peb_type, int next_pnum, int backup_pnum,
                                 u32 peb_status);
BSP_API void nandt_show_oob_info(const nandt_oob_info *rec);
BSP_API int nandt_mtd_get_oob_info(nandt_dev *dev, nandt_oob_info *rec, int pnum);
BSP_API int nandt_mtd_set_oob_info(nandt_dev *dev, const nandt_oob_info *rec, int pnum, const void *data);
BSP_API int nandt_mtd_get_block_data_oob_info(nandt_dev *dev, nandt_oob_info *rec, int pnum, void *data);
BSP_API int nandt_mtd_set_block_data_oob_info(nandt_dev *dev, const nandt_oob_info *rec, int pnum, const void *data);
BSP_API void nandt_show_dev_info(nandt_dev *dev);
BSP_API int nandt_mtd_dump_to_file(nandt_dev *dev, const char *path, int with_oob);

/* PEB lists, scan and results. */
BSP_API const char *nandt_list_name(nandt_dev *dev, nandt_list_head *list);
BSP_API int nandt_add_to_list(nandt_dev *dev, int pnum, const nandt_oob_info *rec, int at_head, nandt_list_head *list);
BSP_API void nandt_inc_list_peb_count(nandt_dev *dev, nandt_list_head *list);
BSP_API void nandt_dec_list_peb_count(nandt_dev *dev, nandt_list_head *list);
BSP_API nandt_peb *nandt_search_peb_list(nandt_dev *dev, nandt_list_head *list, int pnum);
BSP_API void nandt_move_list_ordered(nandt_peb *entry, nandt_list_head *list, int descending);
BSP_API void nandt_destroy_peb_list(nandt_dev *dev, nandt_list_head *list);
BSP_API void nandt_dev_destroy(nandt_dev *dev);
BSP_API int nandt_check_total_peb_count(nandt_dev *dev);
BSP_API int nandt_get_peb_type(nandt_dev *dev, nandt_oob_info *rec, int pnum, int *type, int *bitflips);
BSP_API int nandt_dev_scan_peb(nandt_dev *dev, int pnum);
BSP_API int nandt_dev_scan_all(nandt_dev *dev, int start);
BSP_API int nandt_update_bad_result(nandt_dev *dev, int pnum, int cross, int reason);
BSP_API int nandt_update_bitfilps_result(nandt_dev *dev, int pnum, int count);
BSP_API void nandt_show_result_info(const nandt_result *result);
BSP_API void nandt_show_list_peb(nandt_dev *dev, nandt_list_head *list);
BSP_API void nandt_show_list_oob_info(nandt_dev *dev, nandt_list_head *list);
BSP_API void nandt_show_list_ec_info(nandt_dev *dev, nandt_list_head *list);

/* Process and recovery. */
BSP_API int nandt_mtd_dev_process(const char *mtd_name, const nandt_config *config, nandt_result *result);
BSP_API int nandt_mtd_dev_config(nandt_dev *dev, const nandt_config *config);
BSP_API int nandt_mtd_check_config(nandt_dev *dev);
BSP_API int nandt_record_bad_result(nandt_dev *dev, int pnum, int cross, int reason, int update);
BSP_API int nandt_build_step_list(nandt_dev *dev);
BSP_API int nandt_build_backup_list(nandt_dev *dev);
BSP_API int nandt_set_test_status(nandt_dev *dev, int status);
BSP_API int nandt_update_step(nandt_dev *dev, int status);
BSP_API int nandt_record_bitflips_result(nandt_dev *dev, int persist);

/* List pass and march test. */
BSP_API void nandt_gen_pattern_diagonal(nandt_dev *dev);
BSP_API void nandt_gen_pattern_parallel(nandt_dev *dev);
BSP_API void nandt_gen_pattern_diagonal_parallel(nandt_dev *dev);
BSP_API int nandt_slc_march_test_peb(nandt_dev *dev, nandt_peb *entry);
BSP_API void nandt_dump_diff_page(nandt_dev *dev);
BSP_API int nandt_test_peb_list(nandt_dev *dev, nandt_list_head *list, int status);
BSP_API int nandt_restore_peb(nandt_dev *dev, nandt_peb *backup, nandt_peb *peb, int restore_flag, int status);
BSP_API int nandt_rescue_data_peb(nandt_dev *dev, nandt_peb *backup, int restore_flag, int status);
BSP_API int nandt_check_list_peb(nandt_dev *dev, nandt_list_head *list, int tested);
BSP_API int nandt_check_all_peb(nandt_dev *dev, int tested);

BSP_EXTERN_C_END

#endif
