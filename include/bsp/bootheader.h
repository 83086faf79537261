/* Boot image header, CPU security state and board provisioning.
 *
 * The jump header placed in front of a firmware image for secure boot, and
 * the bookkeeping inside the image (bind head and bind table) that follows
 * the image when the header moves it; queries of the CPU's secure-boot
 * state, versions and fault reports; and writing the one-time-programmable
 * efuse (root-certificate digest, chip version, boot flag).
 */
#ifndef BSP_BOOTHEADER_H
#define BSP_BOOTHEADER_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* ---- Jump header ------------------------------------------------------- */

#define DC_HDR_MAGIC 0x484A4253u     /* "SBJH" at offset 112 */
#define DC_HDR_MAGIC_OFF 112u
#define DC_HDR_LEN_OFF 128u
#define DC_HDR_BIND_POS_OFF 68u      /* bind head position, in the header and in the image */
#define DC_HDR_MIN_LEN 132u          /* header length: at least this (room for the magic and the length word), a multiple of 4 */
#define DC_HDR_FIELDS_LEN 256u       /* header fields; bytes from here to the length stay 0xFF */
#define DC_HDR_L0_MIN_LEN 1264u
#define DC_HDR_BIND_TABLE_OFF 64u    /* bind table: 64 bytes behind the bind head */
#define DC_HDR_BIND_ENTRIES 64u
#define DC_HDR_BIND_ENTRY_LEN 64u
#define DC_HDR_BIND_ENTRY_OFF 40u    /* the image offset in a bind-table entry */

/* Results. */
#define DC_HDR_OK 0u
#define DC_HDR_ERR 1u                /* invalid argument or adjustment failure */
#define DC_HDR_ERR_NOT_FOUND 4u      /* no header */
#define DC_HDR_ERR_NO_MEMORY 5u
#define DC_HDR_ERR_NODE 7u           /* node cannot be opened */
#define DC_HDR_ERR_BIND_TABLE 93u    /* bind table not usable */

/* Places a jump header of hdr_len bytes in front of image_len bytes of
 * image and writes the result (hdr_len + image_len bytes) to out. */
BSP_API u32 dc_add_hdr_head(const u32 *image, u32 image_len, u8 *out, u32 out_size, u32 hdr_len);
/* Removes the jump header. *out_len holds the capacity of out on entry and
 * receives the image length. */
BSP_API u32 dc_del_hdr_head(const u32 *in, u32 in_len, u8 *out, u32 *out_len);
BSP_API u32 dc_get_hdr_head_len(const u32 *buf, u32 len, u32 *hdr_len);
/* 1 when the image carries the L0 mark at offset 1260 (or is too short to
 * tell), else 0. */
BSP_API u32 dc_is_uefi_with_l0(const u32 *buf, u32 len);

/* ---- CPU state and queries --------------------------------------------- */

#define DC_CPU_ERR_PARAM 0x3F00001u
#define DC_CPU_ERR_OPEN 0x3F00007u
#define DC_CPU_RESOURCE_MAX 32u
#define DC_GE_PORT_MAX 20u

BSP_API u32 dc_cpu_is_sec_boot(void);
BSP_API u32 dc_cpu_get_cbb_sram_offset(void);
BSP_API u32 dc_cpu_get_version(void);
BSP_API u32 dc_cpu_get_version_ext(u32 *a, u32 *b);

/* CPU-type resource registry. */
extern BSP_API void *g_dc_cpu_resource;
extern BSP_API i32 g_dc_cpu;
BSP_API u32 dc_cpu_reg_resource(i32 type, void *resource);
BSP_API u32 dc_cpu_config(i32 type);

/* CPU fault reports ("/dev/cpu_dfx_info0", "/dev/fmea_zr3505_info0"). */
typedef struct dc_dfx_get_rec {
  u32 a;
  u32 b;
  u64 buf;
  i32 len;
  u32 pad;
} dc_dfx_get_rec;
BSP_STATIC_ASSERT(sizeof(dc_dfx_get_rec) == 24, dc_dfx_get_rec_size);

typedef struct dc_dfx_cmd_rec {
  u64 cmd;
  u32 cmd_len;
  u32 pad0;
  u64 buf;
  i32 len;
  u32 pad1;
} dc_dfx_cmd_rec;
BSP_STATIC_ASSERT(sizeof(dc_dfx_cmd_rec) == 32, dc_dfx_cmd_rec_size);

typedef struct dc_dfx_fmea_rec {
  u32 a;
  u32 b;
  u64 x;
  u32 y;
  u32 pad;
} dc_dfx_fmea_rec;
BSP_STATIC_ASSERT(sizeof(dc_dfx_fmea_rec) == 24, dc_dfx_fmea_rec_size);

typedef struct dc_dfx_ext_fmea_rec {
  u32 a;
  u32 b;
  u64 x;
  u32 y;
  u32 pad0;
  u64 p;
  u32 q;
  u32 pad1;
} dc_dfx_ext_fmea_rec;
BSP_STATIC_ASSERT(sizeof(dc_dfx_ext_fmea_rec) == 40, dc_dfx_ext_fmea_rec_size);

#define DC_DFX_CPU_GET_CMD 0x80184300u
#define DC_DFX_CPU_CMD_GET_CMD 0x80204400u
#define DC_DFX_FMEA_PARAM_CMD 0x80184500u
#define DC_DFX_FMEA_CMD 0x80184600u
#define DC_DFX_EXT_FMEA_CMD 0x80284700u
#define DC_GE_LINK_STATUS_CMD 0x4435u

BSP_API u32 dc_dfx_cpu_get(u32 a, u32 b, u8 *buf, i32 len);
BSP_API u32 dc_dfx_cpu_cmd_get(const u8 *cmd, u32 cmd_len, u8 *buf, i32 len);
BSP_API u32 dc_dfx_cpu_fmea(u32 a, u32 b, u64 *x, u32 *y);
BSP_API u32 dc_nb_cpu_dfx_fmea(u32 a, u32 b, u64 *x, u32 *y);
BSP_API u32 dc_nb_ext_cpu_dfx_fmea(u32 a, u32 b, u64 *x, u32 *y, u64 p, u32 q);
BSP_API u32 dc_nb_get_cpu_fmea_param(void *param);
BSP_API u32 dc_zr3505_cpu_fmea(u32 a, u32 b, u64 *x, u32 *y);
BSP_API u32 dc_get_ge_link_status(u32 port, u32 *status);

/* ---- Efuse provisioning ------------------------------------------------ */

#define DC_EFUSE_IMAGE_LEN 300u
#define DC_EFUSE_READ_LEN 304u
#define DC_EFUSE_WRITE_CMD 0xFFF00000u
#define DC_EFUSE_READ_CMD 0xFFF00001u
#define DC_EFUSE_NS_FORBID_OFF 3u
#define DC_EFUSE_CHIP_VERSION_OFF 26u
#define DC_EFUSE_SAFE_MARK_OFF 43u
#define DC_EFUSE_CA_HASH_OFF 268u
#define DC_EFUSE_BT_FLAG_OFF 298u
#define DC_CA_HASH_LEN 32u

#define DC_EFUSE_ERR_PARAM 0xFFFFFFFFu
#define DC_EFUSE_ERR_ALIGN 0xFFFFFFFEu
#define DC_EFUSE_ERR_RANGE 0xFFFFFFFDu
#define DC_EFUSE_ERR_COPY 0xFFFFFFFCu
#define DC_EFUSE_ERR_NOT_SEC_BOOT 0xFFFFFFFBu
#define DC_EFUSE_ERR_NO_DIGEST 0xFFFFFFFAu /* the build carries no root-certificate digest */

/* The boards' root-certificate digests (build settings). */
extern BSP_API const u8 g_ca_hash[32];
extern BSP_API const u8 g_ca_xtn_hash[32];

BSP_API u32 dc_read_private_key_from_efuse(u8 *buf, u32 len);
BSP_API u32 dc_write_private_key_to_efuse(u32 offset, const u8 *data, u32 len);
BSP_API u32 dc_show_private_key_form_efuse(void);
BSP_API u32 dc_burn_safe_board(void);
BSP_API u32 dc_xtn_burn_safe_board(void);
BSP_API u32 dc_burn_chip_version(void);
BSP_API u32 dc_burn_bt_flag(void);
BSP_API u32 dc_acquire_bt_flag(void);

BSP_EXTERN_C_END

#endif
