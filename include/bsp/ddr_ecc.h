/* DDR ECC error counters and error data: one installable driver table for
 * the process, the chip drivers over memory-controller registers in UIO
 * windows, and the reference-voltage training values of the DDR units. */
#ifndef BSP_DDR_ECC_H
#define BSP_DDR_ECC_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* The driver table: counts and data take (controller, channel, out). */
typedef struct dc_ddr_ecc_ops {
    u32 (*init)(void);
    u32 (*exit)(void);
    u32 (*get_merr_count)(u32 ctrl, u32 ch, u32 *count);
    u32 (*get_serr_count)(u32 ctrl, u32 ch, u32 *count);
    u32 (*get_merr_data)(u32 ctrl, u32 ch, u32 *data);
    u32 (*get_serr_data)(u32 ctrl, u32 ch, u32 *data);
} dc_ddr_ecc_ops;

/* Device-layer codes (module 0x03A). */
#define DC_DDR_ECC_ERR_PARAM 0x3A00001u  /* invalid argument */
#define DC_DDR_ECC_ERR_EXIST 0x3A00002u  /* a driver is already installed */
#define DC_DDR_ECC_ERR_NO_OP 0x3A00003u  /* the operation is not provided */

/* Codes of the chip drivers. */
#define DC_DDR_ECC_CHIP1_ERR_PARAM 0x3100001u
#define DC_DDR_ECC_CHIP1_ERR_NOT_MAPPED 0x3100003u
#define DC_DDR_ECC_CHIP1_ERR_MAP 0x3100066u
#define DC_DDR_ECC_CHIP2_ERR_MAP 0x3300066u
#define DC_DDR_ECC_CHIP3_ERR_PARAM 0x3C00001u
#define DC_DDR_ECC_CHIP3_ERR_NOT_MAPPED 0x3C00003u
#define DC_DDR_ECC_CHIP3_ERR_MAP 0x3C00066u
#define DC_DDR_ECC_ERR_MAP 0x3A00066u

/* Words written by the error-data operations of the chips that have them. */
#define DC_DDR_ECC_DATA_WORDS 10u

/* Reference-voltage training values: units 1..10. */
#define DC_DDR_VERF_UNITS 10u
#define DC_DDR_VERF_DEV "cpu_mem_maps"
#define DC_DDR_VERF_MAP "DDRC_PUB_BASE"

BSP_API u32 dc_new_ddr_ecc(const dc_ddr_ecc_ops *ops);
BSP_API u32 dc_delete_ddr_ecc(void);
BSP_API u32 dc_ddr_ecc_get_merr_count(u32 ctrl, u32 ch, u32 *count);
BSP_API u32 dc_ddr_ecc_get_serr_count(u32 ctrl, u32 ch, u32 *count);
BSP_API u32 dc_ddr_ecc_get_merr_data(u32 ctrl, u32 ch, u32 *data);
BSP_API u32 dc_ddr_ecc_get_serr_data(u32 ctrl, u32 ch, u32 *data);
BSP_API u32 dc_get_ddr_verf_value(u32 unit, u32 out[2]);

BSP_API u32 dc_ddr_ecc_zr3505_install(void);
BSP_API u32 dc_ddr_ecc_zr3303_install(void);
BSP_API u32 dc_ddr_ecc_zr3606_install(void);
BSP_API u32 dc_ddr_ecc_zr3404_install(void);
BSP_API u32 dc_ddr_ecc_zr3707_install(void);
BSP_API u32 dc_ddr_ecc_zr3101_install(void);

BSP_EXTERN_C_END

#endif
