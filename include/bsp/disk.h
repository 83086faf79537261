/* Disk health and microcode download: a SATA disk behind the Linux SCSI
 * layer, reached with ATA commands sent as ATA PASS-THROUGH (16) over the
 * SCSI generic interface. Disk identity (IDENTIFY DEVICE), SMART wear
 * figures through a registry of drive models, the SMART threshold verdict,
 * SMART on and off, and drive firmware (microcode) download. */
#ifndef BSP_DISK_H
#define BSP_DISK_H

#include <stddef.h>

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Codes (runtime module 0x001). */
#define DC_ATA_ERR_PARAM 0x100001u      /* invalid argument */
#define DC_ATA_ERR_NOT_SUPPORT 0x100004u /* not supported, not recognised, threshold exceeded */
#define DC_ATA_ERR_NOMEM 0x100005u      /* out of memory */
#define DC_ATA_ERR_DEV 0x100007u        /* device or file not available */
#define DC_ATA_ERR_READ 0x100008u       /* file read failed */
/* Bare results of the pass-through routines. */
#define DC_ATA_PT_ERR_ARG 1u            /* data-out: NULL argument, or the node does not open */
#define DC_ATA_PT_ERR_PATH 93u          /* data-out: path too long or not resolvable */
#define DC_ATA_PT_ERR_FAILED 95u        /* the request failed or the drive refused the command */

/* Log code of this family's log lines. */
#define DC_ATA_LOG 0x2000001u

/* Longest device path accepted (characters). */
#define DC_ATA_PATH_MAX 4096u
/* Registry of drive models. */
#define DC_ATA_VENDER_MAX 32u
#define DC_ATA_VENDER_NAME_MAX 29u
#define DC_ATA_VENDER_NONE 255u
/* Further SMART parsers kept apart from the registry. */
#define DC_ATA_EXTRA_PARSER_MAX 16u
/* Largest microcode image: the block count must fit 16 bits. */
#define DC_ATA_MCODE_MAX_BLOCKS 0xFFFFu

/* Taskfile registers. On return, features holds the error register and
 * command the status register. */
typedef struct dc_ata_regs {
    u8 features;
    u8 count;
    u8 lba_low;
    u8 lba_mid;
    u8 lba_high;
    u8 device;
    u8 command;
} dc_ata_regs;
BSP_STATIC_ASSERT(sizeof(dc_ata_regs) == 7, dc_ata_regs_size);

/* ATA status and error register bits. */
#define DC_ATA_STATUS_ERR 0x01u
#define DC_ATA_STATUS_DF 0x20u
#define DC_ATA_STATUS_BSY 0x80u

/* Bits of the command-set word (IDENTIFY word 82). */
#define DC_ATA_CMD_SUPPORT_SMART 0x0001u
#define DC_ATA_CMD_SUPPORT_SECURITY 0x0002u
#define DC_ATA_CMD_SUPPORT_REMOVE 0x0004u
#define DC_ATA_CMD_SUPPORT_POWER_MANAGE 0x0008u

/* The disk's identity, from the 512-byte IDENTIFY DEVICE data. */
typedef struct dc_ata_identify {
    u16 cylinders;                  /* word 1 */
    u16 heads;                      /* word 3 */
    u16 sectors_per_track;          /* word 6 */
    char serial_no[21];             /* words 10-19 */
    char firmware_ver[9];           /* words 23-26 */
    char model_no[41];              /* words 27-46 */
    u8 sector_num_per_rwm;          /* word 47, low byte */
    u8 current_valid;               /* word 53 bit 0 */
    u8 cycle_time_valid;            /* word 53 bit 1 */
    u16 current_cylinders;          /* word 54 */
    u16 current_heads;              /* word 55 */
    u16 current_sectors_per_track;  /* word 56 */
    u16 reserved0;
    u32 current_total_sectors;      /* words 57-58 */
    u8 multiple_sector_valid;       /* word 59 bit 8 */
    u8 setting_sector_num_per_rwm;  /* word 59, low byte */
    u16 reserved1;
    u32 user_addrable_sectors;      /* words 60-61 */
    u8 multi_dma_support;           /* word 63, low byte */
    u8 multi_dma_active;            /* word 63, high byte */
    u16 advanced_pio_support;       /* word 64 */
    u16 multi_dma_cycle_time_min;   /* word 65 */
    u16 multi_dma_cycle_time_suggest; /* word 66 */
    u16 pio_cycle_time_min;         /* word 67 */
    u16 pio_cycle_time_min_with_fc; /* word 68 */
    u16 major_ver;                  /* word 80 */
    u16 minor_ver;                  /* word 81 */
    u16 command_support;            /* word 82: DC_ATA_CMD_SUPPORT_* */
    u16 security_status;            /* word 128 */
} dc_ata_identify;
BSP_STATIC_ASSERT(sizeof(dc_ata_identify) == 120, dc_ata_identify_size);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, serial_no) == 6, dc_ata_identify_serial);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, firmware_ver) == 27, dc_ata_identify_firmware);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, model_no) == 36, dc_ata_identify_model);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, sector_num_per_rwm) == 77, dc_ata_identify_rwm);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, current_cylinders) == 80, dc_ata_identify_cur_cyl);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, current_total_sectors) == 88, dc_ata_identify_cur_total);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, multiple_sector_valid) == 92, dc_ata_identify_mult);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, user_addrable_sectors) == 96, dc_ata_identify_user);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, multi_dma_support) == 100, dc_ata_identify_dma);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, advanced_pio_support) == 102, dc_ata_identify_pio);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, major_ver) == 112, dc_ata_identify_major);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, command_support) == 116, dc_ata_identify_cmdset);
BSP_STATIC_ASSERT(offsetof(dc_ata_identify, security_status) == 118, dc_ata_identify_security);

/* Block counts of one flash chip of the disk. */
typedef struct dc_ata_chip_info {
    u32 sys_inv;
    u32 erased;
    u32 blocks;
} dc_ata_chip_info;

#define DC_ATA_CHIPS_MAX 16u

/* SMART wear figures, filled by a drive model's parser. */
typedef struct dc_ata_smart_info {
    char controler[16];             /* vendor label */
    u32 chips_num;                  /* chips described (0-16) */
    dc_ata_chip_info chips[DC_ATA_CHIPS_MAX];
    u32 erase_max_chip_no;
    u32 erase_max_count;
    u32 erase_min_count;
    u64 erase_total_count;
    u32 total_add_and_invalid_blocks;
    u32 total_logical_blocks;
    u32 used_logic_blocks;
    u32 vender_value;               /* a figure of the vendor's own (see the parsers) */
    u8 raw[512];                    /* the SMART READ DATA page (some parsers: IDENTIFY first) */
} dc_ata_smart_info;
BSP_STATIC_ASSERT(sizeof(dc_ata_smart_info) == 760, dc_ata_smart_info_size);
BSP_STATIC_ASSERT(offsetof(dc_ata_smart_info, erase_max_chip_no) == 212, dc_ata_smart_info_max_chip);
BSP_STATIC_ASSERT(offsetof(dc_ata_smart_info, erase_total_count) == 224, dc_ata_smart_info_total);
BSP_STATIC_ASSERT(offsetof(dc_ata_smart_info, vender_value) == 244, dc_ata_smart_info_vender);
BSP_STATIC_ASSERT(offsetof(dc_ata_smart_info, raw) == 248, dc_ata_smart_info_raw);

/* Vendor functions of a drive model. */
typedef u32 (*dc_ata_smart_parse_fn)(const char *dev, dc_ata_smart_info *info);
typedef u32 (*dc_ata_smart_status_fn)(const char *dev);
typedef u32 (*dc_ata_mcode_download_fn)(const char *dev, const u8 *image, u32 len);

/* Pass-through routines: one ATA command, data from or to the device. A
 * failed request (ioctl, host or driver status, SCSI status or sense key,
 * short transfer) or a command the drive refused (status ERR, DF or BSY)
 * gives DC_ATA_PT_ERR_FAILED. The answer registers come back in regs when
 * the answer carries them: always for data-out, with an error for data-in;
 * otherwise every register reads 0xFF. */
BSP_API u32 dc_ata_scsi_pio_data_in(const char *dev, dc_ata_regs *regs, void *buf, i32 len, u32 timeout_ms);
BSP_API u32 dc_ata_pio_data_out(const char *dev, dc_ata_regs *regs, const void *buf, u32 len, u32 timeout_ms);

/* Identity and SMART. */
BSP_API u32 dc_ata_scsi_read_identify_info(const char *dev, dc_ata_identify *id, void *raw);
BSP_API u32 dc_ata_printf_identify_info(const dc_ata_identify *id);
BSP_API u32 dc_ata_is_smart_enabled(const char *dev, u8 *enabled);
BSP_API u32 dc_ata_enable_smart(const char *dev, u8 enable);
BSP_API u32 dc_ata_scsi_get_vender(const char *dev, u8 *index);
BSP_API u32 dc_ata_scsi_get_smart_info(const char *dev, dc_ata_smart_info *info);
BSP_API u32 dc_ata_printf_smart_info(const dc_ata_smart_info *info);
BSP_API u32 dc_ata_scsi_get_smart_status(const char *dev);

/* Microcode. */
BSP_API u32 dc_ata_mcode_download(const char *dev, const char *file);
BSP_API u32 dc_ata_mcode_download_buf(const char *dev, const u8 *image, u32 len);
BSP_API u32 dc_ata_mcode_download_full_slice(const char *dev, const u8 *image, u32 len);
BSP_API u32 dc_ata_mcode_download_offset(const char *dev, const u8 *image, u32 len);

/* Registry of drive models. */
BSP_API u32 dc_ata_register_smart_parse_func(const char *name, dc_ata_smart_parse_fn parser);
BSP_API u32 dc_ata_register_smart_status_func(const char *name, dc_ata_smart_status_fn fn);
BSP_API u32 dc_ata_register_mcode_download_func(const char *name, dc_ata_mcode_download_fn fn);
BSP_API u32 dc_ata_reg_smart_parse_func(dc_ata_smart_parse_fn fn);
BSP_API u32 dc_sata_rs_init(void);

/* Vendor functions of the built-in drive models. */
BSP_API u32 dc_vender_tdk_scsi_get_smart_info(const char *dev, dc_ata_smart_info *info);
BSP_API u32 dc_vender_tdk_scsi_rs2_get_smart_info(const char *dev, dc_ata_smart_info *info);
BSP_API u32 dc_vender_smart_scsi_get_smart_info(const char *dev, dc_ata_smart_info *info);
BSP_API u32 dc_vender_slicon_md65_get_smart_info(const char *dev, dc_ata_smart_info *info);
BSP_API u32 dc_vender_swissbit_scsi_get_smart_info(const char *dev, dc_ata_smart_info *info);
BSP_API u32 dc_vender_tdk_scsi_get_smart_status(const char *dev);

BSP_EXTERN_C_END

#endif
