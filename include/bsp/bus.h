/* Bus devices: I2C, MDIO and SPI bus classes of the device registry and
 * their user drivers over the board's kernel bus drivers. */
#ifndef BSP_BUS_H
#define BSP_BUS_H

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

BSP_EXTERN_C_END

#endif
