/* Firmware log capture and the BIOS update policy: the BIOS and user logs of
 * the board-support log driver copied into files or buffers, the kernel's
 * fault report, the CPU fault driver's information request, the version and
 * bind-file number read from a BIOS image, and whether that image may be
 * installed under the rule string the boot loader puts on the kernel
 * command line ("UPDATEVINFO="). */
#ifndef BSP_FWLOG_H
#define BSP_FWLOG_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Requests of the board-support log driver "/dev/armbsp_log". */
#define DC_FWLOG_USER_LOG_CFG 0x4401u /* {u64 phys; u64 len} of the user log */
#define DC_FWLOG_BIOS_LOG_CFG 0x4402u /* {u64 phys; u64 len} of the BIOS log */
#define DC_FWLOG_CLEAN_BIOS_LOG 0x4403u

/* Request of the CPU fault driver "/dev/ng_cpu_dfx0" and its record. */
#define DC_FWLOG_DFX_INFO_CMD 0x4FE8u
#define DC_FWLOG_DFX_TYPE_FMEA 300
typedef struct dc_dfx_info_req {
  u64 buf; /* address of the caller's buffer */
  u32 len;
  i32 type;
  u32 a, b, c, d;
} dc_dfx_info_req;
BSP_STATIC_ASSERT(sizeof(dc_dfx_info_req) == 32, dfx_info_req_is_32_bytes);

/* Kernel fault report and the longest report read. */
#define DC_FWLOG_FMEA_FILE "/proc/kbox/regions/KDFX_Module"
#define DC_FWLOG_FMEA_MAX 65536u

/* BIOS update policies. */
#define DC_BIOS_POLICY_ALLOW 1u
#define DC_BIOS_POLICY_REFUSE 2u
#define DC_BIOS_POLICY_CONFIRM 3u

/* Results of the BIOS image and policy functions. */
#define DC_FWLOG_ERR 0xFFFFFFFFu            /* bad argument or failure */
#define DC_FWLOG_ERR_LEN 0xFFFFFFFEu        /* the image is too short, or a mapping failed */
#define DC_FWLOG_ERR_WRITE 0xFFFFFFFDu      /* the copy of the BIOS log was not written whole */
#define DC_FWLOG_ERR_VER_COPY 0xFFFFFFFBu   /* the version text cannot be copied */
#define DC_FWLOG_ERR_VER_DEFAULT 0xFFFFFFFCu
#define DC_FWLOG_ERR_RULE 0xFFFFFFF5u       /* the rule string cannot be judged */
#define DC_FWLOG_ERR_RULE_LEN 0xFFFFFFF6u   /* the rule string is longer than 255 characters */
#define DC_FWLOG_ERR_CMDLINE_EMPTY 0xFFFFFFF7u
#define DC_FWLOG_ERR_CMDLINE_OPEN 0xFFFFFFF8u
#define DC_FWLOG_CUT 0xFFFFFFFAu            /* the BIOS log did not fit: the copy is cut, the log kept */

/* Length of the version text buffer. */
#define DC_BIOS_VER_LEN 32

BSP_API u32 save_bios_log(const char *file);
BSP_API u32 save_user_log(const char *file);
BSP_API u32 save_bios_log_to_buff(i32 keep, u8 *buf, u32 max, u32 *len);
BSP_API u32 save_pub_log_to_buff(i32 keep, u8 *buf, u32 max, u32 *len);
BSP_API u32 nb_get_netbios_loginfo(i32 keep, u8 *buf, u32 max, u32 *len);
BSP_API u32 nb_get_dfx_infomation(u8 *outbuf, u32 len, i32 type, u32 a, u32 b, u32 c, u32 d);
BSP_API u32 get_fmea_log(u8 *buf, u32 len);
BSP_API u32 nb_get_bios_update_policy(const u32 *bios_file, u32 file_len, u32 *policy);
BSP_API u32 get_version_by_bios_file(const u32 *bios_file, u32 file_len, char *ver, i32 ver_len);
BSP_API u32 nb_get_bios_file_info(const u32 *bios_file, u32 file_len, char *out);

BSP_EXTERN_C_END

#endif
