/* libbsp: every public header. */
#ifndef BSP_BSP_H
#define BSP_BSP_H

#include <bsp/aging.h>
#include <bsp/bootheader.h>
#include <bsp/bus.h>
#include <bsp/clock.h>
#include <bsp/ddr_ecc.h>
#include <bsp/device.h>
#include <bsp/digest.h>
#include <bsp/disk.h>
#include <bsp/error.h>
#include <bsp/eth.h>
#include <bsp/eth_cap.h>
#include <bsp/exec.h>
#include <bsp/flash.h>
#include <bsp/flashtest.h>
#include <bsp/fpga.h>
#include <bsp/fwlog.h>
#include <bsp/gic.h>
#include <bsp/gpio.h>
#include <bsp/hotplug.h>
#include <bsp/issu.h>
#include <bsp/led.h>
#include <bsp/log.h>
#include <bsp/logsave.h>
#include <bsp/logwin.h>
#include <bsp/mml.h>
#include <bsp/nand.h>
#include <bsp/nand_test.h>
#include <bsp/nandt.h>
#include <bsp/nb_cpu.h>
#include <bsp/os.h>
#include <bsp/params.h>
#include <bsp/patrol.h>
#include <bsp/pcie.h>
#include <bsp/secboot.h>
#include <bsp/sem.h>
#include <bsp/serdes.h>
#include <bsp/task.h>
#include <bsp/tpm.h>
#include <bsp/types.h>
#include <bsp/uio.h>
#include <bsp/util.h>
#include <bsp/version.h>

#endif
