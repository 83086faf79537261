/* Secure-boot activation, the BIOS security log and the wrappers of the
 * secure-boot driver "/dev/sec_boot".
 *
 * Activation: a production test station describes where two copies of the
 * activation record live in its storage and how to read and write them
 * (command 0 of dc_sec_boot_ate_entry), then hands over three key blocks
 * (command 1). The keys go only into the secure-boot SRAM window, where the
 * boot firmware takes them at the next reset; the flash copies hold the
 * record with the keys cleared. Later commands read the record back, repair
 * disagreeing copies and report the firmware's answer.
 */
#ifndef BSP_SECBOOT_H
#define BSP_SECBOOT_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* ---- Activation -------------------------------------------------------- */

/* Commands of dc_sec_boot_ate_entry. */
#define SB_CMD_CFG_BLOCK_INFO 0     /* in: sb_active_block_info * */
#define SB_CMD_ENABLE_ACTIVE 1      /* in: three key blocks, SB_KEY_BLOCKS_LEN bytes */
#define SB_CMD_GET_INFO 2           /* in: sub-command 0..2 as value; out: SB_INFO_OUT_LEN text buffer */
#define SB_CMD_GET_ACTIVE_RESULT 3  /* the answer is the return value */
#define SB_CMD_GET_ACTIVE_STATE 4   /* out: u32 * */
#define SB_CMD_SET_ACTIVE_STATE 5   /* in: the new state as value */

/* Results of dc_sec_boot_ate_entry. Command 3 answers 0..4 (see below). */
#define SB_OK 0u
#define SB_ERR_PTR_NULL 0x80000000u         /* a required pointer is NULL, or no SRAM window */
#define SB_ERR_READ_FLASH 0x80000001u       /* a read function failed */
#define SB_ERR_WRITE_FLASH 0x80000002u      /* a write function failed */
#define SB_ERR_MAGIC 0x80000003u            /* a loaded record does not carry the magic */
#define SB_ERR_NOT_SAME 0x80000004u         /* the two loaded copies differ */
#define SB_ERR_CFG 0x80000012u              /* command 0 failed */
#define SB_ERR_NOT_CONFIGURED 0x80000013u   /* commands 1..5 before a complete configuration */
#define SB_ERR_MAP_SRAM 0x80000015u         /* the SRAM window mapped at 0 or all ones */
#define SB_ERR_SUB_CMD 0x80000016u          /* command 2 with a sub-command other than 0..2 */
#define SB_ERR_CHECKSUM 0x80000017u         /* checksum error with firmware above 1.7.0 */
#define SB_ERR_FAIL 0xFFFFFFFFu             /* command 1 failed to store; unknown command */

/* Answers of command 3 (activation result). */
#define SB_ACTIVE_OK 0u         /* activated (or the chip already runs in secure-boot mode) */
#define SB_ACTIVE_RESULT_1 1u   /* firmware result 0x800000 (after >> 2) */
#define SB_ACTIVE_RESULT_2 2u   /* firmware result 0x802D03..0x802D08 */
#define SB_ACTIVE_NONE 3u       /* the firmware left no result */
#define SB_ACTIVE_OTHER 4u      /* any other result */

/* Sizes. */
#define SB_RESULT_LEN 256u        /* the result text: at most this many bytes per write */
#define SB_INFO_OUT_LEN 1024u     /* command 2 writes at most this many bytes into out */
#define SB_KEY_BLOCK_LEN 256u
#define SB_KEY_BLOCKS_LEN 768u
#define SB_PROC_INFO_LEN 2080u
#define SB_ACTIVE_STATE_LEN 8u
#define SB_SRAM_WINDOW_LEN 0x3000u

#define SB_PROC_MAGIC 0x942B0250u
#define SB_ACTIVE_STATE_MAGIC 0x11223344u

/* The station's storage functions: read or write len bytes at offset.
 * 0 for success. */
typedef u32 (*sb_flash_read_fn)(u32 offset, u32 len, void *buf);
typedef u32 (*sb_flash_write_fn)(u32 offset, u32 len, const void *buf);

/* One flash copy: the record at the low 32 bits of offset, its active state
 * at offset + SB_PROC_INFO_LEN. */
typedef struct sb_area {
  u64 offset;
  sb_flash_read_fn read;
  sb_flash_write_fn write;
} sb_area;

/* Input of command 0. */
typedef struct sb_active_block_info {
  u64 reserved;
  sb_area area[2];
} sb_active_block_info;

/* The activation record (little-endian words; the same image in both copies). */
typedef struct sb_proc_info {
  u32 magic;
  u32 rsv0;
  u32 active_result;      /* written by the boot firmware */
  u32 checksum;           /* all 520 words sum to 0 */
  u32 rsv1;
  u32 repair_code;        /* 9..13, written by the load repair */
  u32 rsv2[2];
  char crtm_version[224]; /* NUL-terminated firmware version text */
  u8 feature_head[32];
  u8 key_block_0[256];
  u8 key_block_1[256];
  u8 key_block_2[256];
  u8 info_1[256];
  u8 info_2[256];
  u8 rsv3[256];
  u8 feature_tail[256];
} sb_proc_info;
BSP_STATIC_ASSERT(sizeof(sb_proc_info) == 2080, sb_proc_info_size);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, active_result) == 8, sb_proc_info_active_result);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, checksum) == 12, sb_proc_info_checksum);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, repair_code) == 20, sb_proc_info_repair_code);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, crtm_version) == 32, sb_proc_info_crtm_version);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, feature_head) == 256, sb_proc_info_feature_head);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, key_block_0) == 288, sb_proc_info_key0);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, key_block_1) == 544, sb_proc_info_key1);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, key_block_2) == 800, sb_proc_info_key2);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, info_1) == 1056, sb_proc_info_info1);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, info_2) == 1312, sb_proc_info_info2);
BSP_STATIC_ASSERT(offsetof(sb_proc_info, feature_tail) == 1824, sb_proc_info_feature_tail);

typedef struct sb_proc_active_state {
  u32 magic; /* SB_ACTIVE_STATE_MAGIC, else the copy counts as absent */
  u32 state;
} sb_proc_active_state;
BSP_STATIC_ASSERT(sizeof(sb_proc_active_state) == 8, sb_proc_active_state_size);

/* Trace switch: bit 0 failure traces, bit 8 success traces (standard output). */
extern BSP_API u32 g_sb_dbg_switch;

/* The activation entry. `in` and `out` carry a pointer or a value as the
 * command asks; `result` receives at most SB_RESULT_LEN bytes of text. */
BSP_API u32 dc_sec_boot_ate_entry(i32 cmd, void *in, char *result, void *out);
/* 1 when the chip runs in secure-boot mode, else 0. */
BSP_API u32 dc_cpu_is_real_sec_boot(void);

/* ---- BIOS security log ------------------------------------------------- */

#define NB_SECLOG_REC_SIZE 128u
#define NB_SECLOG_MAX_LINES 1022u
#define NB_SECLOG_AREA_LEN 0x1FF80u

/* Copies the firmware's security-log lines into buf, one 128-byte record
 * each. 0; (u32)-1 NULL argument; -2 location unavailable; -3 areas not
 * read; -4 no valid head. */
BSP_API u32 nb_get_bios_seclog(u8 *buf, u32 buf_len, u32 *count, u32 *rec_size);
/* Marks the log exported. 0; -1 location not read; -2 areas not read;
 * -3 no valid head; -4 write failed. */
BSP_API u32 nb_clear_bios_seclog(void);

/* ---- Secure-boot driver wrappers ("/dev/sec_boot") ---------------------- */

/* Request of nb_efuse_read / nb_efuse_write; the driver defines the first
 * three words, the fourth is the address of the data buffer. */
typedef struct nb_efuse_req {
  u64 word[3];
  u64 buf;
} nb_efuse_req;
BSP_STATIC_ASSERT(sizeof(nb_efuse_req) == 32, nb_efuse_req_size);

#define NB_CMS_ROOT_CERT_MAX 2048u
#define NB_SEC_LOG_LEN 256u
#define NB_SIG_CMD_MAX 6u
#define NB_SIG_CMD_BAD 0xFFFFFFEAu

/* The state the driver reports (0 off, 1 on), or 0xFFFFFFFF when the node
 * cannot be opened or the request fails: only 1 means enabled. */
BSP_API u32 nb_is_sec_boot_en(void);
BSP_API u32 nb_sec_boot_active(u64 arg);
BSP_API u32 nb_chk_esbc_file(u64 buf, u32 len);
BSP_API u32 nb_efuse_read(nb_efuse_req *req);
BSP_API u32 nb_efuse_write(nb_efuse_req *req);
/* Copies the root certificate (at most NB_CMS_ROOT_CERT_MAX bytes) into buf
 * and returns its length; -1 on failure. */
BSP_API i32 nb_get_cms_root_cert(u8 *buf);
BSP_API u32 nb_get_sec_log(u8 *buf, i32 buf_len, u32 type);
BSP_API u32 dc_get_sec_log(u8 *buf, i32 buf_len, u32 type);
BSP_API u32 nb_sig_cmd_proc(u32 cmd, const void *data);
BSP_API i32 nb_huk_is_support(void);
BSP_API u32 nb_huk_derived_key_init(void *ctx);
BSP_API u32 nb_huk_derived_key_destory(void *ctx);
BSP_API u32 nb_huk_derived_key_encrypt(void *ctx, void *data);
BSP_API u32 nb_huk_derived_key_decrypt(void *ctx, void *data);

/* ---- Root certificate through the system-control node ------------------- */

/* Codes of module 0x046. */
#define NB_ROOT_CERT_ERR_PARAM 0x4600001u
#define NB_ROOT_CERT_ERR_SHORT_BUF 0x4600002u /* the certificate is longer than the buffer */
#define NB_ROOT_CERT_ERR_OPEN 0x4600007u
#define NB_ROOT_CERT_ERR_CLOSE 0x460000Eu

/* Descriptor of "/dev/tovi_sysctl0" used by the two functions below (-1: closed). */
extern BSP_API i32 g_bt_fd;
BSP_API u32 nb_get_cms_root_cert_len(u32 *len);
BSP_API u32 nb_get_cms_root_cert_info(u8 *buf, u32 buf_len);

BSP_EXTERN_C_END

#endif
