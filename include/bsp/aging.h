/* Aging framework: long burn-in tests (memory/DDR, L3 cache, NOR flash,
 * NAND) that run across reboots. The wanted tests, given as a list of TLV
 * records, become 64-byte item records in a 64 KiB segment area of NOR
 * flash (with a backup copy); a flag in on-chip SRAM lets the early boot
 * stages run the memory tests; at the next start aging_process_entry runs
 * the handler of every pending item and keeps the results in flash.
 *
 * TLV record (little-endian): u16 value length L, u16 type, L value bytes;
 * a list in flash ends at type 0xFFFF.
 *
 * Results: 0 success, 1 bad argument, 4 not found, 5 out of memory,
 * 15 not configured, 16 no space; other values are flash layer codes. */
#ifndef BSP_AGING_H
#define BSP_AGING_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define AGING_OK 0u
#define AGING_ERR_PARAM 1u
#define AGING_ERR_NOT_FOUND 4u
#define AGING_ERR_NO_MEM 5u
#define AGING_ERR_NOT_CONFIG 15u
#define AGING_ERR_NO_SPACE 16u

#define AGING_SEG_SIZE 0x10000u      /* bytes of a segment area */
#define AGING_SEG_MAGIC 0x3CC3F00Fu  /* segment header; also the SRAM memory flag */
#define AGING_SEG_REC_SIZE 64u
#define AGING_SEG_REC_MAX 1023u      /* records 1..1023 */
#define AGING_RST_SIZE 82836u        /* result/detail area */
#define AGING_RST_MAGIC 0x3C3D3E3Fu
#define AGING_TU_MAGIC 0x3F3E3D3Cu
#define AGING_DETAIL_LEN 880u        /* detail information, bytes 8..887 */
#define AGING_TU_LEN 81944u          /* test-unit block, bytes 888..82831 */
/* The result list: a 64 KiB area this far past the result/detail area's
 * offset (main and backup), a 16-byte header, then the TLV list. */
#define AGING_RESULT_LIST_OFFSET 0x20000u
#define AGING_RESULT_LIST_SIZE 0x10000u
#define AGING_RESULT_LIST_MAGIC 0x3C3D3E40u

/* Item numbers. */
#define AGING_ITEM_DDR 1u
#define AGING_ITEM_L3 2u
#define AGING_ITEM_NOR 3u
#define AGING_ITEM_NAND 4u
#define AGING_ITEM_MEM_FREQ 8u

/* Result codes of the handlers. */
#define AGING_RESULT_NOR0 780u
#define AGING_RESULT_NOR1 781u
#define AGING_RESULT_NAND 1038u

/* Power-down flag words (in the seg flash at itf offset + these). */
#define AGING_ITF_RUNNING 4096u
#define AGING_ITF_POWER_DOWN 4100u
#define AGING_FLAG_SET 0x5A5A5A5Au

typedef struct aging_cfg {
  u32 seg_flash;
  u32 seg_offset;
  u64 sram_base;      /* process address of the mapped SRAM window of the memory flags */
  u64 end_callback;   /* void (*)(void), called at the end of aging_process_entry */
  u64 led_callback;   /* void (*)(u32 on) */
  u32 itf_offset;
  u32 rst_flash;
  u64 rst_offset;
  u32 rst_size;       /* 0: no result/detail area */
  u32 seg_bak_flash;
  u64 seg_bak_offset; /* 0: no backup segment area */
  u32 recover_seg;
  u32 rst_bak_flash;
  u64 rst_bak_offset; /* 0: no backup result/detail area */
  u32 rst_check;
} aging_cfg;

#define AGING_PRIVATE_DATA_SIZE 124u

/* Item record. Item-specific bytes: NOR flash (item 3): u16 error count at
 * 10, u16 stage at 12, 16 u16 failing blocks from 14, u32 flash mask at 48;
 * NAND (item 4): u32 bad-block bitmap at 12; DDR (item 1): u32 physical
 * address of the extension block at 44; memory frequency entries (item 8):
 * three 16-byte entries from 12 {u32 marker, u32 value, u64 address}. */
typedef struct aging_seg_rec {
  u16 Id;
  u16 TestStatus; /* 0xFFFF: not yet run */
  u16 TestTimes;
  u16 success_cnt;
  u16 failure_cnt;
  u16 mask;       /* sub-test mask */
  u8 data[52];
} aging_seg_rec;
BSP_STATIC_ASSERT(sizeof(aging_seg_rec) == 64, aging_seg_rec_size);

/* A growing TLV buffer. */
typedef struct aging_tlv_handle {
  u8 *buf;
  u32 total;
} aging_tlv_handle;

typedef u32 (*aging_seg_handler_fn)(aging_seg_rec *rec);
typedef u32 (*aging_flash_hook_fn)(void *flash_test_handle);
typedef u32 (*aging_result_cb)(u32 id, u32 code, const void *value);

/* ---- Configuration and areas ------------------------------------------- */
BSP_API u32 aging_config(const aging_cfg *cfg);
BSP_API u32 get_aging_private_data(void *out);
BSP_API u32 aging_seg_area_read(u32 offset, void *buf, u32 len);
BSP_API u32 aging_seg_area_write(u32 offset, const void *buf, u32 len);
BSP_API u32 aging_seg_area_erase(u32 offset, u32 len);
BSP_API u32 aging_seg_read(u32 index, aging_seg_rec *rec);
BSP_API u32 aging_seg_write(u32 index, const aging_seg_rec *rec);
BSP_API u32 aging_seg_write_header(void);
BSP_API u32 aging_seg_find(aging_seg_rec *rec, u32 id, u32 *index);
BSP_API u32 aging_seg_config(const aging_tlv_handle *tlv_handle);
BSP_API u32 aging_flash_flag_is_valid(void);
BSP_API u32 aging_config_mem_seg_area_size(u32 size);
BSP_API u32 set_itf_flash_offset(u64 offset);
BSP_API u32 aging_is_power_down(void);
BSP_API u32 aging_power_down_flag_clear(void);
BSP_API u32 aging_set_mem_flag(void);
BSP_API u32 aging_clear_mem_flag(void);
BSP_API u32 aging_set_mem_frequency(const aging_seg_rec *rec, u32 on);
BSP_API u32 aging_get_sram_base(u64 *addr);
BSP_API u32 aging_set_led_blink_time(u32 ms);
BSP_API u32 aging_reg_seg_handler(u32 id, aging_seg_handler_fn fn);

/* ---- Process ------------------------------------------------------------ */
BSP_API u32 aging_process_entry(void);
BSP_API u32 aging_test_is_finished(void);
BSP_API u32 aging_item_is_finished(u32 id);
BSP_API u32 aging_mem_result_handler(aging_seg_rec *rec);
BSP_API u32 aging_l3_result_handler(aging_seg_rec *rec);
BSP_API u32 aging_flash_handler(u32 flash, aging_seg_rec *rec, aging_flash_hook_fn hook);
BSP_API u32 aging_nand_handler(u32 nand, const char *mtd_name, aging_seg_rec *rec);
/* Copies len bytes of DDR error records at physical address phys (through
 * the UIO window that covers them) into buf. */
BSP_API u32 aging_ddr_err_get(u64 phys, void *buf, u32 len);

/* ---- Results ------------------------------------------------------------ */
BSP_API u32 aging_result_init(void);
BSP_API u32 aging_result_add(u32 code, u32 len, const void *value);
BSP_API u32 aging_result_add_to_flash(u32 code, u32 len, const void *value);
/* Removes the in-memory result whose value is entry (as handed to a
 * callback or returned by aging_result_add). */
BSP_API u32 aging_result_delete(const void *entry);
BSP_API u32 aging_seg_test_result_get(u32 *ok, u32 id, aging_result_cb callback);
/* As aging_seg_test_result_get for the sub-tests in child_mask of item id. */
BSP_API u32 aging_seg_child_test_result_get(u32 *ok, u32 id, u32 child_mask, aging_result_cb callback);
BSP_API u32 aging_get_detail_rst(void *buf);  /* AGING_DETAIL_LEN bytes */
BSP_API u32 aging_save_detail_rst(const void *buf);
BSP_API u32 aging_erase_detail_rst(void);
BSP_API u32 aging_check_detail_rst(void);
BSP_API u32 aging_erase_detail_info_area(void);
BSP_API u32 aging_init_tu_result_module(void);
BSP_API u32 aging_get_tu_result(void *buf, u32 len); /* at most AGING_TU_LEN bytes */
BSP_API u32 aging_erase_tu_result(void);

/* ---- MTD lookups ("/proc/mtd") ---------------------------------------- */
/* 0, -1 open failure, -2 empty file, -3 not found (as u32). */
BSP_API i32 aging_get_mtdnum_from_str(const char *name, u32 *num);
BSP_API i32 aging_get_mtdcount_from_str(const char *name, u32 *count);
/* Number of MTD devices whose sysfs type is type ("nor", "nand", ...). */
BSP_API i32 aging_get_mtdcount_from_type(const char *type, u32 *count);

/* ---- TLV records -------------------------------------------------------- */
BSP_API u32 tlv_totol_len_get(u32 L);
BSP_API u8 *tlv_append_v_to_tlv(u8 *tlv, i32 *remain, u16 type, const void *value, u16 L);
/* *rec receives the record (its header first). */
BSP_API u32 tlv_get_v_from_tlv(const u8 *buf, i32 total, u16 type, u8 **rec);
BSP_API u32 tlv_get_v_len_from_tlv(const u8 *buf, i32 total, u16 type, u16 *L);
/* Overwrites the value of the record of that type with L bytes from src. */
BSP_API u32 tlv_put_v_to_tlv(u8 *buf, i32 total, u16 type, const void *src);
BSP_API u8 *tlv_get_next_v_from_tlv(u8 *rec, i32 *remain, u8 **out);
BSP_API u8 *tlv_get_netx_tlv(u8 *rec, i32 *remain);
BSP_API aging_tlv_handle *aging_tlv_handle_new(void);
BSP_API u32 aging_tlv_append(aging_tlv_handle *handle, u16 type, const void *value, u16 L);
BSP_API u32 aging_tlv_handle_delete(aging_tlv_handle **handle);

BSP_EXTERN_C_END

#endif
