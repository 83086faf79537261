/* Real-time clocks: the RTC class of the device registry (8 slots), the
 * four chip drivers that reach their chip through register functions given
 * by the caller, and the software clock kept in a caller's state record. */
#ifndef BSP_RTC_H
#define BSP_RTC_H

#include <bsp/device.h>
#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Time of day and date. */
typedef struct dc_rtc_time {
    u32 sec;   /* 0..59 */
    u32 min;   /* 0..59 */
    u32 hour;  /* 0..23 */
    u32 mday;  /* 1..31 */
    u32 mon;   /* 1..12 */
    u32 year;  /* 0..99, within the century the chip holds */
    u32 wday;  /* 1..7 */
    u32 yday;  /* not used (0 from the chip drivers) */
    u32 isdst; /* not used (0 from the chip drivers) */
} dc_rtc_time;
BSP_STATIC_ASSERT(sizeof(dc_rtc_time) == 36, dc_rtc_time_size);

/* Masks of dc_rtc_set_time_with_mask. */
#define DC_RTC_MASK_TIME 0x10000u /* sec, min, hour */
#define DC_RTC_MASK_DATE 0x10001u /* mday, mon, year, wday */

#define DC_RTC_NUM 8u

/* ---- Codes ------------------------------------------------------------- */
#define DC_RTC_ERR_PARAM 0x1500001u
#define DC_RTC_ERR_EXIST 0x1500002u
#define DC_RTC_ERR_NO_DEV 0x1500003u
#define DC_RTC_ERR_NO_OP 0x1500004u
/* Chip drivers: module 0x151 M41T83, 0x153 SA5005, 0x154 DS3231, 0x155
 * RX890CE; number 1 bad argument or mask, 5 out of memory, 6 self test
 * failed (and, for DS3231 and RX890CE, a masked set not verified in 5
 * attempts; RX890CE also a failed parameter copy). */
#define DC_RTC_M41T83_ERR_PARAM 0x1510001u
#define DC_RTC_M41T83_ERR_NOMEM 0x1510005u
#define DC_RTC_M41T83_ERR_BROKEN 0x1510006u
#define DC_RTC_SA5005_ERR_PARAM 0x1530001u
#define DC_RTC_SA5005_ERR_NOMEM 0x1530005u
#define DC_RTC_SA5005_ERR_BROKEN 0x1530006u
#define DC_RTC_DS3231_ERR_PARAM 0x1540001u
#define DC_RTC_DS3231_ERR_NOMEM 0x1540005u
#define DC_RTC_DS3231_ERR_BROKEN 0x1540006u
#define DC_RTC_RX890CE_ERR_PARAM 0x1550001u
#define DC_RTC_RX890CE_ERR_NOMEM 0x1550005u
#define DC_RTC_RX890CE_ERR_BROKEN 0x1550006u
/* Software clock (module 0x152). */
#define DC_RTC_SOFT_ERR_PARAM 0x1520001u
#define DC_RTC_SOFT_ERR_NOMEM 0x1520005u
#define DC_RTC_SOFT_ERR_BROKEN 0x1520006u
#define DC_RTC_SOFT_ERR_CREATE 0x1520028u
#define DC_RTC_SOFT_ERR_SEM_DOWN 0x1520029u
#define DC_RTC_SOFT_ERR_TIMER 0x1520096u
#define DC_RTC_SOFT_SHARE_ID 0x1520001u

/* The RX890CE's version tag file and its register. */
#define DC_RTC_VER_TAG_FILE "/orvane/ofs1/rtc_ver_tag"
#define DC_RTC_RX890CE_FSELREG 0x0Du

/* ---- Driver object ----------------------------------------------------- */
typedef struct dc_rtc_interf dc_rtc_interf;
struct dc_rtc_interf {
    u32 (*init)(dc_rtc_interf *obj, void *param);
    u32 (*destroy)(dc_rtc_interf *obj);
    u32 (*self_test)(dc_rtc_interf *obj);
    u32 (*show)(dc_rtc_interf *obj);
    u32 (*set_time)(dc_rtc_interf *obj, const dc_rtc_time *t);
    u32 (*get_time)(dc_rtc_interf *obj, dc_rtc_time *t);
    u32 (*get_battery_lowlevel)(dc_rtc_interf *obj, u32 *low); /* 1 low, 0 normal */
    u32 (*set_time_with_mask)(dc_rtc_interf *obj, const dc_rtc_time *t, u32 mask);
};

BSP_API extern dc_rtc_interf *g_rtc_interf[DC_RTC_NUM];

/* Parameter of the chip drivers: count consecutive registers from reg; 0
 * on success, otherwise the code is returned by the driver unchanged. */
typedef struct dc_rtc_bus_ops {
    u32 (*read_reg)(u32 reg, u32 count, u8 *buf);
    u32 (*write_reg)(u32 reg, u32 count, const u8 *buf);
} dc_rtc_bus_ops;

/* The software clock's state, owned by the caller (it may live in memory
 * that survives a restart). Now = ticks + offset seconds since the start
 * of the clock's year 0 (1988). */
typedef struct dc_rtc_softsim_state {
    u8 year; /* years since year 0 */
    u8 month;
    u8 day;
    u8 wday; /* as last set; get_time writes 0 */
    u8 hour;
    u8 min;
    u8 sec;
    u8 zero;
    u32 ticks;  /* seconds counted by the tick */
    u32 offset; /* set time in seconds minus ticks when it was set */
} dc_rtc_softsim_state;
BSP_STATIC_ASSERT(sizeof(dc_rtc_softsim_state) == 16, dc_rtc_softsim_state_size);

typedef struct dc_rtc_softsim_param {
    dc_rtc_softsim_state *state;
    u32 run_timer; /* 1: the driver runs the one-second tick itself */
} dc_rtc_softsim_param;

/* ---- Class functions --------------------------------------------------- */
BSP_API u32 dc_new_rtc(u32 index, const dc_dev_desc *desc);
BSP_API u32 dc_delete_rtc(u32 index);
BSP_API u32 dc_rtc_self_test(u32 index);
BSP_API u32 dc_rtc_show(u32 index);
BSP_API u32 dc_rtc_set_time(u32 index, const dc_rtc_time *t);
BSP_API u32 dc_rtc_get_time(u32 index, dc_rtc_time *t);
BSP_API u32 dc_rtc_get_battery_lowlevel(u32 index, u32 *low);
BSP_API u32 dc_rtc_set_time_with_mask(u32 index, const dc_rtc_time *t, u32 mask);

/* ---- Drivers (parameter dc_rtc_bus_ops; the software clock
 * dc_rtc_softsim_param) ------------------------------------------------- */
BSP_API u32 dc_rtc_m41t83_install(dc_rtc_interf **obj);
BSP_API u32 dc_rtc_ds3231_install(dc_rtc_interf **obj);
BSP_API u32 dc_rtc_sa5005_install(dc_rtc_interf **obj);
BSP_API u32 dc_rtc_rx890ce_install(dc_rtc_interf **obj);
BSP_API u32 dc_rtc_softsim_install(dc_rtc_interf **obj);

BSP_EXTERN_C_END

#endif
