/* Flash parameter store: a block of up to 64 small items kept in two copies
 * on flash (a main and a backup area), each with a 16-byte head holding a
 * checksum, a save counter and a magic word. Every process on the board
 * shares one working image of the record in System V shared memory, guarded
 * by one cross-process semaphore: take an item, change it in place, put it
 * back with or without saving. */
#ifndef BSP_PARAMS_H
#define BSP_PARAMS_H

#include <stddef.h>

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Codes (module 0x01E). */
#define DC_FLASH_PARA_ERR_PARAM 0x1E00001u  /* invalid parameter or copy; magic mismatch */
#define DC_FLASH_PARA_ERR_LOAD 0x1E00002u   /* ftok failed, item id above 63, load failed; checksum mismatch */
#define DC_FLASH_PARA_ERR_SHMGET 0x1E00003u
#define DC_FLASH_PARA_ERR_SHMAT 0x1E00004u
#define DC_FLASH_PARA_ERR_NOMEM 0x1E00005u
#define DC_FLASH_PARA_ERR_KEYFILE 0x1E00007u
#define DC_FLASH_PARA_ERR_SEM 0x1E00028u

/* Share id of the store's semaphore (one lock file for every store). */
#define DC_FLASH_PARA_SHARE_ID 0x1E10000u
/* Largest number of items, and the head's length. */
#define DC_FLASH_PARA_MAX_ITEMS 64u
#define DC_FLASH_PARA_HEAD_LEN 16u
/* Areas of dc_flash_para_erase and dc_flash_para_is_valid. */
#define DC_FLASH_PARA_AREA_MAIN 1u
#define DC_FLASH_PARA_AREA_BAK 2u

typedef u32 (*dc_flash_para_read_fn)(u32 index, u32 addr, u32 len, void *buf);
typedef u32 (*dc_flash_para_write_fn)(u32 index, u32 addr, u32 len, const void *buf);
typedef u32 (*dc_flash_para_erase_fn)(u32 index, u32 addr, u32 len);

/* Store description (copied into the store). */
typedef struct dc_flash_para_info {
  dc_flash_para_read_fn flash_read;   /* same form as dc_flash_read */
  dc_flash_para_write_fn flash_write; /* same form as dc_flash_write */
  dc_flash_para_erase_fn flash_erase; /* same form as dc_flash_erase */
  u32 main_flash_addr;                /* must not be 0 */
  u32 main_flash_index;
  u32 bak_flash_addr; /* must not be 0 */
  u32 bak_flash_index;
  u32 len; /* bytes of each area and of the working image */
} dc_flash_para_info;

/* Item descriptor. Item 0 is the head: offset 0, at least 16 bytes, the
 * magic word in the fourth u32 of its default value. */
typedef struct dc_flash_para_item {
  u32 id;     /* 0..63 */
  u32 offset; /* byte offset in the record, head included */
  u32 size;
  const void *def; /* default value, size bytes */
} dc_flash_para_item;

/* Head of the record on flash and in the image (little-endian words). */
typedef struct dc_flash_para_head {
  u32 chksum;   /* sum of the u32 words of bytes 16..len-1 */
  u32 sequence; /* incremented before every save */
  u32 reserved; /* from item 0's default */
  u32 magic;    /* the fourth u32 of item 0's default */
} dc_flash_para_head;
BSP_STATIC_ASSERT(sizeof(dc_flash_para_head) == 16, flash_para_head_is_16_bytes);
BSP_STATIC_ASSERT(offsetof(dc_flash_para_head, magic) == 12, flash_para_magic_at_12);

/* The store object (private to the process). */
typedef struct dc_flash_para dc_flash_para;

BSP_API dc_flash_para *dc_new_flash_para(const dc_flash_para_info *info);
BSP_API u32 dc_flash_para_init_item(dc_flash_para *p, const dc_flash_para_item *items, u32 item_num);
BSP_API void *dc_flash_para_get_item(dc_flash_para *p, u32 id);
BSP_API u32 dc_flash_para_put_item(dc_flash_para *p, u32 save);
BSP_API u32 dc_flash_para_erase(dc_flash_para *p, u32 area);
BSP_API u32 dc_flash_para_get_all(dc_flash_para *p, void *buf, u32 *len);
BSP_API u32 dc_flash_para_set_all(dc_flash_para *p, const void *buf);
BSP_API void dc_flash_para_restore_default(dc_flash_para *p);
BSP_API u32 dc_flash_para_is_valid(dc_flash_para *p, u32 area, u32 *valid);
BSP_API u32 dc_flash_para_self_test(dc_flash_para *p);
BSP_API u32 dc_flash_para_show(dc_flash_para *p);
BSP_API u32 dc_flash_para_show_ex(dc_flash_para *p, const u8 *skip, u32 skip_len);
BSP_API void dc_delete_flash_para(dc_flash_para *p);

BSP_EXTERN_C_END

#endif
