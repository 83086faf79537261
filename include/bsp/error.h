/* Error codes and log codes.
 *
 * An error code is a u32, 0 for success, laid out 0xMMMSNNNN:
 *   bits 31..20  module number (12 bits; values above 0xFF occur)
 *   bits 19..16  sub-module (0 = the module's generic device layer, 1, 2, ...
 *                = an installable chip driver or another layer of the module)
 *   bits 15..0   error number within the module
 * For example 0x2000001 is the flash module, sub-module 0, invalid parameter;
 * 0x2010005 the flash module's MTD driver (sub-module 1), out of memory.
 *
 * A log code (the first argument of dc_log_msg) carries the same module and
 * sub-module fields and a level in bits 3..0 (1 failure, 2 warning, 3 notice,
 * 4 detail). The nb_ layer passes a bare level (module 0).
 */
#ifndef BSP_ERROR_H
#define BSP_ERROR_H

#include <bsp/types.h>

/* ---- Layout ------------------------------------------------------------ */
#define DC_ERR_MODULE_SHIFT 20u
#define DC_ERR_MODULE_MASK 0xFFFu
#define DC_ERR_SUB_SHIFT 16u
#define DC_ERR_SUB_MASK 0xFu
#define DC_ERR_NUM_MASK 0xFFFFu

/* Composes an error code from module, sub-module and error number. */
#define DC_ERR_CODE(mid, sub, err)                                          \
  ((u32)((((u32)(mid) & DC_ERR_MODULE_MASK) << DC_ERR_MODULE_SHIFT) |      \
         (((u32)(sub) & DC_ERR_SUB_MASK) << DC_ERR_SUB_SHIFT) |            \
         ((u32)(err) & DC_ERR_NUM_MASK)))

/* Decomposes an error code (or a log code: module and sub-module fields). */
#define DC_ERR_MODULE(code) ((u32)(((u32)(code) >> DC_ERR_MODULE_SHIFT) & DC_ERR_MODULE_MASK))
#define DC_ERR_SUBMODULE(code) ((u32)(((u32)(code) >> DC_ERR_SUB_SHIFT) & DC_ERR_SUB_MASK))
#define DC_ERR_NUMBER(code) ((u32)((u32)(code) & DC_ERR_NUM_MASK))

/* ---- Shared low error numbers of the device modules --------------------- */
#define DC_ERR_OK 0u
#define DC_ERR_INVALID_PARAM 1u   /* invalid parameter */
#define DC_ERR_ALREADY_CREATED 2u /* a device is already created in that slot */
#define DC_ERR_NOT_CREATED 3u     /* no device or driver in that slot */
#define DC_ERR_NO_OPERATION 4u    /* operation not provided by the installed driver */
#define DC_ERR_NO_MEMORY 5u       /* out of memory */

/* ---- Log codes --------------------------------------------------------- */
#define DC_LOG_LEVEL_MASK 0xFu
/* Composes a log code from module, sub-module and level (1..4). */
#define DC_LOG_CODE(mid, sub, level)                                        \
  ((u32)((((u32)(mid) & DC_ERR_MODULE_MASK) << DC_ERR_MODULE_SHIFT) |      \
         (((u32)(sub) & DC_ERR_SUB_MASK) << DC_ERR_SUB_SHIFT) |            \
         ((u32)(level) & DC_LOG_LEVEL_MASK)))
/* The level of a log code. */
#define DC_LOG_LEVEL(code) ((u32)((u32)(code) & DC_LOG_LEVEL_MASK))

/* ---- Module numbers ---------------------------------------------------- */
#define DC_MID_RUNTIME 0x001u       /* memory, files, tasks, semaphores, commands, mappings, disk health */
#define DC_MID_SWITCH 0x00Au        /* switch wrappers (sub-module 2) */
#define DC_MID_RTC 0x015u           /* RTC devices and chip drivers (0-3) */
#define DC_MID_I2C 0x016u           /* I2C bus devices (0-1) */
#define DC_MID_SPI 0x017u           /* SPI bus devices (0-1) */
#define DC_MID_TEMP_SENSOR 0x018u   /* temperature sensors (0-1) */
#define DC_MID_EEPROM 0x019u        /* EEPROM devices (0-1) */
#define DC_MID_VOLT_SENSOR 0x01Au   /* voltage sensors (0-2) */
#define DC_MID_DIAG 0x01Bu          /* diagnostics: see the sub-modules below */
#define DC_MID_CAPTURE 0x01Cu       /* packet capture service */
#define DC_MID_MDIO 0x01Du          /* MDIO bus devices (0-1) */
#define DC_MID_FLASH_PARAM 0x01Eu   /* flash parameter store (0-2) */
#define DC_MID_ETH 0x01Fu           /* Ethernet interface control */
#define DC_MID_FLASH 0x020u         /* flash devices (0) and the MTD flash driver (1) */
#define DC_MID_CLOCK 0x021u         /* clock sources (0-1) */
#define DC_MID_VERSION 0x022u       /* version report */
#define DC_MID_GIC 0x023u           /* interrupt dispatch */
#define DC_MID_GPIO 0x024u          /* GPIO and IO configuration */
#define DC_MID_TIMER 0x026u         /* interval timer */
#define DC_MID_FLASH_TEST 0x027u    /* flash test engine (1-2) */
#define DC_MID_NAND 0x028u          /* NAND devices (0) and the MTD NAND driver (1) */
#define DC_MID_PHY 0x02Au           /* Ethernet PHY devices (0-1) */
#define DC_MID_CPU_NAND_DIAG 0x02Bu /* CPU and NAND diagnostics commands */
#define DC_MID_SERDES_LP 0x02Du     /* SerDes low-power mode */
#define DC_MID_TIMER64 0x02Eu       /* timer64 clock drivers */
#define DC_MID_TRING 0x02Fu         /* timing-ring interval time family */
#define DC_MID_LED 0x030u           /* LEDs */
#define DC_MID_DDR_ECC_CHIP1 0x031u /* DDR ECC chip drivers */
#define DC_MID_RC 0x032u            /* dc_rc_get, dc_rc_set and the power-up mark */
#define DC_MID_DDR_ECC_CHIP2 0x033u
#define DC_MID_SATA_DIAG 0x036u     /* SATA diagnostics */
#define DC_MID_DDR_ECC 0x03Au       /* DDR ECC device layer */
#define DC_MID_DDR_ECC_CHIP3 0x03Cu
#define DC_MID_MEM_ISOLATE 0x03Du   /* memory isolation (log lines use DC_MID_MEM_ISOLATE_LOG) */
#define DC_MID_FLASH_STAT 0x03Eu    /* flash statistics and flash identification */
#define DC_MID_CPU_DIAG 0x03Fu      /* CPU diagnostics and fault reports */
#define DC_MID_DIEID 0x041u         /* die id */
#define DC_MID_NOR_CHIP_ID 0x043u   /* serial NOR flash chip id */
#define DC_MID_SECBOOT 0x044u       /* secure-boot activation */
#define DC_MID_NET_RTC 0x045u       /* network RTC */
#define DC_MID_ROOT_CERT 0x046u     /* root certificate length and contents */
#define DC_MID_FPGA 0x06Au          /* FPGA */
#define DC_MID_PCIE 0x084u          /* PCIe wrappers */
#define DC_MID_IOF 0x087u           /* IOF channel */
#define DC_MID_HOTPLUG 0x089u       /* hotplug monitor */
#define DC_MID_SERDES 0x08Cu        /* SerDes tuning */
#define DC_MID_CPU_FREQ 0x08Du      /* CPU frequency */
#define DC_MID_DEBUG_MODE 0x08Eu    /* debug mode */
#define DC_MID_MEM_ISOLATE_LOG 0x132u /* module field of the memory isolation log lines */
#define DC_MID_ISSU 0x194u          /* ISSU channel */

/* Sub-modules of DC_MID_DIAG. */
#define DC_SUB_DIAG_LOG 1u    /* logging and log saving */
#define DC_SUB_DIAG_MML 3u    /* diagnostic commands and the MML shell */
#define DC_SUB_DIAG_PATROL 4u /* register patrol */
/* Sub-module of DC_MID_SWITCH used by the switch wrappers. */
#define DC_SUB_SWITCH_WRAPPER 2u

#endif
