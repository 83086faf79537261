/* EEPROM devices: the EEPROM class of the device registry (8 slots) and
 * the 24LC128 driver (16 KiB, 64-byte pages, two address bytes) over the
 * caller's I2C functions. */
#ifndef BSP_EEPROM_H
#define BSP_EEPROM_H

#include <bsp/device.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_EEPROM_NUM 8u

#define DC_EEPROM_ERR_PARAM 0x1900001u
#define DC_EEPROM_ERR_EXIST 0x1900002u
#define DC_EEPROM_ERR_NO_DEV 0x1900003u
#define DC_EEPROM_ERR_NO_OP 0x1900004u
/* 24LC128 (module 0x191). */
#define DC_24LC128_ERR_PARAM 0x1910001u
#define DC_24LC128_ERR_NOMEM 0x1910005u
#define DC_24LC128_ERR_BUS 0x1910006u    /* bus failure, or the chip stayed busy */
#define DC_24LC128_ERR_CREATE 0x1910028u /* semaphore or parameter copy */
#define DC_24LC128_ERR_SEM_DOWN 0x1910029u
#define DC_24LC128_SHARE_ID 0x1910001u
#define DC_24LC128_SIZE 16384u
#define DC_24LC128_PAGE 64u

typedef struct dc_eeprom_interf dc_eeprom_interf;
struct dc_eeprom_interf {
    u32 (*init)(dc_eeprom_interf *obj, void *param, dc_eeprom_interf *self);
    u32 (*destroy)(dc_eeprom_interf *obj);
    u32 (*self_test)(dc_eeprom_interf *obj);
    u32 (*show)(dc_eeprom_interf *obj);
    u32 (*read)(dc_eeprom_interf *obj, u32 offset, u32 len, u8 *buf);
    u32 (*write)(dc_eeprom_interf *obj, u32 offset, u32 len, const u8 *buf);
};

BSP_API extern dc_eeprom_interf *g_eeprom_interf[DC_EEPROM_NUM];

/* Parameter of the 24LC128: the chip's address on I2C bus `bus` and the
 * caller's transfers (read is used to poll for the end of a write cycle). */
typedef struct dc_24lc128_param {
    u32 dev_addr;
    u32 bus;
    u32 (*read)(u32 bus, u32 addr, u32 len, u8 *buf);
    u32 (*write)(u32 bus, u32 addr, u32 len, const u8 *buf);
    u32 (*write_read)(u32 bus, u32 addr, u32 wlen, const u8 *wbuf, u32 rlen, u8 *rbuf);
    void *reserved; /* not read */
} dc_24lc128_param;
BSP_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(dc_24lc128_param) == 40, dc_24lc128_param_size);

BSP_API u32 dc_new_eeprom(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_eeprom(u32 index);
BSP_API u32 dc_eeprom_self_test(u32 index);
BSP_API u32 dc_eeprom_show(u32 index);
BSP_API u32 dc_eeprom_read(u32 index, u32 offset, u32 len, u8 *buf);
BSP_API u32 dc_eeprom_write(u32 index, u32 offset, u32 len, const u8 *buf);
BSP_API u32 dc_eeprom_24lc128_install(void **obj);

BSP_EXTERN_C_END

#endif
