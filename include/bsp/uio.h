/* UIO memory access: discovery of UIO devices and their memory windows under
 * "/sys/class/uio", mapping of a window by device and window name or by the
 * physical address it covers, address windows for callers outside the
 * library and registration of a window with the PCIe driver. */
#ifndef BSP_UIO_H
#define BSP_UIO_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Number of device and window numbers (0 to 511), and the size of the
 * named-device table. */
#define UIO_MAX_NUM 512
/* Windows tried per device in the search by physical address. */
#define UIO_MAX_PHY_MAPS 256
/* Largest window dc_map_addrwin maps. */
#define UIO_ADDRWIN_MAX_SIZE 0x10000u

/* Bit 0 of the mapping flags: cached mapping (clear: uncached, the node is
 * opened with synchronous access). */
#define UIO_MAP_CACHED 0x1u

/* Request of the "/dev/uio_mmap" driver: asks whether window mapping is
 * supported (u32 in/out, preset to 2, answer 1 when supported). */
#define UIO_GET_SUPPORT_FLAG_CMD 0x5502u
/* Request of the "/dev/pcie0" driver: registers a UIO window
 * (record uio_pcie_reg_info). */
#define PCIE_CMD_UIO_REGISTER 0x5025u

/* Device information, filled by uio_find_dev. */
typedef struct uio_dev_info {
    i32 index;       /* N of uioN; 0 for a device found by its own name; -1 after init */
    char *name_path; /* sysfs path of the "name" file that matched */
    char *name;      /* the device name */
    char *version;   /* contents of the "version" file, NULL when unreadable */
} uio_dev_info;

/* Window information, filled by uio_find_dev_map. */
typedef struct uio_map_info {
    u32 dev_index;  /* device number (0 for a device found by its own name) */
    i32 map_index;  /* M of mapM; -1 after init */
    char *map_name; /* window name */
    u64 addr;       /* physical address of the window */
    u32 offset;     /* offset of the window's start within its first page */
    u32 size;       /* window size in bytes */
    char *dev_name; /* "uio%d" or the device's own name */
} uio_map_info;

/* Record of PCIE_CMD_UIO_REGISTER: both names NUL-terminated. */
typedef struct uio_pcie_reg_info {
    char dev_name[64];
    char map_name[64];
} uio_pcie_reg_info;
BSP_STATIC_ASSERT(sizeof(uio_pcie_reg_info) == 128, uio_pcie_reg_info_size);

/* Record set-up and release; the records own their strings. */
BSP_API void init_uio_dev_info(uio_dev_info *info);
BSP_API void destroy_uio_dev_info(uio_dev_info *info);
BSP_API void init_uio_map_info(uio_map_info *info);
BSP_API void destroy_uio_map_info(uio_map_info *info);

/* Newly allocated (dc_malloc) text of the file without trailing line feeds,
 * at most 4095 characters, or NULL. The caller frees it with dc_free. */
BSP_API char *uio_read_file(const char *path);

/* Device number or named-device table index of device `name`; -1 bad
 * argument or not found, -2 table full. */
BSP_API i32 uio_find_dev(i32 start, const char *name, uio_dev_info *info);
/* Window number of window `map_name` of device `dev`; -1 bad argument or
 * unknown device, -2 attributes unreadable, -3 no such window. */
BSP_API i32 uio_find_dev_map(u32 dev, i32 start, const char *map_name, uio_map_info *info);
/* Maps the window of `info`; *vaddr receives the address of its first byte
 * (mapping base + offset; the mapping is offset + size bytes long).
 * 0, -1 no node can be opened, -3 mapping failed. */
BSP_API i32 uio_mmap(const uio_map_info *info, void **vaddr);
/* Device and window numbers of a named window. 0, -1 NULL argument,
 * -2 device not found, -3 window not found. */
BSP_API i32 uio_get_index(const char *dev_name, const char *map_name, u32 *dev, u32 *map);
/* Maps `len` bytes of the named window from the start of its page.
 * 0, -1 bad argument, -2 not found, -3 node name, -4 node path,
 * -5 open, -6 mapping. */
BSP_API i32 uio_get_vaddr_by_name(const char *dev_name, const char *map_name, u64 len, u32 flags,
                                  void **vaddr);
/* Maps the window containing [phys, phys + len): the data starts at
 * *vbase + *offset, the mapping is *offset + len bytes long.
 * 0, -1 bad argument, -2 no window, -3 node name, -4 node path,
 * -5 open, -6 mapping. */
BSP_API i32 uio_get_vaddr_with_phy_addr(u64 phys, u32 len, u32 flags, void **vbase, u64 *offset);
/* Address of the first byte of the named window (size through `size`) or NULL. */
BSP_API void *uio_lib_map(const char *dev_name, const char *map_name, u32 *size);
/* 1 when the "/dev/uio_mmap" driver supports window mapping, else 0. */
BSP_API i32 uio_mmap_support(void);
/* Registers a window with the PCIe driver. 0, -1 unsupported or NULL,
 * -2 node not openable, -3 name too long, -4 driver refused. */
BSP_API i32 uio_pcie_register(const char *dev_name, const char *map_name);

/* Maps window 0 of the first UIO device whose name begins with `name`;
 * returns the address (all ones on failure) and stores the window's
 * physical address and size. */
BSP_API u64 dc_map_addrwin(const char *name, u32 prot, u32 flags, u64 *phys, u64 *size);
BSP_API int dc_unmap_addrwin(void *addr, u64 len);

BSP_EXTERN_C_END

#endif
