/* Driver version report: the library's version and those of the loaded
 * board kernel driver modules, in one line of fixed-width fields. */
#ifndef BSP_VERSION_H
#define BSP_VERSION_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_VERSION_ERR_PARAM 0x2200001u /* invalid parameter, or the library version cannot be copied */
#define DC_VERSION_ERR_SIZE 0x2200010u  /* the buffer is too small, or a version file cannot be read */

/* Number of kernel modules whose version the report looks for. */
#define DC_VERSION_MODULE_NUM 46u

/* Fills buf (cleared to zero first) with "CbbDrv:" and the library's
 * version, then for each loaded module its label and an 8-byte field: the
 * version word (at most 7 characters, NUL-padded) and ";". */
BSP_API u32 dc_version_get(char *buf, u32 size);

BSP_EXTERN_C_END

#endif
