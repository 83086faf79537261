/* PCIe root complexes through the kernel driver node "/dev/pcie0", and the
 * lane-down guard for register windows behind a PCIe link.
 *
 * The nb_pcie_/nb_pci_ wrappers return 0 on success, 0xFFFFFFFF for a bad
 * argument or when "/dev/pcie0" cannot be opened, and 0xFFFFFFFE for a failed
 * request unless a function says otherwise. The node is opened by the first
 * wrapper that needs it and kept open.
 *
 * The guard: windows registered with dc_pcie_lane_register_addr are
 * protected while the kernel reports the lane down ("/dev/tovi_pcie_lane0"
 * becomes readable): reads and writes into them are refused with 0xFFFFFFFF
 * instead of touching the bus; accesses outside every window always go
 * through. A window covers base .. base + size (both ends included). */
#ifndef BSP_PCIE_H
#define BSP_PCIE_H

#include <semaphore.h>

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_PCIE_LANE_WINDOWS 20

/* The guard's state (448 bytes). size 0 marks a free entry. */
typedef struct dc_pcie_lane_pri_info {
  sem_t sem;                          /* guards the window table */
  u32 linkdown;                       /* non-zero while the lane is down */
  u64 tag[DC_PCIE_LANE_WINDOWS];      /* the caller's tag, stored only */
  u64 base[DC_PCIE_LANE_WINDOWS];
  u32 size[DC_PCIE_LANE_WINDOWS];
  u32 started;                        /* set by the first registration */
} dc_pcie_lane_pri_info;
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
BSP_STATIC_ASSERT(sizeof(dc_pcie_lane_pri_info) == 448, dc_pcie_lane_pri_info_is_448_bytes);
#endif

BSP_API extern dc_pcie_lane_pri_info g_PcieLanePriInfo;

BSP_API u32 nb_pcie_probe(u32 vendor, u32 device, u32 number);
BSP_API u32 nb_pcie_init_all(void);
/* status: the driver's 20 bytes; the first word is non-zero when the link is
 * up. A failed request gives 0xFFFFFFFF. */
BSP_API u32 nb_pcie_get_status(u32 port, void *status);
BSP_API u32 nb_pcie_get_err_count(u32 a, u32 b, u32 *count);
BSP_API u32 nb_pcie_clear_err_count(u32 a, u32 b);
BSP_API u32 nb_pci_get_device_bar(u32 a, u32 b, u32 c, u32 d, u32 e, u64 *base, u32 *size);
BSP_API u32 nb_pci_config_read32(u32 a, u32 b, u32 c, u32 d, u32 e, u32 *value);
BSP_API u32 nb_pci_config_write32(u32 a, u32 b, u32 c, u32 d, u32 e, u32 value);
BSP_API u32 nb_pci_device_probe(u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6);
BSP_API u32 nb_pci_hotplug_remove_device(u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6);
/* The driver's fault snapshot of a port into buf; the last byte of buf is
 * always NUL. A failed request returns the request's own result. */
BSP_API u32 nb_pci_get_snapshot_info(u32 port, char *buf, u32 len);
/* *value = the word at addr while the port's link is up; 0xFFFFFFFE when it
 * is down. */
BSP_API u32 nb_pci_mem32_read(u32 port, const u32 *addr, u32 *value);
/* Always 0xFFFFFFFF. */
BSP_API u32 uio_pcie_get_status(void);

/* size 0 is refused (0xFFFFFFFF), as is a 21st window. */
BSP_API u32 dc_pcie_lane_register_addr(u64 tag, u64 base, u32 size);
BSP_API u32 dc_pcie_lane_unregister_addr(u64 base);
/* Words are read and written with their byte order reversed. */
BSP_API u32 dc_pcie_lane_reg_read(const u32 *addr, u32 *value);
BSP_API u32 dc_pcie_lane_reg_write(u32 *addr, u32 value);
BSP_API u32 dc_pcie_lane_read_linkdown_flag(u64 addr);

BSP_EXTERN_C_END

#endif
