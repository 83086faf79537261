/* libbsp: every public header. */
#ifndef BSP_BSP_H
#define BSP_BSP_H

#include <bsp/digest.h>
#include <bsp/log.h>
#include <bsp/os.h>
#include <bsp/types.h>
#include <bsp/util.h>

#endif
