/* libbsp: every public header. */
#ifndef BSP_BSP_H
#define BSP_BSP_H

#include <bsp/digest.h>
#include <bsp/error.h>
#include <bsp/exec.h>
#include <bsp/log.h>
#include <bsp/mml.h>
#include <bsp/logwin.h>
#include <bsp/nb_cpu.h>
#include <bsp/os.h>
#include <bsp/sem.h>
#include <bsp/task.h>
#include <bsp/types.h>
#include <bsp/uio.h>
#include <bsp/util.h>

#endif
