/* Device hotplug monitor: callers learn when the kernel adds or removes a
 * device node. The first registration starts the "BspHotplgMon" task, which
 * listens to the kernel's device events (kobject uevents on netlink),
 * parses each "add" or "remove" event into a dc_hotplug_event and calls
 * every registered function, the latest registration first. Only messages
 * sent by the kernel itself are believed. */
#ifndef BSP_HOTPLUG_H
#define BSP_HOTPLUG_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Codes (module 0x089). */
#define DC_HOTPLUG_ERR_PARAM 0x8900001u  /* NULL notification function */
#define DC_HOTPLUG_ERR_NOMEM 0x8900005u  /* node, semaphore or receive buffer */
#define DC_HOTPLUG_ERR_SOCKET 0x890003Cu /* the netlink socket failed */

#define DC_HOTPLUG_ADD 0u
#define DC_HOTPLUG_REMOVE 1u

#define DC_HOTPLUG_TASK_PRIORITY 1u
#define DC_HOTPLUG_TASK_STACK 16384u

/* One accepted event. major and minor keep the low 8 bits of the kernel's
 * numbers (a major of 300 arrives as 44); the whole numbers are in the
 * event text handed to the notification function. */
typedef struct dc_hotplug_event {
  u32 action;          /* DC_HOTPLUG_ADD or DC_HOTPLUG_REMOVE */
  char subsystem[16];  /* SUBSYSTEM, at most 15 characters */
  u8 major;            /* MAJOR, low 8 bits; never 0 */
  u8 minor;            /* MINOR, low 8 bits */
  char devname[16];    /* DEVNAME, at most 15 characters */
  char devtype[16];    /* DEVTYPE, empty when the event has none */
} dc_hotplug_event;

BSP_STATIC_ASSERT(offsetof(dc_hotplug_event, subsystem) == 4, dc_hotplug_event_subsystem);
BSP_STATIC_ASSERT(offsetof(dc_hotplug_event, major) == 20, dc_hotplug_event_major);
BSP_STATIC_ASSERT(offsetof(dc_hotplug_event, minor) == 21, dc_hotplug_event_minor);
BSP_STATIC_ASSERT(offsetof(dc_hotplug_event, devname) == 22, dc_hotplug_event_devname);
BSP_STATIC_ASSERT(offsetof(dc_hotplug_event, devtype) == 38, dc_hotplug_event_devtype);

/* text: the whole event, its key=value strings separated by newlines. */
typedef void (*dc_hotplug_notify_fn)(const dc_hotplug_event *event, const char *text);

/* Registers fn (there is no unregistration). The first registration starts
 * the monitor task and returns the result of its creation. */
BSP_API u32 dc_hotplug_reg_notify(void (*fn)(const dc_hotplug_event *, const char *));

BSP_EXTERN_C_END

#endif
