/* GPIO lines and pin multiplexing through the GPIO kernel driver
 * "/dev/tovi_gpio0". The first call opens the node once for the process and
 * keeps it open; every call runs dc_gpio_init first. */
#ifndef BSP_GPIO_H
#define BSP_GPIO_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_GPIO_DEV_PATH "/dev/tovi_gpio0"

/* Requests of the GPIO driver (plain 32-bit command numbers). */
#define DC_GPIO_CMD_SET_DIR 0xFF010001u       /* value: pin | (dir & 1) << 16 | (mode & 3) << 17 */
#define DC_GPIO_CMD_GET_DIR 0xFF010002u       /* dc_gpio_state_req; direction = state bit 0 */
#define DC_GPIO_CMD_SET_DATA 0xFF010003u      /* value: pin | (value & 3) << 17 */
#define DC_GPIO_CMD_GET_DATA 0xFF010004u      /* dc_gpio_state_req; data = (state >> 1) & 3 */
#define DC_IOCFG_CMD_SET_FUNC 0xFF010005u     /* dc_iocfg_req */
#define DC_IOCFG_CMD_GET_FUNC 0xFF010006u     /* dc_iocfg_req, function filled */
#define DC_IOCFG_CMD_GPIO_FUNC 0xFF010007u    /* value: pin */

/* Fields of the by-value arguments. */
#define DC_GPIO_PIN_MASK 0xFFFFu
#define DC_GPIO_DIR_SHIFT 16u
#define DC_GPIO_MODE_SHIFT 17u
#define DC_GPIO_DATA_SHIFT 17u

/* Directions. */
#define DC_GPIO_DIR_IN 0u
#define DC_GPIO_DIR_OUT 1u

/* Record of the get-direction and get-data requests. */
typedef struct dc_gpio_state_req {
    u16 pin;
    u16 state;
} dc_gpio_state_req;
BSP_STATIC_ASSERT(sizeof(dc_gpio_state_req) == 4, dc_gpio_state_req_size);

/* Record of the pin-function requests. */
typedef struct dc_iocfg_req {
    u32 pin;
    u32 function;
} dc_iocfg_req;
BSP_STATIC_ASSERT(sizeof(dc_iocfg_req) == 8, dc_iocfg_req_size);

/* Codes (module 0x024). */
#define DC_GPIO_ERR_NULL 0x2400001u      /* NULL pointer */
#define DC_GPIO_ERR_NOT_INIT 0x2400003u  /* node not open */
#define DC_GPIO_ERR_OPEN 0x2400007u      /* the node cannot be opened */
#define DC_GPIO_ERR_GET 0x2400008u       /* a get or pin-function request failed */
#define DC_GPIO_ERR_SET 0x2400009u       /* a set-direction, get-direction or set-data request failed */

BSP_API u32 dc_gpio_init(void);
BSP_API u32 dc_gpio_set_direction_v2(u32 pin, u32 dir, u32 mode);
/* Mode 1. */
BSP_API u32 dc_gpio_set_direction(u32 pin, u32 dir);
BSP_API u32 dc_gpio_get_direction(u16 pin, u32 *dir);
BSP_API u32 dc_gpio_set_data(u32 pin, u32 value);
BSP_API u32 dc_gpio_get_data(u32 pin, u32 *value);
BSP_API u32 dc_iocfg_set_data(u32 pin, u32 function);
BSP_API u32 dc_iocfg_get_data(u32 pin, u32 *function);
/* Returns the request's own result. */
BSP_API u32 dc_iocfg_enable_gpio_func(u32 pin);

BSP_EXTERN_C_END

#endif
