/* Ethernet PHYs: the PHY class of the device registry (16 slots) and the
 * mvl1512 driver (a copper PHY with the clause 22 registers and a page
 * register) over the caller's register functions. */
#ifndef BSP_PHY_H
#define BSP_PHY_H

#include <bsp/device.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_PHY_NUM 16u

/* Speeds and duplex of the class functions. */
#define DC_PHY_SPEED_10 0u
#define DC_PHY_SPEED_100 1u
#define DC_PHY_SPEED_1000 2u
#define DC_PHY_HALF_DUPLEX 0u
#define DC_PHY_FULL_DUPLEX 1u
/* Loopback modes: 0 off, 1 internal, 2 line (needs the link). */
#define DC_PHY_LOOPBACK_OFF 0u
#define DC_PHY_LOOPBACK_INTERNAL 1u
#define DC_PHY_LOOPBACK_LINE 2u

#define DC_PHY_ERR_PARAM 0x2A00001u
#define DC_PHY_ERR_EXIST 0x2A00002u
#define DC_PHY_ERR_NO_DEV 0x2A00003u
#define DC_PHY_ERR_NO_OP 0x2A00004u
/* mvl1512 (module 0x2A1), and the bare results of its operations. */
#define DC_MVL1512_ERR_PARAM 0x2A10001u
#define DC_MVL1512_ERR_NOMEM 0x2A10005u
#define DC_MVL1512_ERR_ID 0x2A10006u /* self test: not the expected identity */
#define DC_MVL1512_BAD_ARG 1u         /* NULL pointer or value out of range */
#define DC_MVL1512_INVALID 93u        /* register content not valid (not resolved) */
#define DC_MVL1512_LINK_DOWN 170u
#define DC_MVL1512_ID 0x01410DD0u /* identity, low 4 bits (revision) aside */

typedef struct dc_phy_interf dc_phy_interf;
struct dc_phy_interf {
    u32 (*init)(dc_phy_interf *obj, void *param, dc_phy_interf *self);
    u32 (*destroy)(dc_phy_interf *obj);
    u32 (*self_test)(dc_phy_interf *obj);
    u32 (*show)(dc_phy_interf *obj);
    u32 (*reset)(dc_phy_interf *obj);
    u32 (*get_devid)(dc_phy_interf *obj, u32 *id);
    u32 (*set_intf_mode)(dc_phy_interf *obj, u32 mode);
    u32 (*get_intf_mode)(dc_phy_interf *obj, u32 *mode);
    u32 (*set_auto_neg)(dc_phy_interf *obj, u32 speed, u32 enable);
    u32 (*get_auto_neg)(dc_phy_interf *obj, u32 *speed, u32 *enable);
    u32 (*set_loopback)(dc_phy_interf *obj, u32 mode);
    u32 (*get_loopback)(dc_phy_interf *obj, u32 *mode);
    u32 (*set_speed)(dc_phy_interf *obj, u32 speed);
    u32 (*get_speed)(dc_phy_interf *obj, u32 *speed);
    u32 (*set_duplex)(dc_phy_interf *obj, u32 duplex);
    u32 (*get_duplex)(dc_phy_interf *obj, u32 *duplex);
    u32 (*set_mdix)(dc_phy_interf *obj, u32 mode);
    u32 (*get_mdix)(dc_phy_interf *obj, u32 *mode);
    u32 (*set_flowctrl)(dc_phy_interf *obj, u32 mode);
    u32 (*get_flowctrl)(dc_phy_interf *obj, u32 *mode);
    u32 (*query_speed)(dc_phy_interf *obj, u32 *speed);
    u32 (*query_linkstat)(dc_phy_interf *obj, u32 *up);
    u32 (*query_duplex)(dc_phy_interf *obj, u32 *duplex);
    u32 (*query_flowctrl)(dc_phy_interf *obj, u32 *mode);
    u32 (*query_powerstat)(dc_phy_interf *obj, u32 *stat);
    u32 (*read_reg)(dc_phy_interf *obj, u32 reg, u32 page, u16 *value);
    u32 (*write_reg)(dc_phy_interf *obj, u32 reg, u32 page, u16 value);
    u32 (*show_reg)(dc_phy_interf *obj, u32 reg, u32 page);
};

BSP_API extern dc_phy_interf *g_phy_interf[DC_PHY_NUM];

/* Parameter of the mvl1512: the PHY handle handed to the caller's register
 * functions, which select the page themselves. */
typedef struct dc_mvl1512_param {
    u32 phy;
    u32 rsv; /* not read */
    u32 (*read_reg)(u32 phy, u32 reg, u32 page, u16 *value);
    u32 (*write_reg)(u32 phy, u32 reg, u32 page, u16 value);
} dc_mvl1512_param;
BSP_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(dc_mvl1512_param) == 24, dc_mvl1512_param_size);

BSP_API u32 dc_new_phy(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_phy(u32 index);
BSP_API u32 dc_phy_self_test(u32 index);
BSP_API u32 dc_phy_show(u32 index);
BSP_API u32 dc_phy_reset(u32 index);
BSP_API u32 dc_phy_get_devid(u32 index, u32 *id);
BSP_API u32 dc_phy_set_intf_mode(u32 index, u32 mode);
BSP_API u32 dc_phy_get_intf_mode(u32 index, u32 *mode);
BSP_API u32 dc_phy_set_auto_neg(u32 index, u32 speed, u32 enable);
BSP_API u32 dc_phy_get_auto_neg(u32 index, u32 *speed, u32 *enable);
BSP_API u32 dc_phy_set_loopback(u32 index, u32 mode);
BSP_API u32 dc_phy_get_loopback(u32 index, u32 *mode);
BSP_API u32 dc_phy_set_speed(u32 index, u32 speed);
BSP_API u32 dc_phy_get_speed(u32 index, u32 *speed);
BSP_API u32 dc_phy_set_duplex(u32 index, u32 duplex);
BSP_API u32 dc_phy_get_duplex(u32 index, u32 *duplex);
BSP_API u32 dc_phy_set_mdix(u32 index, u32 mode);
BSP_API u32 dc_phy_get_mdix(u32 index, u32 *mode);
BSP_API u32 dc_phy_set_flowctrl(u32 index, u32 mode);
BSP_API u32 dc_phy_get_flowctrl(u32 index, u32 *mode);
BSP_API u32 dc_phy_query_speed(u32 index, u32 *speed);
BSP_API u32 dc_phy_query_linkstat(u32 index, u32 *up);
BSP_API u32 dc_phy_query_duplex(u32 index, u32 *duplex);
BSP_API u32 dc_phy_query_flowctrl(u32 index, u32 *mode);
BSP_API u32 dc_phy_query_powerstat(u32 index, u32 *stat);
BSP_API u32 dc_phy_read_reg(u32 index, u32 reg, u32 page, u16 *value);
BSP_API u32 dc_phy_write_reg(u32 index, u32 reg, u32 page, u16 value);
BSP_API u32 dc_phy_show_reg(u32 index, u32 reg, u32 page);
BSP_API u32 dc_phy_mvl1512_install(void **obj);

BSP_EXTERN_C_END

#endif
