/* Voltage and temperature sensors: the volsensor and tempsensor classes of
 * the device registry (8 slots each) and their chip drivers, which reach
 * their buses through functions given by the caller. */
#ifndef BSP_SENSOR_H
#define BSP_SENSOR_H

#include <bsp/device.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_SENSOR_NUM 8u

/* ---- Codes ------------------------------------------------------------- */
#define DC_VOLSENSOR_ERR_PARAM 0x1A00001u
#define DC_VOLSENSOR_ERR_EXIST 0x1A00002u
#define DC_VOLSENSOR_ERR_NO_DEV 0x1A00003u
#define DC_VOLSENSOR_ERR_NO_OP 0x1A00004u
#define DC_TEMPSENSOR_ERR_PARAM 0x1800001u
#define DC_TEMPSENSOR_ERR_EXIST 0x1800002u
#define DC_TEMPSENSOR_ERR_NO_DEV 0x1800003u
#define DC_TEMPSENSOR_ERR_NO_OP 0x1800004u
/* ADS7830 (module 0x1A1): bad argument or bus failure; out of memory. */
#define DC_ADS7830_ERR_PARAM 0x1A10001u
#define DC_ADS7830_ERR_NOMEM 0x1A10005u
/* ADS7953 (module 0x1A2). */
#define DC_ADS7953_ERR_PARAM 0x1A20001u
#define DC_ADS7953_ERR_NOMEM 0x1A20005u
#define DC_ADS7953_ERR_CHANNEL 0x1A20006u /* the answer is of another channel */
#define DC_ADS7953_ERR_SEM_CREATE 0x1A20028u
#define DC_ADS7953_ERR_SEM_DOWN 0x1A20029u
#define DC_ADS7953_ERR_SEM_UP 0x1A2002Au
#define DC_ADS7953_ERR_SEM_DELETE 0x1A2002Bu
#define DC_ADS7953_SHARE_ID 0x1A20001u
/* The range marker that enables the doubled input range per channel. */
#define DC_ADS7953_RANGE_MARKER 0x87654321u
/* ADT75 (module 0x181). */
#define DC_ADT75_ERR_PARAM 0x1810001u
#define DC_ADT75_ERR_NOMEM 0x1810005u
#define DC_ADT75_ERR_BUS 0x1810006u

/* ---- Driver objects ---------------------------------------------------- */
typedef struct dc_volsensor_interf dc_volsensor_interf;
struct dc_volsensor_interf {
    u32 (*init)(dc_volsensor_interf *obj, void *param, dc_volsensor_interf *self);
    u32 (*destroy)(dc_volsensor_interf *obj);
    u32 (*self_test)(dc_volsensor_interf *obj);
    u32 (*show)(dc_volsensor_interf *obj);
    u32 (*get_addata)(dc_volsensor_interf *obj, u32 channel, u32 *value);
    u32 (*enable_interrefad)(dc_volsensor_interf *obj, u32 enable);
};

typedef struct dc_tempsensor_interf dc_tempsensor_interf;
struct dc_tempsensor_interf {
    u32 (*init)(dc_tempsensor_interf *obj, void *param, dc_tempsensor_interf *self);
    u32 (*destroy)(dc_tempsensor_interf *obj);
    u32 (*self_test)(dc_tempsensor_interf *obj);
    u32 (*show)(dc_tempsensor_interf *obj);
    u32 (*read_temp)(dc_tempsensor_interf *obj, u32 *value);
};

BSP_API extern dc_volsensor_interf *g_volsensor_interf[DC_SENSOR_NUM];
BSP_API extern dc_tempsensor_interf *g_tempsensor_interf[DC_SENSOR_NUM];

/* ---- Chip parameters (copied by init) ---------------------------------- */
/* I2C write-then-read on bus `bus` to the chip at `addr`. */
typedef u32 (*dc_sensor_i2c_wr_fn)(u32 bus, u32 addr, u32 wlen, const u8 *wbuf, u32 rlen, u8 *rbuf);

/* ADS7830 and ADT75. */
typedef struct dc_sensor_i2c_param {
    u32 dev_addr;
    u32 bus;
    dc_sensor_i2c_wr_fn write_read;
} dc_sensor_i2c_param;
BSP_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(dc_sensor_i2c_param) == 16, dc_sensor_i2c_param_size);

/* ADS7953. The configure function gets the record from `mode` on (mode,
 * width, two bytes, speed: the form of dc_spi_config). */
typedef struct dc_ads7953_param {
    u32 cs;
    u32 bus;
    u8 mode;      /* SPI mode; bit 0 (clock phase) must be clear */
    u8 bit_width; /* must be 16 */
    u8 rsv[2];
    u32 speed;
    u32 (*configure)(u32 bus, u32 cs, const void *mode_record);
    u32 (*transfer)(u32 bus, u32 cs, u32 len, const u8 *tx, u8 *rx);
    u32 range_marker; /* DC_ADS7953_RANGE_MARKER: range_mask is used */
    u32 range_mask;   /* bit n: channel n with the doubled input range */
} dc_ads7953_param;
BSP_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(dc_ads7953_param) == 40, dc_ads7953_param_size);

/* ---- Voltage sensors --------------------------------------------------- */
BSP_API u32 dc_new_volsensor(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_volsensor(u32 index);
BSP_API u32 dc_volsensor_self_test(u32 index);
BSP_API u32 dc_volsensor_show(u32 index);
BSP_API u32 dc_volsensor_get_addata(u32 index, u32 channel, u32 *value);
BSP_API u32 dc_volsensor_enable_interrefad(u32 index, u32 enable);
BSP_API u32 dc_volsensor_ads7830_install(void **obj);
BSP_API u32 dc_volsensor_ads7953_install(void **obj);

/* ---- Temperature sensors ----------------------------------------------- */
BSP_API u32 dc_new_tempsensor(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_tempsensor(u32 index);
BSP_API u32 dc_tempsensor_self_test(u32 index);
BSP_API u32 dc_tempsensor_show(u32 index);
/* value: the raw temperature register (bits 15..5: 1/8 degree steps, two's
 * complement). */
BSP_API u32 dc_tempsensor_read_temp(u32 index, u32 *value);
BSP_API u32 dc_tempsensor_adt75_install(void **obj);

BSP_EXTERN_C_END

#endif
