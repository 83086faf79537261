/* SerDes tuning and signal tests through the SerDes kernel driver
 * ("/dev/serdes0", parameter readouts on "/dev/serdes_para"), and the SerDes
 * low-power mode through the system-control driver ("/dev/tovi_sysctl0").
 *
 * Lanes are addressed by a macro number and a lane number within the macro.
 * Results: 0 success; 0x8C00001 a NULL pointer or a value out of range;
 * 0x8C00005 out of memory; 0x8C00007 the node cannot be opened; 0x8C0005F the
 * driver refused a request. The low-power functions use module 0x02D
 * (0x2D00001 bad argument, 0x2D00007 node, 0x2D00008/0x2D00009 request).
 *
 * The driver nodes are opened by the first call that needs them and kept open
 * for the life of the process. What the payload values mean (taps, CTLE and
 * DFE values, loopback and PRBS types, rates) is the driver's. */
#ifndef BSP_SERDES_H
#define BSP_SERDES_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_SERDES_ERR_PARAM 0x8C00001u
#define DC_SERDES_ERR_NOMEM 0x8C00005u
#define DC_SERDES_ERR_OPEN 0x8C00007u
#define DC_SERDES_ERR_IOCTL 0x8C0005Fu

/* The 20 bytes of PRBS checker status the driver reports. */
typedef struct nb_serdes_prbs_status {
  u32 word[5];
} nb_serdes_prbs_status;
BSP_STATIC_ASSERT(sizeof(nb_serdes_prbs_status) == 20, nb_serdes_prbs_status_is_20_bytes);

/* Loopbacks, FIR/CTLE/DFE taps, PRBS, eye scans, registers. */
BSP_API u32 nb_serdes_set_tx2rx_serial(u32 macro, u32 lane, u32 enable);
BSP_API u32 nb_serdes_set_tx2rx_parallel(u32 macro, u32 lane, u32 enable);
BSP_API u32 nb_serdes_set_rx2tx_parallel(u32 macro, u32 lane, u32 enable);
BSP_API u32 nb_serdes_get_tx2rx_parallel(u32 macro, u32 lane, u32 *enable);
BSP_API u32 nb_serdes_get_rx2tx_parallel(u32 macro, u32 lane, u32 *enable);
BSP_API u32 nb_serdes_get_tx2rx_serial(u32 macro, u32 lane, u32 *enable);
BSP_API u32 nb_serdes_get_pll_status(u32 macro, u32 lane, u32 *status);
BSP_API u32 nb_serdes_set_tx_fir(u32 macro, u32 lane, const u32 tx_fir[3]);
BSP_API u32 nb_serdes_get_tx_fir(u32 macro, u32 lane, u32 tx_fir[3]);
BSP_API u32 nb_serdes_set_rx_ctle(u32 macro, u32 lane, const u64 ctle[3]);
BSP_API u32 nb_serdes_get_rx_ctle(u32 macro, u32 lane, u64 ctle[3]);
BSP_API u32 nb_serdes_set_rx_tap(u32 macro, u32 lane, const u64 tap[10]);
BSP_API u32 nb_serdes_get_rx_tap(u32 macro, u32 lane, u64 tap[10]);
/* type 0..5 */
BSP_API u32 nb_serdes_set_loopback(u32 macro, u32 lane, u32 type);
BSP_API u32 nb_serdes_get_loopback(u32 macro, u32 lane, u32 *type);
/* The driver writes the scan text into out_str (str_len bytes) from
 * *str_offset on and returns the new offset through str_offset. */
BSP_API u32 nb_serdes_eye_scan_full(u32 macro, u32 lane, char *out_str, u32 str_len, u32 *str_offset);
BSP_API u32 nb_serdes_eye_scan_four_point(u32 macro, u32 lane, u64 result[2]);
BSP_API u32 nb_serdes_eye_scan_firmware_four_point(u32 macro, u32 lane, u64 result[2]);
BSP_API u32 nb_serdes_enable_rx_prbs(u32 macro, u32 lane, u32 type);
BSP_API u32 nb_serdes_get_rx_prbs(u32 macro, u32 lane, u32 *type);
BSP_API u32 nb_serdes_enable_tx_prbs(u32 macro, u32 lane, u32 type);
BSP_API u32 nb_serdes_get_tx_prbs(u32 macro, u32 lane, u32 *type);
BSP_API u32 nb_serdes_get_prbs_status(u32 macro, u32 lane, nb_serdes_prbs_status *status);
BSP_API u32 nb_serdes_reg_read(u32 macro, u32 lane, u32 reg, u32 *value);
BSP_API u32 nb_serdes_reg_write(u32 macro, u32 lane, u32 reg, u32 value);
/* Changes the lane rate and keeps the lane's FIR and CTLE settings. */
BSP_API u32 nb_serdes_set_lane_rate(u32 macro, u32 lane, u32 rate, u32 mode);
BSP_API u32 nb_serdes_init_all(void);
/* Macro and lane are sent as one number: (macro & 0xFF) * 0x10000 + (lane & 0xFF). */
BSP_API u32 nb_serdes_init(u32 macro, u32 lane);
BSP_API u32 nb_serdes_set_rx_cdr(u32 macro, u32 lane, u8 value);
BSP_API u32 nb_serdes_set_lane_status(u32 macro, u32 lane, u32 status);
BSP_API u32 nb_serdes_get_lane_status(u32 macro, u32 lane, u32 *status);
/* The driver's record carries b before a. */
BSP_API u32 nb_serdes_single_lane_init(u32 macro, u32 lane, u32 a, u32 b);
/* type 0 or 1; out receives 22 blocks of 22 words. */
BSP_API u32 nb_serdes_signal_quality_test(u32 macro, u32 lane, u32 type, u32 out[484]);
BSP_API u32 nb_serdes_set_rx_equalizer(u32 macro, u32 lane, u32 a, u32 b);
BSP_API u32 nb_serdes_delayed_init(u32 macro, u32 lane, u32 a, u32 b);
/* Clears the power-on bit (15) of the lane's clock, receiver and transmitter
 * registers (0x4100, 0x4080, 0x4000 + lane * 0x200), in that order. */
BSP_API u32 nb_serdes_power_down(u32 macro, u32 lane);
/* *status = 1 when all three power-on bits are set, else 0. */
BSP_API u32 nb_serdes_get_power_status(u32 macro, u32 lane, u32 *status);

/* Parameter readouts, PRBS tests and re-adaptation. */
BSP_API u32 dc_serdes_get_dfe_data(u32 macro, u32 lane, u8 out[13]);
BSP_API u32 dc_serdes_get_ffe_data(u32 macro, u32 lane, u32 index, u32 *out);
BSP_API u32 dc_serdes_set_tx_para(u32 macro, u32 lane, const u32 para[5]);
/* ctle[0], ctle[1] at most 3; ctle[2], ctle[3] at most 7. */
BSP_API u32 dc_serdes_set_ctle_rx(u32 macro, u32 lane, u32 value, const u32 ctle[4]);
BSP_API u32 dc_serdes_get_tx_cfg(u32 macro, u32 lane, u32 out[5]);
BSP_API u32 dc_serdes_get_rx_cfg(u32 macro, u32 lane, u32 index, u32 out[4]);
BSP_API u32 dc_serdes_get_eye_scope(u32 macro, u32 lane, u32 index, u32 *first, u32 *second);
/* macro 0..3 */
BSP_API u32 dc_serdes_readapt_rx_ctle(u32 macro, u16 a, u16 b);
BSP_API u32 dc_serdes_readapt_rx_dfe(u32 macro, u16 a, u16 b, u32 c);
/* type 0..7 */
BSP_API u32 dc_serdes_start_prbs_tx_test(u32 macro, u32 lane, u32 type);
BSP_API u32 dc_serdes_stop_prbs_tx_test(u32 macro, u32 lane);
BSP_API u32 dc_serdes_start_prbs_rx_test(u32 macro, u32 lane, u32 type);
BSP_API u32 dc_serdes_stop_prbs_rx_test(u32 macro, u32 lane);
BSP_API u32 dc_serdes_get_prbstest_result(u32 macro, u32 lane, u32 *errcnt);
BSP_API u32 dc_serdes_get_ctle_para(u32 macro, u32 lane, u32 out[21]);
BSP_API u32 dc_serdes_get_dfe_para(u32 macro, u32 lane, u32 out[22]);

/* Low-power mode: sel1 0..1, sel2 0..3; the selectors are the driver's. */
BSP_API u32 dc_set_zr3404_sds_low_power_mode(u32 sel1, u32 sel2, u32 mode);
BSP_API u32 dc_get_zr3404_sds_low_power_mode(u32 sel1, u32 sel2, u32 *enable);

BSP_EXTERN_C_END

#endif
