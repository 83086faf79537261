/* Bus devices: I2C, MDIO and SPI bus classes of the device registry and
 * their user drivers over the board's kernel bus drivers. */
#ifndef BSP_BUS_H
#define BSP_BUS_H

#include <bsp/device.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* ---- Kernel bus drivers: nodes, requests and records -------------------- */
#define DC_I2C_DEV_FMT "/dev/tovi_i2c%u"
#define DC_MDIO_DEV_PATH "/dev/tovi_mdio0"
#define DC_SPI_DEV_FMT "/dev/tovi_spi%u"

#define DC_I2C_CMD_SETUP 0xFF010000u       /* dc_i2c_usr_param */
#define DC_I2C_CMD_TRANSFER 0xFF010004u    /* dc_i2c_xfer_req */
#define DC_I2C_CMD_RELEASE 0xFF010006u     /* no argument */
#define DC_I2C_CMD_RESET_COUNT 0xFF010009u /* u32 out */

#define DC_MDIO_CMD_READ 0xFF010000u  /* dc_mdio_req; result: the value, negative on failure */
#define DC_MDIO_CMD_WRITE 0xFF010001u /* dc_mdio_req */
#define DC_MDIO_CMD_SETUP 0xFF010002u /* bus setting by value */

#define QXSPI_CMD_CONFIG 0xFF010000u     /* dc_spi_cfg_req */
#define QXSPI_CMD_TRANS 0xFF010001u      /* dc_spi_xfer_req */
#define QXSPI_CMD_RESET 0xFF010002u      /* no argument */
#define QXSPI_CMD_GET_CONFIG 0xFF010003u /* dc_spi_cfg_req, filled */
#define QXSPI_CMD_GPIO_CS 0xFF010004u    /* the caller's argument */

/* Parameter of the user I2C driver, passed to the kernel as is. */
typedef struct dc_i2c_usr_param {
    u32 bus;        /* bus number */
    u32 speed;      /* kHz */
    u32 high_ratio; /* percent of the clock period spent high */
} dc_i2c_usr_param;
BSP_STATIC_ASSERT(sizeof(dc_i2c_usr_param) == 12, dc_i2c_usr_param_size);

/* Transfer request: a write phase then a read phase (either may be empty). */
typedef struct dc_i2c_xfer_req {
    u32 wr_addr;
    u32 wr_len;
    u64 wr_buf; /* address of the bytes to write */
    u32 rd_addr;
    u32 rd_len;
    u64 rd_buf; /* address of the buffer to read into */
} dc_i2c_xfer_req;
BSP_STATIC_ASSERT(sizeof(dc_i2c_xfer_req) == 32, dc_i2c_xfer_req_size);
BSP_STATIC_ASSERT(offsetof(dc_i2c_xfer_req, wr_buf) == 8, dc_i2c_xfer_req_wr_buf);
BSP_STATIC_ASSERT(offsetof(dc_i2c_xfer_req, rd_addr) == 16, dc_i2c_xfer_req_rd_addr);
BSP_STATIC_ASSERT(offsetof(dc_i2c_xfer_req, rd_buf) == 24, dc_i2c_xfer_req_rd_buf);

/* Parameter of the user MDIO driver. */
typedef struct dc_mdio_usr_param {
    u32 bus_id;
    u32 setting; /* handed by value to the set-up request */
} dc_mdio_usr_param;
BSP_STATIC_ASSERT(sizeof(dc_mdio_usr_param) == 8, dc_mdio_usr_param_size);

typedef struct dc_mdio_req {
    u32 bus_id;
    u8 phy;
    u8 reg;
    u16 value;
} dc_mdio_req;
BSP_STATIC_ASSERT(sizeof(dc_mdio_req) == 8, dc_mdio_req_size);

/* The caller's SPI configuration of one chip select. */
typedef struct dc_spi_config {
    u8 mode;      /* SPI mode bits; bit 0 is the clock phase */
    u8 bit_width; /* bits per word */
    u32 speed;
} dc_spi_config;

typedef struct dc_spi_cfg_req {
    u32 zero;
    u32 bus;
    u32 speed;
    u8 cs;
    u8 mode;
    u8 bit_width;
    u8 pad;
} dc_spi_cfg_req;
BSP_STATIC_ASSERT(sizeof(dc_spi_cfg_req) == 16, dc_spi_cfg_req_size);
BSP_STATIC_ASSERT(offsetof(dc_spi_cfg_req, cs) == 12, dc_spi_cfg_req_cs);

typedef struct dc_spi_xfer_req {
    u64 cs;
    u64 tx; /* address of the bytes to send, 0 for none */
    u64 rx; /* address of the receive buffer, 0 for none */
    u32 len;
    u32 pad;
} dc_spi_xfer_req;
BSP_STATIC_ASSERT(sizeof(dc_spi_xfer_req) == 32, dc_spi_xfer_req_size);
BSP_STATIC_ASSERT(offsetof(dc_spi_xfer_req, len) == 24, dc_spi_xfer_req_len);

/* Chip select that the SPI driver accepts besides 0..3. */
#define DC_SPI_CS_SPECIAL 255u
#define DC_SPI_MAX_BUS 3u

/* ---- Codes ------------------------------------------------------------- */
/* Generic layers: 0xMM00001 invalid parameter, ...02 slot filled, ...03 no
 * device or incomplete driver, ...04 operation not provided, ...05 out of
 * memory (I2C). */
#define DC_I2C_ERR_PARAM 0x1600001u
#define DC_I2C_ERR_EXIST 0x1600002u
#define DC_I2C_ERR_NO_DEV 0x1600003u
#define DC_I2C_ERR_NO_OP 0x1600004u
#define DC_I2C_ERR_NOMEM 0x1600005u
#define DC_MDIO_ERR_PARAM 0x1D00001u
#define DC_MDIO_ERR_EXIST 0x1D00002u
#define DC_MDIO_ERR_NO_DEV 0x1D00003u
#define DC_MDIO_ERR_NO_OP 0x1D00004u
#define DC_SPI_ERR_PARAM 0x1700001u
#define DC_SPI_ERR_EXIST 0x1700002u
#define DC_SPI_ERR_NO_DEV 0x1700003u
#define DC_SPI_ERR_NO_OP 0x1700004u

/* User I2C driver (module 0x161). */
#define DC_I2C_USR_ERR_PARAM 0x1610001u
#define DC_I2C_USR_ERR_NOMEM 0x1610005u
#define DC_I2C_USR_ERR_OPEN 0x1610007u
#define DC_I2C_USR_ERR_IOCTL 0x161000Bu
#define DC_I2C_USR_ERR_SEM 0x161000Fu
#define DC_I2C_USR_SHARE_ID 0x1610001u
/* User MDIO driver (module 0x1D1; its parameter and open failures use the
 * generic layer's numbers). */
#define DC_MDIO_USR_ERR_PARAM 0x1D10001u
#define DC_MDIO_USR_ERR_NOMEM 0x1D10005u
#define DC_MDIO_USR_ERR_REQ 0x1D10008u
#define DC_MDIO_USR_ERR_OPEN 0x1D0000Du
/* User SPI driver (module 0x171). */
#define DC_SPI_USR_ERR_PARAM 0x1710001u
#define DC_SPI_USR_ERR_OPENED 0x1710002u
#define DC_SPI_USR_ERR_NOMEM 0x1710005u
#define DC_SPI_USR_ERR_OPEN 0x1710007u
#define DC_SPI_USR_ERR_LOCK 0x171000Du
#define DC_SPI_USR_ERR_CLOSE 0x171000Eu
#define DC_SPI_USR_ERR_NOT_OPEN 0x171000Fu
#define DC_SPI_USR_ERR_SEM_DOWN 0x1710029u
#define DC_SPI_USR_ERR_SEM_UP 0x171002Au
#define DC_SPI_USR_SHARE_ID 0x1710001u

/* ---- Driver objects ------------------------------------------------------ */
typedef struct dc_i2c_interf dc_i2c_interf;
struct dc_i2c_interf {
    u32 (*init)(dc_i2c_interf *obj, void *param);
    u32 (*destroy)(dc_i2c_interf *obj);
    u32 (*self_test)(dc_i2c_interf *obj);
    u32 (*show)(dc_i2c_interf *obj);
    u32 (*transfer)(dc_i2c_interf *obj, u8 wr_addr, u32 wr_len, const u8 *wr_buf, u8 rd_addr, u32 rd_len,
                    u8 *rd_buf);
};

typedef struct dc_mdio_interf dc_mdio_interf;
struct dc_mdio_interf {
    u32 (*init)(dc_mdio_interf *obj, void *param);
    u32 (*destroy)(dc_mdio_interf *obj);
    u32 (*self_test)(dc_mdio_interf *obj);
    u32 (*show)(dc_mdio_interf *obj);
    u32 (*write)(dc_mdio_interf *obj, u8 phy, u8 reg, u16 value);
    u32 (*read)(dc_mdio_interf *obj, u8 phy, u8 reg, u16 *value);
};

typedef struct dc_spi_interf dc_spi_interf;
struct dc_spi_interf {
    u32 (*init)(dc_spi_interf *obj, void *param);
    u32 (*destroy)(dc_spi_interf *obj);
    u32 (*self_test)(dc_spi_interf *obj);
    u32 (*show)(dc_spi_interf *obj);
    u32 (*set_config)(dc_spi_interf *obj, u8 cs, const dc_spi_config *cfg);
    u32 (*get_config)(dc_spi_interf *obj, u8 cs, dc_spi_config *cfg);
    u32 (*transfer)(dc_spi_interf *obj, u8 cs, u32 len, const u8 *tx, u8 *rx);
    u32 (*reset)(dc_spi_interf *obj);
    u32 (*set_gpio_cs)(dc_spi_interf *obj, void *arg);
};

#define DC_BUS_SLOTS 8u
/* The SPI class table (the I2C and MDIO tables are internal). */
BSP_API extern dc_spi_interf *g_spi_interf[DC_BUS_SLOTS];

/* ---- I2C ----------------------------------------------------------------- */
BSP_API u32 dc_new_i2c(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_i2c(u32 index);
BSP_API u32 dc_i2c_self_test(u32 index);
BSP_API u32 dc_i2c_show(u32 index);
BSP_API u32 dc_i2c_read(u32 index, u8 addr, u32 len, u8 *buf);
BSP_API u32 dc_i2c_write(u32 index, u8 addr, u32 len, const u8 *buf);
BSP_API u32 dc_i2c_write_read(u32 index, u8 addr, u32 wr_len, const u8 *wr_buf, u32 rd_len, u8 *rd_buf);
/* Writes buf1 and buf2 as one transfer. */
BSP_API u32 dc_i2c_write_buf2(u32 index, u8 addr, u32 len1, const u8 *buf1, u32 len2, const u8 *buf2);

/* ---- MDIO ---------------------------------------------------------------- */
BSP_API u32 dc_new_mdio(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_mdio(u32 index);
BSP_API u32 dc_mdio_self_test(u32 index);
BSP_API u32 dc_mdio_show(u32 index);
BSP_API u32 dc_mdio_write(u32 index, u8 phy, u8 reg, u16 value);
BSP_API u32 dc_mdio_read(u32 index, u8 phy, u8 reg, u16 *value);

/* ---- SPI ----------------------------------------------------------------- */
BSP_API u32 dc_new_spi(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_spi(u32 index);
BSP_API u32 dc_spi_self_test(u32 index);
BSP_API u32 dc_spi_show(u32 index);
BSP_API u32 dc_spi_set_config_mode(u32 index, u8 cs, const dc_spi_config *cfg);
BSP_API u32 dc_spi_get_config_mode(u32 index, u8 cs, dc_spi_config *cfg);
BSP_API u32 dc_spi_transfer(u32 index, u8 cs, u32 len, const u8 *tx, u8 *rx);
BSP_API u32 dc_spi_reset(u32 index);
BSP_API u32 dc_spi_set_gpio_cs(u32 index, void *arg);

/* ---- User drivers -------------------------------------------------------- */
/* Parameters: dc_i2c_usr_param, dc_mdio_usr_param, and for SPI one byte
 * holding the bus number 0..3. */
BSP_API u32 dc_i2c_usr_install(dc_i2c_interf **obj);
BSP_API u32 dc_mdio_usr_install(dc_mdio_interf **obj);
BSP_API u32 dc_spi_usr_install(dc_spi_interf **obj);

BSP_EXTERN_C_END

#endif
