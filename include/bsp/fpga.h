/* FPGAs: three slots, each holding a copy of an operation table that the
 * caller installs, the load sequence over it, and a ready-made table for
 * boards that load their FPGA over SPI (bus 0, chip select 1) with the
 * PROGRAM and DONE pins on GPIO lines. */
#ifndef BSP_FPGA_H
#define BSP_FPGA_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_FPGA_SLOTS 3u

/* Codes (module 0x06A). */
#define DC_FPGA_ERR_PARAM 0x6A00001u     /* invalid argument */
#define DC_FPGA_ERR_EXIST 0x6A00002u     /* slot already configured */
#define DC_FPGA_ERR_NO_DEV 0x6A00003u    /* slot not configured */
#define DC_FPGA_ERR_NOMEM 0x6A00005u     /* out of memory */
#define DC_FPGA_ERR_LOAD 0x6A00006u      /* the load operation failed */
#define DC_FPGA_ERR_NOT_DONE 0x6A00068u  /* the FPGA does not report done */

/* Result of the ready-made clear when the DONE pin stays high. */
#define DC_FPGA_CLEAR_TIMEOUT 2u

/* GPIO lines and SPI device of the ready-made SPI loader. */
#define DC_FPGA_SPI_INDEX 0u
#define DC_FPGA_SPI_CS 1u
#define DC_FPGA_SPI_LSB_FIRST 0x08u   /* SPI mode bit: least-significant bit first */
#define DC_FPGA_SPI_CHUNK 0x100000u   /* bytes per SPI transfer */
#define DC_FPGA_SPI_TRAILER 1000u     /* 0xFF bytes clocked out after the image */
#define DC_FPGA_GPIO_DONE 118u
#define DC_FPGA_GPIO_PROG_A 45u       /* driven 0 while clearing */
#define DC_FPGA_GPIO_PROG_B 46u       /* driven 1 while clearing */

typedef struct dc_fpga_ops dc_fpga_ops;
/* The operations of one FPGA; prepare and finish may be NULL. */
struct dc_fpga_ops {
    u32 (*prepare)(u32 index);
    u32 (*load)(u32 index, const u8 *image, u32 len, u32 msb_first, const dc_fpga_ops *ops);
    void (*finish)(u32 index, u32 prepare_result);
    u32 (*clear)(u32 index);
    u32 (*is_load)(u32 index);      /* non-zero when the FPGA reports configuration done */
    u32 (*reg_check)(u32 index);
    u32 (*is_need_clear)(u32 index);
};
#if UINTPTR_MAX > 0xFFFFFFFFu
BSP_STATIC_ASSERT(sizeof(dc_fpga_ops) == 56, dc_fpga_ops_size);
#endif

BSP_API u32 dc_fpga_config(u32 index, const dc_fpga_ops *ops);
BSP_API u32 dc_fpga_load(u32 index, const u8 *image, u32 len, u32 msb_first);
BSP_API u32 dc_fpga_self_test(u32 index);
BSP_API u32 dc_fpga_clear(u32 index);
BSP_API u32 dc_fpga_reg_check(u32 index);
/* 0 for an invalid index or an empty slot. */
BSP_API u32 dc_fpga_is_load(u32 index);
BSP_API u32 dc_fpga_is_need_clear(u32 index);
BSP_API u32 dc_fpga_show(void);
/* Fills ops with the SPI loader; board is not read. */
BSP_API u32 dc_fpga_get_zr3303_defaut_loading_config(u32 board, dc_fpga_ops *ops);

BSP_EXTERN_C_END

#endif
