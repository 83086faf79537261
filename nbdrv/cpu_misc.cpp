// The CPU and board family of the CPU driver "/dev/cpu_misc".
//
// Every member checks its arguments, sends one request and copies back what
// the driver answered. The members differ only in the request number, how
// the argument is sent (the caller's pointer, a number, or a record built on
// the stack), which bytes of the record go back to the caller and their
// messages, so one routine (run) reads all of that from one row per member
// (kMembers); each exported function is a one-line entry point. The members
// that do not follow the pattern are written out at the end.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "bsp/log.h"
#include "bsp/nb_cpu.h"
#include "nbdrv/dev_ioctl.h"
#include "nbdrv/sysctl.h"
#include "port/port.h"
#include "runtime/arch/sysreg.h"
#include "runtime/securec/securec.h"

namespace bsp::nb {
namespace {

// Only requests made through run reach this node. nb_get_reset_snapshot_info names a device of its
// own and nb_get_cpu_type goes through the sysctl helper, so a change to this path does not affect
// them.
constexpr const char *kCpuMisc = "/dev/cpu_misc";

// Where a value comes from: one of the entry point's number arguments, or
// the 64-bit address of its first pointer argument.
enum Src : uint8_t { kNone = 0, kA0, kA1, kA2, kA3, kAddrP0 };

// Decides what run passes as the last argument of dev_ioctl. Only Record makes use of the put and
// copy lists; with Pointer the driver works on the caller's memory directly and with Value nothing
// comes back except the result.
enum class Send : uint8_t {
  Pointer,  // the caller's first pointer is the argument; the driver writes through it
  Value,    // the number itself is the argument
  Record,   // a zero-filled record built on the stack, sent by address
};

// Before logs once the arguments have passed but ahead of the request, so that notice appears even
// if the request then fails. AfterSuccess logs only when the driver answered 0.
enum class When : uint8_t { Never, Before, AfterSuccess };

// Bits of Member::need: pointer arguments that must not be NULL.
constexpr uint8_t kP0 = 1, kP1 = 2;

// A number source writes 4 bytes at off and kAddrP0 writes 8, so {4, kA1} fills bytes 4 to 7.
// Entries left at kNone are skipped, and bytes that no entry covers reach the driver as zero.
struct Put {  // one field of the record
  uint8_t off;
  Src src;
};
// {4, 4, 1} copies bytes 4 to 7 of the record to the second pointer. The caller's buffer must have
// room for len bytes, since run knows nothing of its real size.
struct Copy {  // bytes of the record copied to a pointer argument
  uint8_t off;
  uint8_t len;  // 0: nothing
  uint8_t to;   // 0 or 1
};

// An enumerator's value is the index of its row in kMembers, so a new member needs its name here
// and its row there at the same position. Count has to stay last because table_sound takes it as
// the number of rows.
enum class Id : uint8_t {
  CpuTsensorTemperature, CpuFrequency, CpuEndian, HwBoardType, HwPcbVer, HwBomId,
  CpuUtilization, CpuDieid, SetLbcDrivingCurrent, PllStatus, ApllStatus, BootConfig,
  CpuResetCause, SetCpuFrequency, SetDdrFrequency, I2cConfig, I2cRead, I2cWrite,
  MdioRead, MdioWrite, MdioConfig, Ad80341Read, Ad80341Write, SetNandcDrivingCurrent,
  NandcCfg, SetWatchdog, SetWatchdogFeedTimes, SetWatchdogFeedPeriod, SetEfusePowerDown,
  SetCpuCoreVoltage, CpuCoreVoltage, GpioRead, GpioWrite, DdrStatus, DdrHwInfo,
  SetDdrRefreshPeriod, DdrRefreshPeriod, DcmCheck, WdtCounter, CpuCacheStatus,
  UsbHostTest, UsbHostGetStatus, EnableInnerWdt, NandflashSize, DdrSize,
  AgingNorflashCfg, FanPowerStatus, SetAvsManualStatus, UsbErrorCount, EthDevUnregister,
  Cpusysinfo, DdrIsolateInfo, CpuVersion, GpioSetDirection, GpioDirectionOutput,
  GpioDirectionInput, Count
};

// The rows use designated initializers, which C++ requires in declaration order, so moving a field
// here means reordering it in the rows that set it. Fields a row leaves out keep the defaults
// below, which switch the matching step of run off.
struct Member {
  // Read only by table_sound, to prove that the row sits at its own index; run never searches for
  // it.
  Id id;
  // Fills the leading "[%s]" of the bad and fail texts. Notices are logged without it.
  const char *name;
  // Need not be unique: nb_get_aging_norflash_cfg and nb_get_fan_power_status both send 0x442F and
  // differ only in how they receive the answer.
  u32 cmd;
  Send send;
  Src value = kNone;            // Value: the argument sent
  // Used for the compile-time bounds checks only. At run time the buffer has kMaxRecord bytes
  // whatever the row says, and the driver is not told this size.
  uint8_t size = 0;             // Record: its size in bytes
  Put put[5] = {};              // Record: the non-zero fields
  Copy copy[2] = {};            // copied back on success
  // With this set, the caller's memory is overwritten even when the request fails: with what the
  // driver stored before failing, or with zeros if it stored nothing.
  bool copy_on_failure = false; // ... and also when the request failed
  uint8_t need = 0;             // pointer arguments that must not be NULL
  // Used by the two I2C transfers to turn away a length of 0 before the driver sees it.
  Src nonzero = kNone;          // a number argument that must not be 0
  Src at_most_1 = kNone;        // a number argument that must be 0 or 1
  // Must be set on a row that has any argument check, because run recognises a rejected argument
  // by this text being chosen. Its format may use the name and at most one number.
  const char *bad = nullptr;    // bad argument: "[%s]" with the name, then bad_args
  // When left null, a NULL second pointer is reported with bad instead.
  const char *bad_p1 = nullptr; // a NULL second pointer, when worded apart
  Src bad_args[1] = {};
  // A row without this text still returns the driver's result on failure, but logs nothing, as
  // with nb_gpio_direction_output.
  const char *fail = nullptr;   // failure: the name, fail_args, then the result
  // The chosen words are packed from the left and the result follows directly, so the conversions
  // in fail must be the name, these words in this order, then the result.
  Src fail_args[4] = {};
  const char *notice = nullptr; // level 3, with notice_args
  When when = When::Never;
  Src notice_args[3] = {};
};

// Offsets of the argument records (bsp/nb_cpu.h).
constexpr uint8_t off_i2c_dev = offsetof(nb_cpu_i2c_rec, dev);
constexpr uint8_t off_i2c_reg = offsetof(nb_cpu_i2c_rec, reg);
constexpr uint8_t off_i2c_len = offsetof(nb_cpu_i2c_rec, len);
// Filled from kAddrP0, so 8 bytes are written here rather than the 4 of a number.
constexpr uint8_t off_i2c_buf = offsetof(nb_cpu_i2c_rec, buf);
constexpr uint8_t off_mdio_value = offsetof(nb_cpu_mdio_rec, value);
constexpr uint8_t off_mdio_cfg = offsetof(nb_cpu_mdio_rec, cfg);
constexpr uint8_t off_ad_value = offsetof(nb_cpu_ad80341_rec, value);

// Taking nb_mdio_read(0, 1, 2, val) through its row: 0, 1 and 2 go to offsets 0, 4 and 8, the
// record is sent with 0x4414, and on success the 4 bytes at off_mdio_value land in *val. Some rows
// send less than the entry point accepts: the core voltage and AVS setters send only their second
// number, and the efuse row sends a record of zeros. A row that copies to a pointer also names
// that pointer in need, because run does not test it again before copying.
constexpr Member kMembers[] = {
    {.id = Id::CpuTsensorTemperature, .name = "nb_get_cpu_tsensor_temperature", .cmd = 0x4401,
     .send = Send::Pointer, .need = kP0, .bad = "[%s]Invalid pointer: temp\n",
     .fail = "[%s]nb_get_cpu_tsensor_temperature failed: %d\n"},
    {.id = Id::CpuFrequency, .name = "nb_get_cpu_frequency", .cmd = 0x4402, .send = Send::Record,
     .size = sizeof(nb_cpu_word_rec), .put = {{0, kA0}}, .copy = {{0, 4, 0}}, .need = kP0,
     .bad = "[%s]Invalid pointer: freq\n", .fail = "[%s]nb_get_cpu_frequency failed: %d\n"},
    {.id = Id::CpuEndian, .name = "nb_get_cpu_endian", .cmd = 0x4403, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid pointer: endian\n", .fail = "[%s]nb_get_cpu_endian failed: %d\n"},
    {.id = Id::HwBoardType, .name = "nb_get_hw_board_type", .cmd = 0x4404, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid pointer: board_type\n", .fail = "[%s]nb_get_hw_board_type failed: %d\n"},
    {.id = Id::HwPcbVer, .name = "nb_get_hw_pcb_ver", .cmd = 0x4405, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid pointer: pcb_ver\n", .fail = "[%s]nb_get_hw_pcb_ver failed: %d\n"},
    {.id = Id::HwBomId, .name = "nb_get_hw_bom_id", .cmd = 0x4406, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid pointer: bom_id\n", .fail = "[%s]nb_get_hw_bom_id failed: %d\n"},
    {.id = Id::CpuUtilization, .name = "nb_get_cpu_utilization", .cmd = 0x4407, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}}, .copy = {{4, 4, 0}}, .need = kP0,
     .bad = "[%s]Invalid pointer: percentage\n", .fail = "[%s]nb_get_cpu_utilization failed: %d\n"},
    {.id = Id::CpuDieid, .name = "nb_get_cpu_dieid", .cmd = 0x4408, .send = Send::Record,
     .size = sizeof(nb_cpu_dieid_rec), .put = {{0, kA0}},
     .copy = {{offsetof(nb_cpu_dieid_rec, data), NB_CPU_DIEID_LEN, 0}}, .need = kP0,
     .bad = "[%s]Invalid pointer: buf\n", .fail = "[%s]nb_get_cpu_dieid failed: %d\n"},
    {.id = Id::SetLbcDrivingCurrent, .name = "nb_set_lbc_driving_current", .cmd = 0x4409, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}, {4, kA1}},
     .fail = "[%s]nb_set_lbc_driving_current failed: %d\n"},
    {.id = Id::PllStatus, .name = "nb_get_pll_status", .cmd = 0x440A, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}}, .copy = {{4, 4, 0}}, .need = kP0,
     .bad = "[%s]Invalid pointer: status\n", .fail = "[%s]nb_get_pll_status failed: %d\n"},
    {.id = Id::ApllStatus, .name = "nb_get_apll_status", .cmd = 0x440B, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}}, .copy = {{4, 4, 0}}, .need = kP0,
     .bad = "[%s]Invalid pointer: status\n", .fail = "[%s]nb_get_apll_status failed: %d\n"},
    {.id = Id::BootConfig, .name = "nb_get_boot_config", .cmd = 0x440D, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid pointer: cfg\n", .fail = "[%s]nb_get_boot_config failed: %d\n"},
    {.id = Id::CpuResetCause, .name = "nb_get_cpu_reset_cause", .cmd = 0x440E, .send = Send::Pointer,
     .need = kP0, .bad = "[%s]Invalid pointer: rst\n", .fail = "[%s]nb_get_cpu_reset_cause failed: %d\n"},
    {.id = Id::SetCpuFrequency, .name = "nb_set_cpu_frequency", .cmd = 0x440F, .send = Send::Value,
     .value = kA0, .fail = "[%s]nb_set_cpu_frequency failed: %d\n",
     .notice = "set cpu frequency to %u success\r\n", .when = When::AfterSuccess, .notice_args = {kA0}},
    {.id = Id::SetDdrFrequency, .name = "nb_set_ddr_frequency", .cmd = 0x4410, .send = Send::Value,
     .value = kA0, .fail = "[%s]nb_set_ddr_frequency failed: %d\n",
     .notice = "set ddr frequency to %u success\r\n", .when = When::AfterSuccess, .notice_args = {kA0}},
    {.id = Id::I2cConfig, .name = "nb_i2c_config", .cmd = 0x4411, .send = Send::Record,
     .size = sizeof(nb_cpu_i2c_rec), .put = {{0, kA0}, {4, kA1}, {8, kA2}},
     .fail = "[%s]nb_i2c_config(%u, %u, %u) failed: %d\n", .fail_args = {kA0, kA1, kA2},
     .notice = "I2c config((%u, %u, %u) success\r\n", .when = When::AfterSuccess,
     .notice_args = {kA0, kA1, kA2}},
    {.id = Id::I2cRead, .name = "nb_i2c_read", .cmd = 0x4412, .send = Send::Record,
     .size = sizeof(nb_cpu_i2c_rec),
     .put = {{0, kA0}, {off_i2c_dev, kA1}, {off_i2c_reg, kA2}, {off_i2c_len, kA3}, {off_i2c_buf, kAddrP0}},
     .need = kP0, .nonzero = kA3, .bad = "[%s]Invalid param: len buf\n",
     .fail = "[%s]nb_i2c_read(%u, 0x%x, 0x%x, %u) failed: %d\n", .fail_args = {kA0, kA1, kA2, kA3}},
    {.id = Id::I2cWrite, .name = "nb_i2c_write", .cmd = 0x4413, .send = Send::Record,
     .size = sizeof(nb_cpu_i2c_rec),
     .put = {{0, kA0}, {off_i2c_dev, kA1}, {off_i2c_reg, kA2}, {off_i2c_len, kA3}, {off_i2c_buf, kAddrP0}},
     .need = kP0, .nonzero = kA3, .bad = "[%s]Invalid param: len buf\n",
     .fail = "[%s]nb_i2c_write(%u, 0x%x, 0x%x, %u) failed: %d\n", .fail_args = {kA0, kA1, kA2, kA3}},
    {.id = Id::MdioRead, .name = "nb_mdio_read", .cmd = 0x4414, .send = Send::Record,
     .size = sizeof(nb_cpu_mdio_rec), .put = {{0, kA0}, {4, kA1}, {8, kA2}}, .copy = {{off_mdio_value, 4, 0}},
     .need = kP0, .bad = "[%s]Invalid params: val\n", .fail = "[%s]nb_mdio_read(%u, 0x%x, 0x%x) failed: %d\n",
     .fail_args = {kA0, kA1, kA2}},
    {.id = Id::MdioWrite, .name = "nb_mdio_write", .cmd = 0x4415, .send = Send::Record,
     .size = sizeof(nb_cpu_mdio_rec), .put = {{0, kA0}, {4, kA1}, {8, kA2}, {off_mdio_value, kA3}},
     .fail = "[%s]nb_mdio_write(%u, 0x%x, 0x%x, 0x%x) failed: %d\n", .fail_args = {kA0, kA1, kA2, kA3}},
    {.id = Id::MdioConfig, .name = "nb_mdio_config", .cmd = 0x4416, .send = Send::Record,
     .size = sizeof(nb_cpu_mdio_rec), .put = {{0, kA0}, {off_mdio_cfg, kA1}},
     .fail = "[%s]nb_mdio_config(%u, 0x%x) failed: %d\n", .fail_args = {kA0, kA1}},
    {.id = Id::Ad80341Read, .name = "nb_ad80341_read", .cmd = 0x4417, .send = Send::Record,
     .size = sizeof(nb_cpu_ad80341_rec), .put = {{0, kA0}, {4, kA1}}, .copy = {{off_ad_value, 4, 0}},
     .need = kP0, .bad = "[%s]Invalid param: value\n", .fail = "[%s]nb_ad80341_read(%u, 0x%x) failed: %d\n",
     .fail_args = {kA0, kA1}},
    {.id = Id::Ad80341Write, .name = "nb_ad80341_write", .cmd = 0x4418, .send = Send::Record,
     .size = sizeof(nb_cpu_ad80341_rec), .put = {{0, kA0}, {4, kA1}, {off_ad_value, kA2}},
     .fail = "[%s]nb_ad80341_write(%u, 0x%x, 0x%x) failed: %d\n", .fail_args = {kA0, kA1, kA2}},
    {.id = Id::SetNandcDrivingCurrent, .name = "nb_set_nandc_driving_current", .cmd = 0x4419,
     .send = Send::Record, .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}, {4, kA1}},
     .fail = "[%s]nb_set_nandc_driving_current(%u, %u) failed: %d\n", .fail_args = {kA0, kA1}},
    {.id = Id::NandcCfg, .name = "nb_get_nandc_cfg", .cmd = 0x441A, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid params: cfg\n", .fail = "[%s]nb_get_nandc_cfg failed: %d\n"},
    {.id = Id::SetWatchdog, .name = "nb_set_watchdog", .cmd = 0x441B, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}, {4, kA1}},
     .fail = "[%s]nb_set_watchdog(%u, %u) failed: %d\n", .fail_args = {kA0, kA1}},
    {.id = Id::SetWatchdogFeedTimes, .name = "nb_set_watchdog_feed_times", .cmd = 0x441C, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}, {4, kA1}},
     .fail = "[%s]nb_set_watchdog_feed_times(%u, %u) failed: %d\n", .fail_args = {kA0, kA1}},
    {.id = Id::SetWatchdogFeedPeriod, .name = "nb_set_watchdog_feed_period", .cmd = 0x441D,
     .send = Send::Record, .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}, {4, kA1}},
     .fail = "[%s]nb_set_watchdog_feed_period(%u, %u) failed: %d\n", .fail_args = {kA0, kA1}},
    {.id = Id::SetEfusePowerDown, .name = "nb_set_efuse_power_down", .cmd = 0x441E, .send = Send::Record,
     .size = sizeof(nb_cpu_word_rec), .fail = "[%s]nb_set_efuse_power_down failed: %d\n",
     .notice = "Power down efuse, system will reboot\n", .when = When::Before},
    {.id = Id::SetCpuCoreVoltage, .name = "nb_set_cpu_core_voltage", .cmd = 0x441F, .send = Send::Value,
     .value = kA1, .fail = "[%s]nb_set_cpu_core_voltage(%u) failed: %d\n", .fail_args = {kA1}},
    {.id = Id::CpuCoreVoltage, .name = "nb_get_cpu_core_voltage", .cmd = 0x4420, .send = Send::Pointer,
     .need = kP0, .bad = "[%s]Invalid params: mv\n", .fail = "[%s]nb_get_cpu_core_voltage failed: %d\n"},
    {.id = Id::GpioRead, .name = "nb_gpio_read", .cmd = 0x4421, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}}, .copy = {{4, 4, 0}}, .need = kP0,
     .bad = "[%s]read gpio ptr in NULL, pin=%u.\n", .bad_args = {kA0}, .fail = "[%s]Read gpio%u failed: %d\n",
     .fail_args = {kA0}},
    {.id = Id::GpioWrite, .name = "nb_gpio_write", .cmd = 0x4422, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}, {4, kA1}},
     .fail = "[%s]Write gpio%u out=%u failed: %d\n", .fail_args = {kA0, kA1}},
    {.id = Id::DdrStatus, .name = "nb_get_ddr_status", .cmd = 0x4423, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid pointer: status\n", .fail = "[%s]Get ddr status failed: %d\n"},
    {.id = Id::DdrHwInfo, .name = "nb_get_ddr_hw_info", .cmd = 0x4424, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid pointer: info\n", .fail = "[%s]Get ddr hardware info failed: %d\n"},
    {.id = Id::SetDdrRefreshPeriod, .name = "nb_set_ddr_refresh_period", .cmd = 0x4425, .send = Send::Value,
     .value = kA0, .fail = "[%s]Set ddr refresh period(%uns) failed: %d\n", .fail_args = {kA0},
     .notice = "Set ddr refresh period: %uns\n", .when = When::Before, .notice_args = {kA0}},
    {.id = Id::DdrRefreshPeriod, .name = "nb_get_ddr_refresh_period", .cmd = 0x4426, .send = Send::Pointer,
     .need = kP0, .bad = "[%s]Invalid pointer: ns\n", .fail = "[%s]Get ddr refresh period failed: %d\n"},
    {.id = Id::DcmCheck, .name = "nb_dcm_check", .cmd = 0x4427, .send = Send::Record,
     .size = sizeof(nb_cpu_dcm_rec), .put = {{0, kA0}}, .copy = {{offsetof(nb_cpu_dcm_rec, err), 8, 0}},
     .need = kP0, .bad = "[%s]Invalid pointer: err\n", .fail = "[%s]Dcm check failed: %d\n"},
    {.id = Id::WdtCounter, .name = "nb_get_wdt_counter", .cmd = 0x4428, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid pointer: cnt\n", .fail = "[%s]get wdt counter failed: 0x%x\r\n"},
    {.id = Id::CpuCacheStatus, .name = "nb_get_cpu_cache_status", .cmd = 0x4429, .send = Send::Pointer,
     .need = kP0, .bad = "[%s]Invalid pointer: status\n", .fail = "[%s]get cpu cache status failed: 0x%x\r\n"},
    {.id = Id::UsbHostTest, .name = "nb_usb_host_test", .cmd = 0x442A, .send = Send::Record,
     .size = sizeof(nb_cpu_usb_rec), .put = {{0, kA0}, {4, kA1}, {8, kA2}},
     .fail = "[%s]usb(%u,%u) test mode(%u) failed: 0x%x\r\n", .fail_args = {kA0, kA1, kA2}},
    {.id = Id::UsbHostGetStatus, .name = "nb_usb_host_get_status", .cmd = 0x442B, .send = Send::Record,
     .size = sizeof(nb_cpu_usb_rec), .put = {{0, kA0}, {4, kA1}},
     .copy = {{offsetof(nb_cpu_usb_rec, status), sizeof(nb_usb_host_status), 0}}, .need = kP0,
     .bad = "[%s]Invalid pointer: status\n", .fail = "[%s]usb(%u,%u) get status failed: 0x%x\r\n",
     .fail_args = {kA0, kA1}},
    {.id = Id::EnableInnerWdt, .name = "nb_enable_inner_wdt", .cmd = 0x442C, .send = Send::Value, .value = kA0,
     .fail = "[%s]enable inner wdt failed: 0x%x, ret=%d\r\n", .fail_args = {kA0}},
    {.id = Id::NandflashSize, .name = "nb_get_nandflash_size", .cmd = 0x442D, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .copy = {{0, 4, 0}, {4, 4, 1}}, .need = kP0 | kP1,
     .bad = "[%s]Invalid pointer: status\n", .fail = "[%s]nb get nandflash size failed: %d\n"},
    {.id = Id::DdrSize, .name = "nb_get_ddr_size", .cmd = 0x442E, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid pointer: size_MB\n", .fail = "[%s]nb get ddr size failed: %d\n"},
    {.id = Id::AgingNorflashCfg, .name = "nb_get_aging_norflash_cfg", .cmd = 0x442F, .send = Send::Pointer,
     .need = kP0, .bad = "[%s]Invalid pointer: status\n"},
    // The driver answers 0x442F with the whole aging NOR flash configuration
    // (nine words); it is received into a record of that size and only its
    // first word reaches the caller's single word.
    {.id = Id::FanPowerStatus, .name = "nb_get_fan_power_status", .cmd = 0x442F, .send = Send::Record,
     .size = sizeof(nb_aging_norflash_cfg), .copy = {{0, 4, 0}}, .need = kP0,
     .bad = "[%s]Invalid pointer: status\n"},
    {.id = Id::SetAvsManualStatus, .name = "nb_set_avs_manual_status", .cmd = 0x4430, .send = Send::Value,
     .value = kA1, .at_most_1 = kA1, .bad = "[%s]avs_manual_status set err! status:%d\r\n", .bad_args = {kA1},
     .fail = "[%s]nb_set_avs_manual_status failed: %d\n"},
    {.id = Id::UsbErrorCount, .name = "nb_get_usb_error_count", .cmd = 0x4432, .send = Send::Record,
     .size = sizeof(nb_cpu_usb_err_rec), .put = {{0, kA0}, {4, kA1}, {8, kA2}},
     .copy = {{offsetof(nb_cpu_usb_err_rec, count), 8, 0}}, .copy_on_failure = true, .need = kP0,
     .bad = "[%s]Invalid pointer: count\n", .fail = "[%s]get usb(%u,%u) error count failed: 0x%x\r\n",
     .fail_args = {kA0, kA1}},
    {.id = Id::EthDevUnregister, .name = "nb_eth_dev_unregister", .cmd = 0x4433, .send = Send::Pointer,
     .need = kP0, .bad = "[%s]Invalid pointer: eth_name\n"},
    {.id = Id::Cpusysinfo, .name = "nb_get_cpusysinfo", .cmd = 0x4434, .send = Send::Pointer, .need = kP0,
     .bad = "[%s]Invalid pointer: get cpusysinfo\n"},
    {.id = Id::DdrIsolateInfo, .name = "nb_bsp_get_ddr_isolate_info", .cmd = 0x4436, .send = Send::Pointer,
     .need = kP0, .bad = "[%s]Invalid pointer: isloate info\n", .fail = "[%s]nb get ddr isolate info failed: %d\n"},
    {.id = Id::CpuVersion, .name = "nb_get_cpu_version", .cmd = 0x4438, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .copy = {{0, 4, 0}, {4, 4, 1}}, .need = kP0 | kP1,
     .bad = "[%s]Invalid pointer: a\n", .bad_p1 = "[%s]Invalid pointer: b\n",
     .fail = "[%s]nb get cpu version failed: %d\n"},
    {.id = Id::GpioSetDirection, .name = "nb_gpio_set_direction", .cmd = 0x47F1, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}, {4, kA1}},
     .fail = "[%s]Write gpio%u dircetion=%u failed: %d\n", .fail_args = {kA0, kA1}},
    {.id = Id::GpioDirectionOutput, .name = "nb_gpio_direction_output", .cmd = 0x47F2, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}, {4, kA1}}},
    {.id = Id::GpioDirectionInput, .name = "nb_gpio_direction_input", .cmd = 0x47F3, .send = Send::Record,
     .size = sizeof(nb_cpu_pair_rec), .put = {{0, kA0}}},
};

// Size of the stack buffer shared by the rows. A record type larger than this one makes
// table_sound fail until the constant is raised.
constexpr size_t kMaxRecord = sizeof(nb_cpu_dieid_rec);

// Evaluated by the compiler, so a mistake in a row that these tests cover stops the build instead
// of sending a malformed request. It costs nothing at run time.
constexpr bool table_sound() {
  // Comes first because the loop below indexes kMembers up to Count, which is valid only if the
  // two lengths agree.
  if (sizeof kMembers / sizeof kMembers[0] != static_cast<size_t>(Id::Count)) return false;
  for (size_t i = 0; i < static_cast<size_t>(Id::Count); i++) {
    const Member &m = kMembers[i];
    // run picks the row by position alone, so two swapped rows would send each other's request
    // numbers.
    if (static_cast<size_t>(m.id) != i) return false;
    // Together with the field checks below, which keep fields within m.size, this bounds each
    // access run makes to its buffer.
    if (m.size > kMaxRecord) return false;
    // A moment without a text would hand the logger a null format, and a text without a moment
    // would never be printed.
    if ((m.when != When::Never) != (m.notice != nullptr)) return false;
    // Without a text, a failed check would leave bad null in run, and the request would go ahead
    // with the argument it was meant to stop.
    if ((m.need || m.nonzero || m.at_most_1) && m.bad == nullptr) return false;
    // In an 8-byte record a number at offset 4 just fits, as 4 + 4 = 8, while an address fits only
    // at offset 0.
    for (const Put &p : m.put)
      if (p.src != kNone && p.off + (p.src == kAddrP0 ? 8u : 4u) > m.size) return false;
    // Copies are limited to Record rows because with the other two kinds the buffer holds only
    // zeros, and copying would overwrite what the driver wrote. Destinations above 1 would index
    // past Args::p.
    for (const Copy &c : m.copy)
      if (c.len != 0 && (m.send != Send::Record || c.off + c.len > m.size || c.to > 1)) return false;
  }
  return true;
}
static_assert(table_sound(), "one row per member, in Id order, fields inside their records");

// The arguments of an entry point: its numbers and its pointers.
struct Args {
  // Entry points brace-initialize this with just the numbers they have, and the rest become 0:
  // {{pin}, {value}} gives w = {pin, 0, 0, 0}.
  u32 w[4];
  // Pointers an entry point does not supply are null. The memory stays the caller's; run uses it
  // only during the call.
  void *p[2];
};

// Returns 0 for kNone and kAddrP0, so callers can pass unused source slots without testing them.
// kA2 maps to w[2], as the numeric sources are consecutive from kA0.
u32 word(const Args &a, Src s) { return (s >= kA0 && s <= kA3) ? a.w[s - kA0] : 0u; }

// Checks, optional early notice, building the argument, request, copying back, then logging, in
// that order. It keeps no state between calls: the record lives on the stack and the table is
// constant. It returns BSP_NB_ERROR for a rejected argument, otherwise the driver's result, where
// 0 is success.
u32 run(Id id, const Args &a) {
  // There is no range test here; the static_assert vouches for the row of each real member, and
  // Id::Count must not be passed.
  const Member &m = kMembers[static_cast<size_t>(id)];
  // Serves as both the message and the flag: anything but null after the chain below means the
  // call is refused.
  const char *bad = nullptr;
  // The first failing test wins, pointers before numbers. With both pointers NULL,
  // nb_get_cpu_version therefore reports its first one, and the second pointer's own wording
  // appears only when the first is valid.
  if ((m.need & kP0) && a.p[0] == nullptr) bad = m.bad;
  else if ((m.need & kP1) && a.p[1] == nullptr) bad = m.bad_p1 ? m.bad_p1 : m.bad;
  else if (m.nonzero != kNone && word(a, m.nonzero) == 0) bad = m.bad;
  else if (m.at_most_1 != kNone && word(a, m.at_most_1) > 1) bad = m.bad;
  if (bad != nullptr) {
    // The number is passed whether or not the text has a conversion for it; by printf rules a
    // surplus argument is ignored. Rows without bad_args pass 0.
    __bsp_log(BSP_LOG_LEVEL_FAIL, bad, m.name, word(a, m.bad_args[0]));
    // Leaves before the request, so neither the driver nor the caller's buffers have been touched.
    return BSP_NB_ERROR;
  }
  // The efuse row announces a reboot, so its notice has to go out before the request; afterwards
  // there might be no chance to log it.
  if (m.when == When::Before)
    __bsp_log(BSP_LOG_LEVEL_NOTICE, m.notice, word(a, m.notice_args[0]), word(a, m.notice_args[1]),
              word(a, m.notice_args[2]));

  // Zero-filling gives the driver 0 in fields no row entry sets, and keeps stray stack contents
  // from reaching the caller if the driver leaves a field unwritten. The alignment suits the
  // 64-bit members some records carry.
  alignas(8) u8 rec[kMaxRecord] = {};
  unsigned long arg = 0;
  switch (m.send) {
    case Send::Pointer:
      // No length accompanies the pointer, so the caller must supply an object as large as the one
      // this request number works on.
      arg = reinterpret_cast<unsigned long>(a.p[0]);
      break;
    case Send::Value:
      // The 32-bit number is widened without sign extension, so the upper half of a 64-bit
      // argument is zero.
      arg = word(a, m.value);
      break;
    case Send::Record:
      // For nb_i2c_read(1, 0x50, 0x10, 4, buf) this stores 1 at offset 0, 0x50 at dev, 0x10 at
      // reg, 4 at len and the address of buf at buf.
      for (const Put &p : m.put) {
        if (p.src == kAddrP0) {
          // Going through a u64 makes the stored address 8 bytes wide whatever the pointer size.
          // The data behind it is not copied here, so these rows have no copy entries.
          u64 addr = reinterpret_cast<uintptr_t>(a.p[0]);
          memcpy_s(rec + p.off, sizeof rec - p.off, &addr, sizeof addr);
        } else if (p.src != kNone) {
          // Held in a local so that exactly 4 bytes are copied, with no assumption about the
          // record's type at that offset.
          u32 v = word(a, p.src);
          memcpy_s(rec + p.off, sizeof rec - p.off, &v, sizeof v);
        }
      }
      // The driver reads and answers in this same buffer, which is why the copies below take their
      // bytes from rec.
      arg = reinterpret_cast<unsigned long>(rec);
      break;
  }

  // Any result other than 0 counts as failure and is handed to the caller unchanged.
  u32 r = dev_ioctl(kCpuMisc, m.cmd, arg);
  // Pointer and Value rows pass through here with nothing to do, since their copy lengths are 0.
  // This comes before the failure branch returns so that copy_on_failure rows still deliver their
  // bytes.
  if (r == 0 || m.copy_on_failure)
    for (const Copy &c : m.copy)
      if (c.len != 0) memcpy_s(a.p[c.to], c.len, rec + c.off, c.len);
  if (r != 0) {
    if (m.fail != nullptr) {
      // The words named by the row, then the result, in that order.
      u32 v[5] = {};
      // Counts the words stored so far, closing gaps left by kNone. A failed nb_gpio_write(5, 1)
      // yields v = {5, 1, r, 0, 0}; a row with no fail_args has the result in v[0].
      size_t n = 0;
      for (Src s : m.fail_args)
        if (s != kNone) v[n++] = word(a, s);
      // Four words at most precede the result, so it always fits in the five slots.
      v[n] = r;
      __bsp_log(BSP_LOG_LEVEL_FAIL, m.fail, m.name, v[0], v[1], v[2], v[3], v[4]);
    }
    // Reached with or without a failure text, so a silent row still reports the error to its
    // caller.
    return r;
  }
  // Failures have already returned, so the success notices of the frequency and I2C setup rows are
  // printed only for accepted requests.
  if (m.when == When::AfterSuccess)
    __bsp_log(BSP_LOG_LEVEL_NOTICE, m.notice, word(a, m.notice_args[0]), word(a, m.notice_args[1]),
              word(a, m.notice_args[2]));
  return 0;
}

// Lets entry points with const parameters fill Args::p, which is not const. The rows that use it
// have no copy entries, so run itself never writes through the result.
void *mut(const void *p) { return const_cast<void *>(p); }

}  // namespace
}  // namespace bsp::nb

using bsp::nb::Id;
using bsp::nb::run;
using bsp::nb::mut;

// ---- Entry points of the table --------------------------------------------
extern "C" {

// The first argument is accepted but not forwarded; whatever the caller passes, the same request
// is sent. nb_get_cpu_core_voltage and nb_get_ddr_status do likewise.
BSP_API u32 nb_get_cpu_tsensor_temperature(u32, u32 *temp) { return run(Id::CpuTsensorTemperature, {{}, {temp}}); }
BSP_API u32 nb_get_cpu_frequency(u32 cpu, u32 *freq) { return run(Id::CpuFrequency, {{cpu}, {freq}}); }
BSP_API u32 nb_get_cpu_endian(u32 *endian) { return run(Id::CpuEndian, {{}, {endian}}); }
BSP_API u32 nb_get_hw_board_type(u32 *board_type) { return run(Id::HwBoardType, {{}, {board_type}}); }
BSP_API u32 nb_get_hw_pcb_ver(u32 *pcb_ver) { return run(Id::HwPcbVer, {{}, {pcb_ver}}); }
BSP_API u32 nb_get_hw_bom_id(u32 *bom_id) { return run(Id::HwBomId, {{}, {bom_id}}); }
BSP_API u32 nb_get_cpu_utilization(u32 cpu, u32 *percentage) { return run(Id::CpuUtilization, {{cpu}, {percentage}}); }
// buf must hold at least NB_CPU_DIEID_LEN bytes, which are copied in full on success whatever the
// index.
BSP_API u32 nb_get_cpu_dieid(u32 index, u8 *buf) { return run(Id::CpuDieid, {{index}, {buf}}); }
BSP_API u32 nb_set_lbc_driving_current(u32 a, u32 b) { return run(Id::SetLbcDrivingCurrent, {{a, b}, {}}); }
BSP_API u32 nb_get_pll_status(u32 index, u32 *status) { return run(Id::PllStatus, {{index}, {status}}); }
BSP_API u32 nb_get_apll_status(u32 index, u32 *status) { return run(Id::ApllStatus, {{index}, {status}}); }
BSP_API u32 nb_get_boot_config(void *cfg) { return run(Id::BootConfig, {{}, {cfg}}); }
BSP_API u32 nb_get_cpu_reset_cause(nb_cpu_reset_cause *rst) { return run(Id::CpuResetCause, {{}, {rst}}); }
BSP_API u32 nb_set_cpu_frequency(u32 freq) { return run(Id::SetCpuFrequency, {{freq}, {}}); }
BSP_API u32 nb_set_ddr_frequency(u32 freq) { return run(Id::SetDdrFrequency, {{freq}, {}}); }
BSP_API u32 nb_i2c_config(u32 bus, u32 a, u32 b) { return run(Id::I2cConfig, {{bus, a, b}, {}}); }
// A len of 0 or a NULL buf is refused with one shared message. The driver receives the address of
// buf inside the record, so buf must hold len bytes.
BSP_API u32 nb_i2c_read(u32 bus, u32 dev, u32 reg, u32 len, u8 *buf) {
  return run(Id::I2cRead, {{bus, dev, reg, len}, {buf}});
}
BSP_API u32 nb_i2c_write(u32 bus, u32 dev, u32 reg, u32 len, const u8 *buf) {
  return run(Id::I2cWrite, {{bus, dev, reg, len}, {mut(buf)}});
}
BSP_API u32 nb_mdio_read(u32 bus, u32 phy, u32 reg, u32 *val) { return run(Id::MdioRead, {{bus, phy, reg}, {val}}); }
BSP_API u32 nb_mdio_write(u32 bus, u32 phy, u32 reg, u32 val) { return run(Id::MdioWrite, {{bus, phy, reg, val}, {}}); }
BSP_API u32 nb_mdio_config(u32 bus, u32 cfg) { return run(Id::MdioConfig, {{bus, cfg}, {}}); }
BSP_API u32 nb_ad80341_read(u32 chip, u32 reg, u32 *value) { return run(Id::Ad80341Read, {{chip, reg}, {value}}); }
BSP_API u32 nb_ad80341_write(u32 chip, u32 reg, u32 value) { return run(Id::Ad80341Write, {{chip, reg, value}, {}}); }
BSP_API u32 nb_set_nandc_driving_current(u32 a, u32 b) { return run(Id::SetNandcDrivingCurrent, {{a, b}, {}}); }
BSP_API u32 nb_get_nandc_cfg(void *cfg) { return run(Id::NandcCfg, {{}, {cfg}}); }
BSP_API u32 nb_set_watchdog(u32 a, u32 b) { return run(Id::SetWatchdog, {{a, b}, {}}); }
BSP_API u32 nb_set_watchdog_feed_times(u32 a, u32 b) { return run(Id::SetWatchdogFeedTimes, {{a, b}, {}}); }
BSP_API u32 nb_set_watchdog_feed_period(u32 a, u32 b) { return run(Id::SetWatchdogFeedPeriod, {{a, b}, {}}); }
BSP_API u32 nb_set_efuse_power_down(void) { return run(Id::SetEfusePowerDown, {{}, {}}); }
// Only mv reaches the driver; index is neither sent nor logged.
BSP_API u32 nb_set_cpu_core_voltage(u32 index, u32 mv) { return run(Id::SetCpuCoreVoltage, {{index, mv}, {}}); }
BSP_API u32 nb_get_cpu_core_voltage(u32, u32 *mv) { return run(Id::CpuCoreVoltage, {{}, {mv}}); }
BSP_API u32 nb_gpio_read(u32 pin, u32 *value) { return run(Id::GpioRead, {{pin}, {value}}); }
BSP_API u32 nb_gpio_write(u32 pin, u32 value) { return run(Id::GpioWrite, {{pin, value}, {}}); }
BSP_API u32 nb_get_ddr_status(u32, void *status) { return run(Id::DdrStatus, {{}, {status}}); }
BSP_API u32 nb_get_ddr_hw_info(void *info) { return run(Id::DdrHwInfo, {{}, {info}}); }
BSP_API u32 nb_set_ddr_refresh_period(u32 ns) { return run(Id::SetDdrRefreshPeriod, {{ns}, {}}); }
BSP_API u32 nb_get_ddr_refresh_period(u32 *ns) { return run(Id::DdrRefreshPeriod, {{}, {ns}}); }
BSP_API u32 nb_dcm_check(u32 index, u64 *err) { return run(Id::DcmCheck, {{index}, {err}}); }
BSP_API u32 nb_get_wdt_counter(u32 *cnt) { return run(Id::WdtCounter, {{}, {cnt}}); }
BSP_API u32 nb_get_cpu_cache_status(void *status) { return run(Id::CpuCacheStatus, {{}, {status}}); }
BSP_API u32 nb_usb_host_test(u32 ctrl, u32 port, u32 mode) { return run(Id::UsbHostTest, {{ctrl, port, mode}, {}}); }
BSP_API u32 nb_usb_host_get_status(u32 ctrl, u32 port, nb_usb_host_status *status) {
  return run(Id::UsbHostGetStatus, {{ctrl, port}, {status}});
}
BSP_API u32 nb_enable_inner_wdt(u32 value) { return run(Id::EnableInnerWdt, {{value}, {}}); }
// Both pointers are mandatory even if only one value is wanted, and they are filled from
// consecutive words of one answer.
BSP_API u32 nb_get_nandflash_size(u32 *a, u32 *b) { return run(Id::NandflashSize, {{}, {a, b}}); }
BSP_API u32 nb_get_ddr_size(u32 *size_MB) { return run(Id::DdrSize, {{}, {size_MB}}); }
// The driver writes the whole structure straight into cfg, whereas nb_get_fan_power_status sends
// the same request and passes on only the first word.
BSP_API u32 nb_get_aging_norflash_cfg(nb_aging_norflash_cfg *cfg) { return run(Id::AgingNorflashCfg, {{}, {cfg}}); }
BSP_API u32 nb_get_fan_power_status(u32 *status) { return run(Id::FanPowerStatus, {{}, {status}}); }
// A status of 2 or more is refused before any request is made. index takes no part: it is neither
// checked nor sent.
BSP_API u32 nb_set_avs_manual_status(u32 index, u32 status) { return run(Id::SetAvsManualStatus, {{index, status}, {}}); }
// *count is overwritten even when the call fails, so callers must go by the result and not expect
// an earlier value to survive. kind is sent to the driver but left out of the failure message.
BSP_API u32 nb_get_usb_error_count(u32 ctrl, u32 port, u32 kind, u64 *count) {
  return run(Id::UsbErrorCount, {{ctrl, port, kind}, {count}});
}
// The name's address itself is the request argument, so the string must stay valid until the call
// returns. Failures are returned without a log line.
BSP_API u32 nb_eth_dev_unregister(const char *eth_name) { return run(Id::EthDevUnregister, {{}, {mut(eth_name)}}); }
BSP_API u32 nb_get_cpusysinfo(void *info) { return run(Id::Cpusysinfo, {{}, {info}}); }
BSP_API u32 nb_bsp_get_ddr_isolate_info(void *info) { return run(Id::DdrIsolateInfo, {{}, {info}}); }
BSP_API u32 nb_get_cpu_version(u32 *a, u32 *b) { return run(Id::CpuVersion, {{}, {a, b}}); }
BSP_API u32 nb_gpio_set_direction(u32 pin, u32 dir) { return run(Id::GpioSetDirection, {{pin, dir}, {}}); }
BSP_API u32 nb_gpio_direction_output(u32 pin, u32 value) { return run(Id::GpioDirectionOutput, {{pin, value}, {}}); }
BSP_API u32 nb_gpio_direction_input(u32 pin) { return run(Id::GpioDirectionInput, {{pin}, {}}); }

// ---- Members that do not follow the pattern --------------------------------

BSP_API u32 nb_get_ddr_ctl_hw_info(u32, void *info) {
  // Tested here although run would also catch it, so that the message carries this function's
  // name. The numeric argument is ignored.
  if (info == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]param is NULL\n", __func__);
    return BSP_NB_ERROR;
  }
  return nb_get_ddr_hw_info(info);
}

// Returns a string with static storage that the caller must not free. nullptr means the causes
// could not be read; an index or a code outside the known range gives "Invalid" instead.
BSP_API const char *nb_get_reset_cause_string(u32 index) {
  // The position is the cause code: 1 is "PowerOn", 3 is "InnerWDT" and 8, the highest, is
  // "SelfDef". Reordering the names would change what a code is reported as.
  static const char *const kNames[] = {"Invalid", "PowerOn", "GlbSoft",   "InnerWDT", "CAN",
                                       "Button",  "GlbWDT",  "CpuSubWDT", "SelfDef"};
  nb_cpu_reset_cause rst = {};
  u32 r = nb_get_cpu_reset_cause(&rst);
  // run has already logged its own line by now, so a failure leaves two messages, the second
  // naming this function.
  if (r != 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]nb_get_cpu_reset_cause failed: 0x%x\n", __func__, r);
    return nullptr;
  }
  // The index is tested only after the read, so a failing driver yields nullptr even for an index
  // that is out of range.
  if (index >= sizeof rst.cause / sizeof rst.cause[0]) return kNames[0];
  u32 code = rst.cause[index];
  // A code of 9 or more falls back to "Invalid", which keeps the lookup inside the table if the
  // driver reports a cause without a name here.
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : kNames[0];
}

}  // extern "C"

namespace {

// Steps over the key's tail to the first space, vertical tab or end of the
// text, then reads an unsigned number whose base follows its prefix.
bool meminfo_value(const char *text, const char *key, unsigned long *value, const char **end) {
  // Finds the first occurrence, so text must be NUL-terminated. For "MemTotal:   2000 kB" p ends
  // up on the first space after the colon, strtoul skips the blanks and reads 2000, and *end
  // points at " kB".
  const char *p = strstr(text, key);
  // A missing key leaves *value and *end as they were.
  if (p == nullptr) return false;
  p += strlen(key);
  while (*p != '\0' && *p != ' ' && *p != '\v') p++;
  // If no digits follow, strtoul yields 0 and leaves e at p, so *end is valid in that case too.
  char *e = nullptr;
  *value = strtoul(p, &e, 0);
  *end = e;
  // Means that the key was found, not that a number followed it; the caller has to judge a value
  // of 0 itself.
  return true;
}

}  // namespace

extern "C" {

// Computes the used share of memory as (MemTotal - MemFree) * 100 / MemTotal. MemFree does not
// include the page cache, so cached file data counts as used. *percentage is written only on
// success, and opening, reading, parsing and an implausible free value each have their own error
// code.
BSP_API u32 nb_get_ddr_utilization(u32 *percentage) {
  static const char kMeminfo[] = "/proc/meminfo";
  // Tag for the parse failures below; the other messages of this function carry __func__, so a log
  // search needs both names.
  static const char kParser[] = "set_ddr_memory";
  if (percentage == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid pointer: percentage\n", __func__);
    return BSP_NB_ERROR;
  }
  // Zero-filled and read to one byte short of its size, so the text stays terminated for strstr
  // even when the read fills it. Only the start of the file is needed, as the kernel prints
  // MemTotal and MemFree first.
  char buf[1000] = {};
  {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
    // keeps the descriptor from leaking into a program started by another thread.
    bsp::port::Fd fd(bsp::port::open(kMeminfo, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
      __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Open %s failed: %d\r\n", __func__, kMeminfo, errno);
      return NB_DDR_UTIL_ERR_OPEN;
    }
    ssize_t n = bsp::port::read(fd.get(), buf, sizeof buf - 1);
    // Saved before closing, since close may change errno and the read error is reported
    // afterwards.
    int err = errno;
    // A failed close is only logged; the text already read is still used.
    if (fd.reset() != 0) __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]get ddr tuilization, close failed.\r\n", __func__);
    // A read of 0 bytes passes this test and leaves buf empty, which then ends as a parse error
    // because MemTotal is not found.
    if (n < 0) {
      __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Read %s failed: %d\r\n", __func__, kMeminfo, err);
      return NB_DDR_UTIL_ERR_READ;
    }
  }
  unsigned long total = 0, free_kb = 0;
  const char *end = nullptr;
  if (!meminfo_value(buf, "MemTotal:", &total, &end)) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Get  memory failed\r\n", kParser);
    return NB_DDR_UTIL_ERR_PARSE;
  }
  // Guards the division below and also catches a MemTotal line with no digits, which parses as 0.
  if (total == 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Get total memory failed\r\n", kParser);
    return NB_DDR_UTIL_ERR_PARSE;
  }
  // Searching from the end of the previous number means MemFree is found only after MemTotal, the
  // order the kernel prints them in.
  if (!meminfo_value(end, "MemFree:", &free_kb, &end)) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Get  memory failed\r\n", kParser);
    return NB_DDR_UTIL_ERR_PARSE;
  }
  // The subtraction below is unsigned and would wrap to a huge value if free exceeded total.
  if (free_kb > total) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid free mem: total=%lu, free=%lu\r\n", __func__, total, free_kb);
    return NB_DDR_UTIL_ERR_FREE;
  }
  // The fraction is dropped: total 2000 and free 500 give 75, total 3 and free 1 give 66. The
  // 64-bit type leaves room for the multiplication by 100 where unsigned long is 32 bits.
  u32 pct = static_cast<u32>((static_cast<u64>(total) - free_kb) * 100u / total);
  __bsp_log(BSP_LOG_LEVEL_DETAIL, "total=%lu, free=%lu, percentage=%u\r\n", total, free_kb, pct);
  *percentage = pct;
  return 0;
}

BSP_API u64 nb_get_syscnt(void) { return bsp::arch::virtual_counter(); }
BSP_API u64 nb_get_syscnt_freq(void) { return bsp::arch::counter_frequency(); }

// Returns 0 both when the type was read and when the node could not be opened. A caller that must
// tell the two apart should preset *cpu_type to a value of its own and see whether it changed.
BSP_API u32 nb_get_cpu_type(u32 *cpu_type) {
  if (cpu_type == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid pointer: cpu_type\n", __func__);
    return BSP_NB_ERROR;
  }
  bsp::nb::sysctl::Result r = bsp::nb::sysctl::request(bsp::nb::sysctl::kGetCpuType, 0ul);
  // A missing system-control node leaves the caller's value as it was.
  if (!r.opened) return 0;
  // A close failure does not spoil an answer already received, so it is logged and the result is
  // still evaluated.
  if (r.close_ret != 0)
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]get cpu type, close file failed, res: %d\n", __func__, r.close_ret);
  // The request's return value is itself the CPU type, so only negative values can mean an error.
  // They are returned as their unsigned bit pattern: -1 becomes 0xFFFFFFFF.
  if (r.ret < 0) return static_cast<u32>(r.ret);
  *cpu_type = static_cast<u32>(r.ret);
  return 0;
}

// Fetches the snapshot as terminated text of at most len - 1 characters. Ruling out a len of 0 is
// also what keeps outbuf[len - 1] below inside the buffer.
BSP_API u32 nb_get_reset_snapshot_info(u8 *outbuf, u32 len) {
  if (outbuf == nullptr || len == 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL,
              "[%s]Invalid pointer in get reset snapshot info: outbuff or buff_len(%d)\n", __func__, len);
    return BSP_NB_ERROR;
  }
  // Done before the request so that the caller finds an empty string, not old contents, if the
  // driver writes nothing.
  bsp::memset_s(outbuf, len, 0, len);
  nb_dfx_snapshot_rec rec = {};
  // The record carries only the address and the length. The driver's output goes straight into
  // outbuf, so nothing is copied back from rec.
  rec.buf = reinterpret_cast<uintptr_t>(outbuf);
  rec.len = len;
  u32 r = bsp::nb::dev_ioctl("/dev/ng_cpu_dfx0", 0x4FEAu, &rec);
  // Overwrites the last byte on success and failure alike, so the text is terminated even if the
  // driver filled the whole buffer. With a len of 1 the result is therefore always empty.
  outbuf[len - 1] = 0;
  return r;
}

BSP_API u32 nb_cpu_dfx_oper(void) { return 0; }

}  // extern "C"
