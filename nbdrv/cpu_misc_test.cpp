// The CPU and board family against the fake CPU driver: for every member the
// request sent, its argument bytes, what reaches the caller, and the
// messages for a bad argument, a failing request and the notices.
#include <errno.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/log.h"
#include "bsp/nb_cpu.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/cpu_misc.h"
#include "sim/drivers/ng_cpu_dfx.h"
#include "sim/drivers/tovi_sysctl.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both buffers of Out start full of this byte, so a byte that no longer holds it was written by
// the call. A stray write of 0xCC itself would go unnoticed, so test answers should keep that
// value out of places where an overrun could land.
constexpr u8 kGuard = 0xCC;
// Deliberately neither 0 nor -1: a member that turned a failing result into its own all-ones code,
// or into success, would then be told apart from one that passes the driver's number on.
constexpr int kFailRet = 0x123;  // "291" with %d, "0x123" with 0x%x

// Turns words into the bytes they occupy in this machine's memory, so the result can be compared
// with raw request records and output buffers. On a little-endian host 0x11223344 becomes 44 33 22
// 11. The empty case skips memcpy because data() of an empty vector may be null.
std::vector<u8> bytes_of(const std::vector<u32> &w) {
  std::vector<u8> b(w.size() * 4);
  if (!w.empty()) memcpy(b.data(), w.data(), b.size());
  return b;
}

// Output buffers handed to a member, pre-filled with guard bytes.
struct Out {
  // Tests cast this buffer to u32, u64 and record pointers, hence the alignment to 8. The longest
  // output in the table is 33 words, 132 bytes, which leaves 28 guard bytes behind it to catch an
  // overrun.
  alignas(8) u8 a[160];
  // Used only by the members that return two values through two pointers. For the others it must
  // still be full of guard bytes after the call.
  alignas(8) u8 b[16];
  Out() {
    memset(a, kGuard, sizeof a);
    memset(b, kGuard, sizeof b);
  }
  u32 *a32() { return reinterpret_cast<u32 *>(a); }
  u32 *b32() { return reinterpret_cast<u32 *>(b); }
};

// How the argument reaches the driver.
enum class Kind { Pointer, Value, Record, Unchecked };

// One row of the table that three tests walk: the success, the bad argument and the failing
// request. The rows use designated initializers, which must follow the order of declaration, so a
// new field has to be named in the rows at the position it has here.
struct Case {
  const char *name;
  u32 cmd;
  Kind kind;
  // Runs the member with good arguments. The success test and the failure test both call it, each
  // with a fresh Out, so it must keep no state between calls.
  std::function<u32(Out &)> call;
  std::function<u32()> bad_call = {};  // a call with a bad argument; empty: none checked
  std::string bad_msg = "";
  // Compared byte for byte including the length, so the zeros at the end count: {3, 0} means an
  // eight-byte record whose second word the member must have cleared before sending.
  std::vector<u32> sent = {};          // Record: the record's words as sent
  // The address is known only at run time, so the row holds two zero words in its place. With
  // index 6 the test writes the address over words 6 and 7, bytes 24 to 31. A value of -1 means
  // the record holds no address.
  int addr_word = -1;                  // Record: word index of the u64 address of Out::a
  unsigned long value = 0;             // Value: the number sent
  // May be longer than what the caller should receive: the nb_i2c_read row answers eight bytes for
  // a length of 4, and only the first four may arrive.
  std::vector<u32> answer = {};        // what the driver writes
  // The words expected at the start of Out::a and Out::b after success. A list left empty is a
  // check too: that buffer must be untouched from its first byte.
  std::vector<u32> out_a = {}, out_b = {};
  // An empty text also asserts something: the output of the failing call must then not contain the
  // word "failed".
  std::string fail_msg = "";           // with the result kFailRet; empty: no message
  std::string notice = "";
  // True when the member prints the notice ahead of the request, so it shows up even if the
  // request then fails. When false, the notice reports success and must be absent after a failure.
  bool notice_before = false;
  // Set for a member that hands back the record's value whatever the result was. It exempts the
  // row from the check that a failed call leaves the buffers alone.
  bool copy_on_failure = false;
};

// Gives n words that differ from one another in all four bytes, so a copy that is shifted, swapped
// or cut short shows up. For example seq(0x21, 5) starts 0x21, 0x01010122, 0x02020223.
std::vector<u32> seq(u32 first, size_t n) {
  std::vector<u32> v(n);
  for (size_t i = 0; i < n; i++) v[i] = first + static_cast<u32>(i) * 0x01010101u;
  return v;
}

// Pads a record to n words with zeros: zeros_after({3, 1}, 8) is 3, 1 and six zeros. A head longer
// than n would be cut, since resize also shrinks.
std::vector<u32> zeros_after(std::vector<u32> head, size_t n) {
  head.resize(n, 0);
  return head;
}

// The table is built on the first call and lives until the program ends, so references into it
// stay valid. Request 0x442F stands in two rows with different answers; this works because the
// tests set a row's answer just before calling its member.
const std::vector<Case> &cases() {
  static const std::vector<Case> k = {
      {.name = "nb_get_cpu_tsensor_temperature", .cmd = 0x4401, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_cpu_tsensor_temperature(9, o.a32()); },
       .bad_call = [] { return nb_get_cpu_tsensor_temperature(9, nullptr); },
       .bad_msg = "[nb_get_cpu_tsensor_temperature]Invalid pointer: temp\n", .answer = {55}, .out_a = {55},
       .fail_msg = "[nb_get_cpu_tsensor_temperature]nb_get_cpu_tsensor_temperature failed: 291\n"},
      {.name = "nb_get_cpu_frequency", .cmd = 0x4402, .kind = Kind::Record,
       .call = [](Out &o) { return nb_get_cpu_frequency(3, o.a32()); },
       .bad_call = [] { return nb_get_cpu_frequency(3, nullptr); },
       .bad_msg = "[nb_get_cpu_frequency]Invalid pointer: freq\n", .sent = {3}, .answer = {1800},
       .out_a = {1800}, .fail_msg = "[nb_get_cpu_frequency]nb_get_cpu_frequency failed: 291\n"},
      {.name = "nb_get_cpu_endian", .cmd = 0x4403, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_cpu_endian(o.a32()); },
       .bad_call = [] { return nb_get_cpu_endian(nullptr); },
       .bad_msg = "[nb_get_cpu_endian]Invalid pointer: endian\n", .answer = {1}, .out_a = {1},
       .fail_msg = "[nb_get_cpu_endian]nb_get_cpu_endian failed: 291\n"},
      {.name = "nb_get_hw_board_type", .cmd = 0x4404, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_hw_board_type(o.a32()); },
       .bad_call = [] { return nb_get_hw_board_type(nullptr); },
       .bad_msg = "[nb_get_hw_board_type]Invalid pointer: board_type\n", .answer = {0x2A}, .out_a = {0x2A},
       .fail_msg = "[nb_get_hw_board_type]nb_get_hw_board_type failed: 291\n"},
      {.name = "nb_get_hw_pcb_ver", .cmd = 0x4405, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_hw_pcb_ver(o.a32()); },
       .bad_call = [] { return nb_get_hw_pcb_ver(nullptr); },
       .bad_msg = "[nb_get_hw_pcb_ver]Invalid pointer: pcb_ver\n", .answer = {4}, .out_a = {4},
       .fail_msg = "[nb_get_hw_pcb_ver]nb_get_hw_pcb_ver failed: 291\n"},
      {.name = "nb_get_hw_bom_id", .cmd = 0x4406, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_hw_bom_id(o.a32()); },
       .bad_call = [] { return nb_get_hw_bom_id(nullptr); },
       .bad_msg = "[nb_get_hw_bom_id]Invalid pointer: bom_id\n", .answer = {7}, .out_a = {7},
       .fail_msg = "[nb_get_hw_bom_id]nb_get_hw_bom_id failed: 291\n"},
      {.name = "nb_get_cpu_utilization", .cmd = 0x4407, .kind = Kind::Record,
       .call = [](Out &o) { return nb_get_cpu_utilization(3, o.a32()); },
       .bad_call = [] { return nb_get_cpu_utilization(3, nullptr); },
       .bad_msg = "[nb_get_cpu_utilization]Invalid pointer: percentage\n", .sent = {3, 0}, .answer = {42},
       .out_a = {42}, .fail_msg = "[nb_get_cpu_utilization]nb_get_cpu_utilization failed: 291\n"},
      {.name = "nb_get_cpu_dieid", .cmd = 0x4408, .kind = Kind::Record,
       .call = [](Out &o) { return nb_get_cpu_dieid(3, o.a); },
       .bad_call = [] { return nb_get_cpu_dieid(3, nullptr); }, .bad_msg = "[nb_get_cpu_dieid]Invalid pointer: buf\n",
       .sent = zeros_after({3}, 34), .answer = seq(0x11, 33), .out_a = seq(0x11, 33),
       .fail_msg = "[nb_get_cpu_dieid]nb_get_cpu_dieid failed: 291\n"},
      {.name = "nb_set_lbc_driving_current", .cmd = 0x4409, .kind = Kind::Record,
       .call = [](Out &) { return nb_set_lbc_driving_current(3, 0x51); }, .sent = {3, 0x51},
       .fail_msg = "[nb_set_lbc_driving_current]nb_set_lbc_driving_current failed: 291\n"},
      {.name = "nb_get_pll_status", .cmd = 0x440A, .kind = Kind::Record,
       .call = [](Out &o) { return nb_get_pll_status(3, o.a32()); },
       .bad_call = [] { return nb_get_pll_status(3, nullptr); },
       .bad_msg = "[nb_get_pll_status]Invalid pointer: status\n", .sent = {3, 0}, .answer = {1}, .out_a = {1},
       .fail_msg = "[nb_get_pll_status]nb_get_pll_status failed: 291\n"},
      {.name = "nb_get_apll_status", .cmd = 0x440B, .kind = Kind::Record,
       .call = [](Out &o) { return nb_get_apll_status(3, o.a32()); },
       .bad_call = [] { return nb_get_apll_status(3, nullptr); },
       .bad_msg = "[nb_get_apll_status]Invalid pointer: status\n", .sent = {3, 0}, .answer = {2}, .out_a = {2},
       .fail_msg = "[nb_get_apll_status]nb_get_apll_status failed: 291\n"},
      {.name = "nb_get_boot_config", .cmd = 0x440D, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_boot_config(o.a); },
       .bad_call = [] { return nb_get_boot_config(nullptr); }, .bad_msg = "[nb_get_boot_config]Invalid pointer: cfg\n",
       .answer = {0xB0070001, 2}, .out_a = {0xB0070001, 2},
       .fail_msg = "[nb_get_boot_config]nb_get_boot_config failed: 291\n"},
      {.name = "nb_get_cpu_reset_cause", .cmd = 0x440E, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_cpu_reset_cause(reinterpret_cast<nb_cpu_reset_cause *>(o.a)); },
       .bad_call = [] { return nb_get_cpu_reset_cause(nullptr); },
       .bad_msg = "[nb_get_cpu_reset_cause]Invalid pointer: rst\n", .answer = seq(0, 11), .out_a = seq(0, 11),
       .fail_msg = "[nb_get_cpu_reset_cause]nb_get_cpu_reset_cause failed: 291\n"},
      {.name = "nb_set_cpu_frequency", .cmd = 0x440F, .kind = Kind::Value,
       .call = [](Out &) { return nb_set_cpu_frequency(1500); }, .value = 1500,
       .fail_msg = "[nb_set_cpu_frequency]nb_set_cpu_frequency failed: 291\n",
       .notice = "set cpu frequency to 1500 success\r\n"},
      {.name = "nb_set_ddr_frequency", .cmd = 0x4410, .kind = Kind::Value,
       .call = [](Out &) { return nb_set_ddr_frequency(800); }, .value = 800,
       .fail_msg = "[nb_set_ddr_frequency]nb_set_ddr_frequency failed: 291\n",
       .notice = "set ddr frequency to 800 success\r\n"},
      {.name = "nb_i2c_config", .cmd = 0x4411, .kind = Kind::Record,
       .call = [](Out &) { return nb_i2c_config(3, 0x51, 0x62); }, .sent = zeros_after({3, 0x51, 0x62}, 8),
       .fail_msg = "[nb_i2c_config]nb_i2c_config(3, 81, 98) failed: 291\n",
       .notice = "I2c config((3, 81, 98) success\r\n"},
      {.name = "nb_i2c_read", .cmd = 0x4412, .kind = Kind::Record,
       .call = [](Out &o) { return nb_i2c_read(3, 0x51, 0x62, 4, o.a); },
       .bad_call = [] { return nb_i2c_read(3, 0x51, 0x62, 4, nullptr); },
       .bad_msg = "[nb_i2c_read]Invalid param: len buf\n", .sent = {3, 0, 0, 0x51, 0x62, 4, 0, 0}, .addr_word = 6,
       .answer = {0xDDCCBBAA, 0x11111111}, .out_a = {0xDDCCBBAA},  // only len bytes
       .fail_msg = "[nb_i2c_read]nb_i2c_read(3, 0x51, 0x62, 4) failed: 291\n"},
      {.name = "nb_i2c_write", .cmd = 0x4413, .kind = Kind::Record,
       .call = [](Out &o) { return nb_i2c_write(3, 0x51, 0x62, 4, o.a); },
       .bad_call = [] { return nb_i2c_write(3, 0x51, 0x62, 4, nullptr); },
       .bad_msg = "[nb_i2c_write]Invalid param: len buf\n", .sent = {3, 0, 0, 0x51, 0x62, 4, 0, 0}, .addr_word = 6,
       .fail_msg = "[nb_i2c_write]nb_i2c_write(3, 0x51, 0x62, 4) failed: 291\n"},
      {.name = "nb_mdio_read", .cmd = 0x4414, .kind = Kind::Record,
       .call = [](Out &o) { return nb_mdio_read(3, 0x51, 0x62, o.a32()); },
       .bad_call = [] { return nb_mdio_read(3, 0x51, 0x62, nullptr); },
       .bad_msg = "[nb_mdio_read]Invalid params: val\n", .sent = {3, 0x51, 0x62, 0, 0}, .answer = {0xBEEF},
       .out_a = {0xBEEF}, .fail_msg = "[nb_mdio_read]nb_mdio_read(3, 0x51, 0x62) failed: 291\n"},
      {.name = "nb_mdio_write", .cmd = 0x4415, .kind = Kind::Record,
       .call = [](Out &) { return nb_mdio_write(3, 0x51, 0x62, 0x73); }, .sent = {3, 0x51, 0x62, 0x73, 0},
       .fail_msg = "[nb_mdio_write]nb_mdio_write(3, 0x51, 0x62, 0x73) failed: 291\n"},
      {.name = "nb_mdio_config", .cmd = 0x4416, .kind = Kind::Record,
       .call = [](Out &) { return nb_mdio_config(3, 0x51); }, .sent = {3, 0, 0, 0, 0x51},
       .fail_msg = "[nb_mdio_config]nb_mdio_config(3, 0x51) failed: 291\n"},
      {.name = "nb_ad80341_read", .cmd = 0x4417, .kind = Kind::Record,
       .call = [](Out &o) { return nb_ad80341_read(3, 0x51, o.a32()); },
       .bad_call = [] { return nb_ad80341_read(3, 0x51, nullptr); },
       .bad_msg = "[nb_ad80341_read]Invalid param: value\n", .sent = {3, 0x51, 0, 0}, .answer = {0x99},
       .out_a = {0x99}, .fail_msg = "[nb_ad80341_read]nb_ad80341_read(3, 0x51) failed: 291\n"},
      {.name = "nb_ad80341_write", .cmd = 0x4418, .kind = Kind::Record,
       .call = [](Out &) { return nb_ad80341_write(3, 0x51, 0x62); }, .sent = {3, 0x51, 0x62, 0},
       .fail_msg = "[nb_ad80341_write]nb_ad80341_write(3, 0x51, 0x62) failed: 291\n"},
      {.name = "nb_set_nandc_driving_current", .cmd = 0x4419, .kind = Kind::Record,
       .call = [](Out &) { return nb_set_nandc_driving_current(3, 0x51); }, .sent = {3, 0x51},
       .fail_msg = "[nb_set_nandc_driving_current]nb_set_nandc_driving_current(3, 81) failed: 291\n"},
      {.name = "nb_get_nandc_cfg", .cmd = 0x441A, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_nandc_cfg(o.a); },
       .bad_call = [] { return nb_get_nandc_cfg(nullptr); }, .bad_msg = "[nb_get_nandc_cfg]Invalid params: cfg\n",
       .answer = {5, 6, 7}, .out_a = {5, 6, 7}, .fail_msg = "[nb_get_nandc_cfg]nb_get_nandc_cfg failed: 291\n"},
      {.name = "nb_set_watchdog", .cmd = 0x441B, .kind = Kind::Record,
       .call = [](Out &) { return nb_set_watchdog(3, 0x51); }, .sent = {3, 0x51},
       .fail_msg = "[nb_set_watchdog]nb_set_watchdog(3, 81) failed: 291\n"},
      {.name = "nb_set_watchdog_feed_times", .cmd = 0x441C, .kind = Kind::Record,
       .call = [](Out &) { return nb_set_watchdog_feed_times(3, 0x51); }, .sent = {3, 0x51},
       .fail_msg = "[nb_set_watchdog_feed_times]nb_set_watchdog_feed_times(3, 81) failed: 291\n"},
      {.name = "nb_set_watchdog_feed_period", .cmd = 0x441D, .kind = Kind::Record,
       .call = [](Out &) { return nb_set_watchdog_feed_period(3, 0x51); }, .sent = {3, 0x51},
       .fail_msg = "[nb_set_watchdog_feed_period]nb_set_watchdog_feed_period(3, 81) failed: 291\n"},
      {.name = "nb_set_efuse_power_down", .cmd = 0x441E, .kind = Kind::Record,
       .call = [](Out &) { return nb_set_efuse_power_down(); }, .sent = {0},
       .fail_msg = "[nb_set_efuse_power_down]nb_set_efuse_power_down failed: 291\n",
       .notice = "Power down efuse, system will reboot\n", .notice_before = true},
      {.name = "nb_set_cpu_core_voltage", .cmd = 0x441F, .kind = Kind::Value,
       .call = [](Out &) { return nb_set_cpu_core_voltage(9, 900); }, .value = 900,
       .fail_msg = "[nb_set_cpu_core_voltage]nb_set_cpu_core_voltage(900) failed: 291\n"},
      {.name = "nb_get_cpu_core_voltage", .cmd = 0x4420, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_cpu_core_voltage(9, o.a32()); },
       .bad_call = [] { return nb_get_cpu_core_voltage(9, nullptr); },
       .bad_msg = "[nb_get_cpu_core_voltage]Invalid params: mv\n", .answer = {850}, .out_a = {850},
       .fail_msg = "[nb_get_cpu_core_voltage]nb_get_cpu_core_voltage failed: 291\n"},
      {.name = "nb_gpio_read", .cmd = 0x4421, .kind = Kind::Record,
       .call = [](Out &o) { return nb_gpio_read(3, o.a32()); }, .bad_call = [] { return nb_gpio_read(3, nullptr); },
       .bad_msg = "[nb_gpio_read]read gpio ptr in NULL, pin=3.\n", .sent = {3, 0}, .answer = {1}, .out_a = {1},
       .fail_msg = "[nb_gpio_read]Read gpio3 failed: 291\n"},
      {.name = "nb_gpio_write", .cmd = 0x4422, .kind = Kind::Record,
       .call = [](Out &) { return nb_gpio_write(3, 1); }, .sent = {3, 1},
       .fail_msg = "[nb_gpio_write]Write gpio3 out=1 failed: 291\n"},
      {.name = "nb_get_ddr_status", .cmd = 0x4423, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_ddr_status(9, o.a); },
       .bad_call = [] { return nb_get_ddr_status(9, nullptr); },
       .bad_msg = "[nb_get_ddr_status]Invalid pointer: status\n", .answer = {3, 4}, .out_a = {3, 4},
       .fail_msg = "[nb_get_ddr_status]Get ddr status failed: 291\n"},
      {.name = "nb_get_ddr_hw_info", .cmd = 0x4424, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_ddr_hw_info(o.a); },
       .bad_call = [] { return nb_get_ddr_hw_info(nullptr); }, .bad_msg = "[nb_get_ddr_hw_info]Invalid pointer: info\n",
       .answer = {8, 9}, .out_a = {8, 9}, .fail_msg = "[nb_get_ddr_hw_info]Get ddr hardware info failed: 291\n"},
      {.name = "nb_set_ddr_refresh_period", .cmd = 0x4425, .kind = Kind::Value,
       .call = [](Out &) { return nb_set_ddr_refresh_period(7800); }, .value = 7800,
       .fail_msg = "[nb_set_ddr_refresh_period]Set ddr refresh period(7800ns) failed: 291\n",
       .notice = "Set ddr refresh period: 7800ns\n", .notice_before = true},
      {.name = "nb_get_ddr_refresh_period", .cmd = 0x4426, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_ddr_refresh_period(o.a32()); },
       .bad_call = [] { return nb_get_ddr_refresh_period(nullptr); },
       .bad_msg = "[nb_get_ddr_refresh_period]Invalid pointer: ns\n", .answer = {3900}, .out_a = {3900},
       .fail_msg = "[nb_get_ddr_refresh_period]Get ddr refresh period failed: 291\n"},
      {.name = "nb_dcm_check", .cmd = 0x4427, .kind = Kind::Record,
       .call = [](Out &o) { return nb_dcm_check(3, reinterpret_cast<u64 *>(o.a)); },
       .bad_call = [] { return nb_dcm_check(3, nullptr); }, .bad_msg = "[nb_dcm_check]Invalid pointer: err\n",
       .sent = {3, 0, 0, 0}, .answer = {0x11223344, 0x55667788}, .out_a = {0x11223344, 0x55667788},
       .fail_msg = "[nb_dcm_check]Dcm check failed: 291\n"},
      {.name = "nb_get_wdt_counter", .cmd = 0x4428, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_wdt_counter(o.a32()); },
       .bad_call = [] { return nb_get_wdt_counter(nullptr); }, .bad_msg = "[nb_get_wdt_counter]Invalid pointer: cnt\n",
       .answer = {12}, .out_a = {12}, .fail_msg = "[nb_get_wdt_counter]get wdt counter failed: 0x123\r\n"},
      {.name = "nb_get_cpu_cache_status", .cmd = 0x4429, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_cpu_cache_status(o.a); },
       .bad_call = [] { return nb_get_cpu_cache_status(nullptr); },
       .bad_msg = "[nb_get_cpu_cache_status]Invalid pointer: status\n", .answer = {1}, .out_a = {1},
       .fail_msg = "[nb_get_cpu_cache_status]get cpu cache status failed: 0x123\r\n"},
      {.name = "nb_usb_host_test", .cmd = 0x442A, .kind = Kind::Record,
       .call = [](Out &) { return nb_usb_host_test(3, 1, 2); }, .sent = zeros_after({3, 1, 2}, 8),
       .fail_msg = "[nb_usb_host_test]usb(3,1) test mode(2) failed: 0x123\r\n"},
      {.name = "nb_usb_host_get_status", .cmd = 0x442B, .kind = Kind::Record,
       .call = [](Out &o) { return nb_usb_host_get_status(3, 1, reinterpret_cast<nb_usb_host_status *>(o.a)); },
       .bad_call = [] { return nb_usb_host_get_status(3, 1, nullptr); },
       .bad_msg = "[nb_usb_host_get_status]Invalid pointer: status\n", .sent = zeros_after({3, 1}, 8),
       .answer = seq(0x21, 5), .out_a = seq(0x21, 5),
       .fail_msg = "[nb_usb_host_get_status]usb(3,1) get status failed: 0x123\r\n"},
      {.name = "nb_enable_inner_wdt", .cmd = 0x442C, .kind = Kind::Value,
       .call = [](Out &) { return nb_enable_inner_wdt(5); }, .value = 5,
       .fail_msg = "[nb_enable_inner_wdt]enable inner wdt failed: 0x5, ret=291\r\n"},
      {.name = "nb_get_nandflash_size", .cmd = 0x442D, .kind = Kind::Record,
       .call = [](Out &o) { return nb_get_nandflash_size(o.a32(), o.b32()); },
       .bad_call = [] { u32 b; return nb_get_nandflash_size(nullptr, &b); },
       .bad_msg = "[nb_get_nandflash_size]Invalid pointer: status\n", .sent = {0, 0}, .answer = {128, 2048},
       .out_a = {128}, .out_b = {2048}, .fail_msg = "[nb_get_nandflash_size]nb get nandflash size failed: 291\n"},
      {.name = "nb_get_ddr_size", .cmd = 0x442E, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_ddr_size(o.a32()); },
       .bad_call = [] { return nb_get_ddr_size(nullptr); }, .bad_msg = "[nb_get_ddr_size]Invalid pointer: size_MB\n",
       .answer = {4096}, .out_a = {4096}, .fail_msg = "[nb_get_ddr_size]nb get ddr size failed: 291\n"},
      {.name = "nb_get_aging_norflash_cfg", .cmd = 0x442F, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_aging_norflash_cfg(reinterpret_cast<nb_aging_norflash_cfg *>(o.a)); },
       .bad_call = [] { return nb_get_aging_norflash_cfg(nullptr); },
       .bad_msg = "[nb_get_aging_norflash_cfg]Invalid pointer: status\n", .answer = seq(0x31, 9),
       .out_a = seq(0x31, 9)},
      // The driver writes nine words for 0x442F; the caller's single word
      // receives the first, nothing beyond it is touched.
      {.name = "nb_get_fan_power_status", .cmd = 0x442F, .kind = Kind::Unchecked,
       .call = [](Out &o) { return nb_get_fan_power_status(o.a32()); },
       .bad_call = [] { return nb_get_fan_power_status(nullptr); },
       .bad_msg = "[nb_get_fan_power_status]Invalid pointer: status\n", .answer = seq(0x41, 9), .out_a = {0x41}},
      {.name = "nb_set_avs_manual_status", .cmd = 0x4430, .kind = Kind::Value,
       .call = [](Out &) { return nb_set_avs_manual_status(9, 1); },
       .bad_call = [] { return nb_set_avs_manual_status(9, 2); },
       .bad_msg = "[nb_set_avs_manual_status]avs_manual_status set err! status:2\r\n", .value = 1,
       .fail_msg = "[nb_set_avs_manual_status]nb_set_avs_manual_status failed: 291\n"},
      {.name = "nb_get_usb_error_count", .cmd = 0x4432, .kind = Kind::Record,
       .call = [](Out &o) { return nb_get_usb_error_count(3, 1, 2, reinterpret_cast<u64 *>(o.a)); },
       .bad_call = [] { return nb_get_usb_error_count(3, 1, 2, nullptr); },
       .bad_msg = "[nb_get_usb_error_count]Invalid pointer: count\n", .sent = {3, 1, 2, 0, 0, 0},
       .answer = {0x10, 0x20}, .out_a = {0x10, 0x20},
       .fail_msg = "[nb_get_usb_error_count]get usb(3,1) error count failed: 0x123\r\n", .copy_on_failure = true},
      {.name = "nb_eth_dev_unregister", .cmd = 0x4433, .kind = Kind::Unchecked,
       .call = [](Out &) { return nb_eth_dev_unregister("eth3"); },
       .bad_call = [] { return nb_eth_dev_unregister(nullptr); },
       .bad_msg = "[nb_eth_dev_unregister]Invalid pointer: eth_name\n"},
      {.name = "nb_get_cpusysinfo", .cmd = 0x4434, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_get_cpusysinfo(o.a); },
       .bad_call = [] { return nb_get_cpusysinfo(nullptr); },
       .bad_msg = "[nb_get_cpusysinfo]Invalid pointer: get cpusysinfo\n", .answer = {1, 2, 3}, .out_a = {1, 2, 3}},
      {.name = "nb_bsp_get_ddr_isolate_info", .cmd = 0x4436, .kind = Kind::Pointer,
       .call = [](Out &o) { return nb_bsp_get_ddr_isolate_info(o.a); },
       .bad_call = [] { return nb_bsp_get_ddr_isolate_info(nullptr); },
       .bad_msg = "[nb_bsp_get_ddr_isolate_info]Invalid pointer: isloate info\n", .answer = {6}, .out_a = {6},
       .fail_msg = "[nb_bsp_get_ddr_isolate_info]nb get ddr isolate info failed: 291\n"},
      {.name = "nb_get_cpu_version", .cmd = 0x4438, .kind = Kind::Record,
       .call = [](Out &o) { return nb_get_cpu_version(o.a32(), o.b32()); },
       .bad_call = [] { u32 b; return nb_get_cpu_version(nullptr, &b); },
       .bad_msg = "[nb_get_cpu_version]Invalid pointer: a\n", .sent = {0, 0}, .answer = {0x1620, 2},
       .out_a = {0x1620}, .out_b = {2}, .fail_msg = "[nb_get_cpu_version]nb get cpu version failed: 291\n"},
      {.name = "nb_gpio_set_direction", .cmd = 0x47F1, .kind = Kind::Record,
       .call = [](Out &) { return nb_gpio_set_direction(3, 1); }, .sent = {3, 1},
       .fail_msg = "[nb_gpio_set_direction]Write gpio3 dircetion=1 failed: 291\n"},
      {.name = "nb_gpio_direction_output", .cmd = 0x47F2, .kind = Kind::Record,
       .call = [](Out &) { return nb_gpio_direction_output(3, 1); }, .sent = {3, 1}},
      {.name = "nb_gpio_direction_input", .cmd = 0x47F3, .kind = Kind::Record,
       .call = [](Out &) { return nb_gpio_direction_input(3); }, .sent = {3, 0}},
  };
  return k;
}

// Checks that exactly `want` (words) lies at the start of buf and guard
// bytes follow it.
void expect_copied(const u8 *buf, size_t cap, const std::vector<u32> &want, const char *which) {
  // The expected words must fit in cap, because the comparison below covers their full length
  // before cap is looked at.
  std::vector<u8> w = bytes_of(want);
  SCOPED_TRACE(which);
  // An empty list may have a null data pointer, which memcmp must not be given even for a length
  // of zero. The guard loop then starts at byte 0 and demands an untouched buffer.
  if (!w.empty()) {
    EXPECT_EQ(0, memcmp(buf, w.data(), w.size()));
  }
  for (size_t i = w.size(); i < cap; i++)
    if (buf[i] != kGuard) {
      // Stops at the first stray byte, so an overrun gives one failure with its starting offset
      // and not one for each byte written.
      ADD_FAILURE() << "byte " << i << " written beyond the copied data";
      break;
    }
}

// GoogleTest builds a new fixture object for each test, so the board, the driver's recorded
// requests and its open count start afresh. Within one test they add up, which the tests that walk
// the table have to allow for.
class CpuMiscFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first log call of a process attaches the driver's log area (and
    // says so when there is none): let that happen before any capture.
    __bsp_log(9, "warm up\n");
    // Set again for each test because some raise it to 4. At 3 the members' failure lines are
    // printed while the detail lines of level 4 stay out, which the checks for empty output rely
    // on.
    dc_log_set_level(3);
  }
  // Runs fn with standard output captured.
  template <class F>
  std::string console(F &&fn) {
    // Only the text comes back, so callers pass lambdas that store the member's return value in a
    // variable captured by reference.
    return sim::capture_stdout(fn);
  }
  // Must stay declared ahead of drv: members are initialized in order of declaration, and the
  // initializer of drv installs the fake driver on this board.
  sim::Board board;
  std::shared_ptr<sim::CpuMisc> drv = sim::install_cpu_misc(board);
};

// Walks the whole table with a working driver. One driver object serves all rows, so the request
// count is compared with its value just before the call and not with a fixed number.
TEST_F(CpuMiscFamily, EveryMemberSendsItsRequestAndReturnsTheAnswer) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    if (!c.answer.empty()) drv->answer(c.cmd, c.answer);
    Out o;
    size_t before = drv->requests().size();
    // Starts at a non-zero value, so the check for 0 below can pass only if the member really
    // returned it.
    u32 r = 1;
    std::string out = console([&] { r = c.call(o); });
    EXPECT_EQ(0u, r);
    // Must be an ASSERT: if no request was sent, last() would describe an earlier row or nothing
    // at all. It also ends the test, so the rows after a failing one are not run.
    ASSERT_EQ(before + 1, drv->requests().size()) << "one request per call";
    sim::CpuMisc::Request req = drv->last();
    EXPECT_EQ(c.cmd, req.cmd);
    switch (c.kind) {
      case Kind::Pointer:
        // The driver writes straight into the caller's memory here, with no copy in between. Where
        // the member has a leading parameter, such as the 9 in nb_get_ddr_status(9, o.a), that
        // number is no part of the argument.
        EXPECT_EQ(reinterpret_cast<unsigned long>(o.a), req.arg) << "the caller's pointer is the argument";
        break;
      case Kind::Value:
        // The number itself is the ioctl argument and not a pointer to it:
        // nb_set_cpu_core_voltage(9, 900) must send plain 900, without the 9.
        EXPECT_EQ(c.value, req.arg);
        break;
      case Kind::Record: {
        // Built anew for each call, because the address patched in below belongs to this
        // iteration's Out. The comparison covers the record as it was sent, before any answer.
        std::vector<u8> want = bytes_of(c.sent);
        if (c.addr_word >= 0) {
          u64 addr = reinterpret_cast<uintptr_t>(o.a);
          memcpy(want.data() + c.addr_word * 4, &addr, 8);
        }
        EXPECT_EQ(want, req.sent);
        break;
      }
      // The table cannot state the argument of these rows. Separate tests cover them: one compares
      // the device name sent by nb_eth_dev_unregister, the other the single word that
      // nb_get_fan_power_status hands on.
      case Kind::Unchecked:
        break;
    }
    // Proves in one go that the answer arrived and that nothing behind it was touched.
    expect_copied(o.a, sizeof o.a, c.out_a, "first output");
    expect_copied(o.b, sizeof o.b, c.out_b, "second output");
    // A member without a notice must print nothing at all on success, while for the others it is
    // enough that the notice is part of the output.
    if (c.notice.empty())
      EXPECT_EQ("", out);
    else
      EXPECT_THAT(out, HasSubstr(c.notice));
  }
}

TEST_F(CpuMiscFamily, BadArgumentLogsAndReturnsAllOnesWithoutOpeningTheNode) {
  for (const Case &c : cases()) {
    // Rows whose member takes no argument that can be refused leave bad_call empty, and an empty
    // std::function tests false.
    if (!c.bad_call) continue;
    SCOPED_TRACE(c.name);
    // Starts at 0 so that the all-ones value has to come from the member.
    u32 r = 0;
    std::string out = console([&] { r = c.bad_call(); });
    EXPECT_EQ(0xFFFFFFFFu, r);
    EXPECT_THAT(out, HasSubstr(c.bad_msg));
  }
  // Checked once after the loop, since no row may open the node. If it fails, the count does not
  // say which row was at fault; running the rows one by one will.
  EXPECT_EQ(0u, drv->calls(sim::Op::Open));
}

// Walks the table once more with the driver returning kFailRet. The answer is still set as in the
// success test, so there is data that a member could wrongly copy back.
TEST_F(CpuMiscFamily, FailingRequestLogsItsLineAndPassesTheResultThrough) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    if (!c.answer.empty()) drv->answer(c.cmd, c.answer);
    // Gives the ioctl a result together with an errno value. The members' own lines print the
    // result, 291 or 0x123, and not the errno.
    drv->result(c.cmd, kFailRet, EIO);
    Out o;
    u32 r = 0;
    std::string out = console([&] { r = c.call(o); });
    // The failure is tied to the request number, so it is taken away again before the next row
    // runs.
    drv->clear_result(c.cmd);
    // The caller gets the driver's number unchanged. All ones is left for refused arguments and
    // for requests that returned -1 or could not be made.
    EXPECT_EQ(static_cast<u32>(kFailRet), r);
    if (c.fail_msg.empty())
      EXPECT_THAT(out, Not(HasSubstr("failed")));
    else
      EXPECT_THAT(out, HasSubstr(c.fail_msg));
    if (!c.notice.empty()) {
      // For example the efuse row must announce the coming reboot even though its request failed,
      // while "set cpu frequency to 1500 success" must not appear after a failure.
      if (c.notice_before)
        EXPECT_THAT(out, HasSubstr(c.notice));
      else
        EXPECT_THAT(out, Not(HasSubstr(c.notice)));
    }
    // The check makes sense only where the member copies out of a record of its own. With a
    // Pointer row, or a record that carries the address of Out::a, the driver can write to the
    // caller's memory directly, and the member has no say in that.
    if (c.kind == Kind::Record && !c.copy_on_failure && c.addr_word < 0) {
      expect_copied(o.a, sizeof o.a, {}, "nothing copied back on failure");
      expect_copied(o.b, sizeof o.b, {}, "nothing copied back on failure");
    }
  }
}

// The one member in the table with copy_on_failure set. The caller therefore cannot take a
// filled-in count as a sign of success and has to look at the return value.
TEST_F(CpuMiscFamily, UsbErrorCountIsCopiedEvenWhenTheRequestFails) {
  drv->answer_u64(0x4432, 0x1122334455667788ull);
  // A result of -1 comes back as 0xFFFFFFFF in the unsigned return type, and the %x style of this
  // message shows it as 0xffffffff.
  drv->result(0x4432, -1, EIO);
  u64 count = 0;
  std::string out = console([&] { EXPECT_EQ(0xFFFFFFFFu, nb_get_usb_error_count(1, 2, 3, &count)); });
  EXPECT_EQ(0x1122334455667788ull, count);
  EXPECT_THAT(out, HasSubstr("[nb_get_usb_error_count]get usb(1,2) error count failed: 0xffffffff\r\n"));
}

// Two members share request 0x442F but hand out different amounts of its answer: one gives the
// first word, the other the whole nine-word record. A change to either must keep the other's view
// of the record intact.
TEST_F(CpuMiscFamily, FanPowerStatusTakesOnlyTheFirstWordOfTheNineWordAnswer) {
  drv->answer(0x442F, {1, 0x840000, 0, 0x880000, 0x10000, 0x850000, 0x890000, 0x8000, 9});
  // The three words behind the first have values of their own, so a member that let the driver
  // write its nine words into the caller's variable would be caught at the first neighbour.
  u32 words[4] = {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD};
  EXPECT_EQ(0u, nb_get_fan_power_status(&words[0]));
  EXPECT_EQ(1u, words[0]);
  EXPECT_EQ(0xBBBBBBBBu, words[1]);
  EXPECT_EQ(0xCCCCCCCCu, words[2]);
  EXPECT_EQ(0xDDDDDDDDu, words[3]);
  EXPECT_EQ(0x442Fu, drv->last().cmd);

  // The same answer is still set, so reading it through the other member shows that the remaining
  // eight words did come from the driver and were held back only by nb_get_fan_power_status.
  nb_aging_norflash_cfg cfg = {};
  EXPECT_EQ(0u, nb_get_aging_norflash_cfg(&cfg));
  EXPECT_EQ(0x840000u, cfg.word[1]);
  EXPECT_EQ(9u, cfg.word[8]);
}

// 132 bytes are the 33 answer words of the request's 34-word record, whose first word carries the
// index.
TEST_F(CpuMiscFamily, DieIdCopiesExactly132Bytes) {
  std::vector<u8> id(200);
  // The bytes run from 1 to 200 and so do not meet the guard value 0xCC, which is 204. A byte
  // copied past the end could not pass for a guard byte.
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<u8>(i + 1);
  drv->answer_bytes(0x4408, id);  // the driver's record ends after 132 bytes
  // Eight bytes longer than the die id, which leaves room to see an overrun.
  u8 buf[140];
  memset(buf, kGuard, sizeof buf);
  EXPECT_EQ(0u, nb_get_cpu_dieid(5, buf));
  EXPECT_EQ(0, memcmp(buf, id.data(), 132));
  for (size_t i = 132; i < sizeof buf; i++) EXPECT_EQ(kGuard, buf[i]) << i;
  u32 index;
  // The record is kept as plain bytes, so its first word is taken out with memcpy, which needs no
  // alignment.
  memcpy(&index, drv->last().sent.data(), 4);
  EXPECT_EQ(5u, index);
}

// Lengths 3 and 5 are not multiples of four, so a transfer rounded to whole words would show.
TEST_F(CpuMiscFamily, I2cTransfersUseTheCallersBuffer) {
  const u8 data[3] = {0x10, 0x20, 0x30};
  EXPECT_EQ(0u, nb_i2c_write(1, 0x50, 0x08, 3, data));
  // Here data holds the bytes found behind the address in the record, whereas sent, used in the
  // table tests, holds the record itself.
  EXPECT_EQ((std::vector<u8>{0x10, 0x20, 0x30}), drv->last().data);

  drv->answer_bytes(0x4412, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
  // The sixth byte lies just past the requested length of 5 and must keep its 0xEE.
  u8 in[6] = {0, 0, 0, 0, 0, 0xEE};
  EXPECT_EQ(0u, nb_i2c_read(1, 0x50, 0x08, 5, in));
  EXPECT_EQ((std::vector<u8>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xEE}), std::vector<u8>(in, in + 6));

  // A length of 0 gives the same message as a null buffer, so the caller cannot tell from the log
  // which of the two was wrong.
  std::string out = console([&] { EXPECT_EQ(0xFFFFFFFFu, nb_i2c_read(1, 0x50, 0x08, 0, in)); });
  EXPECT_THAT(out, HasSubstr("[nb_i2c_read]Invalid param: len buf\n"));
  // The two opens belong to the write and the read above, so the node is opened anew for each
  // transfer.
  EXPECT_EQ(2u, drv->calls(sim::Op::Open)) << "a zero length does not reach the driver";
}

TEST_F(CpuMiscFamily, EthDeviceNameReachesTheDriver) {
  EXPECT_EQ(0u, nb_eth_dev_unregister("eth3"));
  sim::CpuMisc::Request r = drv->last();
  EXPECT_EQ(0x4433u, r.cmd);
  // The request carries the four characters themselves. A terminating zero counted into sent would
  // make the strings differ, since std::string compares by length.
  EXPECT_EQ("eth3", std::string(r.sent.begin(), r.sent.end()));
}

// The table's bad calls pass null only as the first pointer, so the second one needs this test.
// Both pointers must be checked before anything is written or opened: a keeps its 7 and the open
// count stays 0.
TEST_F(CpuMiscFamily, SecondNullPointerIsRefusedToo) {
  u32 a = 7;
  std::string out = console([&] {
    EXPECT_EQ(0xFFFFFFFFu, nb_get_cpu_version(&a, nullptr));
    EXPECT_EQ(0xFFFFFFFFu, nb_get_nandflash_size(&a, nullptr));
  });
  EXPECT_THAT(out, HasSubstr("[nb_get_cpu_version]Invalid pointer: b\n"));
  // This member uses one text for both of its pointers, unlike nb_get_cpu_version, which names the
  // one that was null.
  EXPECT_THAT(out, HasSubstr("[nb_get_nandflash_size]Invalid pointer: status\n"));
  EXPECT_EQ(7u, a);
  EXPECT_EQ(0u, drv->calls(sim::Op::Open));
}

// A failed open is logged twice, first by dev_ioctl with the errno value and then by the member
// with the result -1. The caller's variable must keep its old value.
TEST_F(CpuMiscFamily, NodeThatDoesNotOpenGivesAllOnesAndTheOpenMessage) {
  drv->fail(sim::Op::Open, 1, ENODEV);
  u32 v = 0x5A5A;
  std::string out = console([&] { EXPECT_EQ(0xFFFFFFFFu, nb_get_hw_board_type(&v)); });
  EXPECT_THAT(out, HasSubstr("[dev_ioctl]open /dev/cpu_misc failed, err=" + std::to_string(ENODEV) + "\n"));
  EXPECT_THAT(out, HasSubstr("[nb_get_hw_board_type]nb_get_hw_board_type failed: -1\n"));
  EXPECT_EQ(0x5A5Au, v);
}

// Differs from a failing open in the log only: the caller still gets all ones and the member still
// prints its own line with -1.
TEST_F(CpuMiscFamily, MissingNodeGivesAllOnesWithoutTheOpenMessage) {
  board.remove_node("/dev/cpu_misc");
  u32 v = 0x5A5A;
  std::string out = console([&] { EXPECT_EQ(0xFFFFFFFFu, nb_get_hw_bom_id(&v)); });
  EXPECT_THAT(out, Not(HasSubstr("open")));  // the path does not resolve: no open attempted
  EXPECT_THAT(out, HasSubstr("[nb_get_hw_bom_id]nb_get_hw_bom_id failed: -1\n"));
  EXPECT_EQ(0x5A5Au, v);
}

// ELOOP is what open gives on Linux when O_NOFOLLOW meets a symbolic link. The link leads to a
// second, working driver, so only a refusal of the link itself can make the call fail.
TEST_F(CpuMiscFamily, LinkInPlaceOfTheNodeIsRefused) {
  auto elsewhere = sim::install_cpu_misc(board, "/dev/other_misc");
  board.remove_node("/dev/cpu_misc");
  board.symlink("other_misc", "/dev/cpu_misc");  // resolves to a working node
  u32 v = 0;
  std::string out = console([&] { EXPECT_EQ(0xFFFFFFFFu, nb_get_hw_board_type(&v)); });
  EXPECT_THAT(out, HasSubstr("[dev_ioctl]open /dev/cpu_misc failed, err=" + std::to_string(ELOOP) + "\n"));
  // Shows that the link was not followed even for a moment: the driver behind it saw no open.
  EXPECT_EQ(0u, elsewhere->calls(sim::Op::Open));
}

// The detail line prints the request number in decimal, and 17412 is 0x4404. Unlike the member's
// own line it also gives the errno value, here EPERM.
TEST_F(CpuMiscFamily, FailingRequestDetailShowsAtLevel4) {
  drv->result(0x4404, -1, EPERM);
  dc_log_set_level(4);
  u32 v;
  std::string out = console([&] { nb_get_hw_board_type(&v); });
  EXPECT_THAT(out, HasSubstr("/dev/cpu_misc ioctl(cmd=17412) ret: -1, error: " + std::to_string(EPERM) + "\n"));
}

// ---- Reset-cause names ------------------------------------------------------

TEST_F(CpuMiscFamily, ResetCauseStringNamesTheCodeOfTheIndex) {
  // word 0 is the driver's own; words 1..10 are the causes of index 0..9.
  drv->answer(0x440E, {0xFFFF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The index picks a word and the word's code picks the name: index 1 reads word 2, which holds
  // 1, "PowerOn". Index 9 is still inside the record, but its code 9 has no name. Index 10 and
  // 0xFFFFFFFF lie outside the record and give "Invalid" too.
  struct {
    u32 index;
    const char *name;
  } const k[] = {{0, "Invalid"}, {1, "PowerOn"},   {2, "GlbSoft"}, {3, "InnerWDT"}, {4, "CAN"},
                 {5, "Button"},  {6, "GlbWDT"},    {7, "CpuSubWDT"}, {8, "SelfDef"}, {9, "Invalid"},
                 {10, "Invalid"}, {0xFFFFFFFF, "Invalid"}};
  for (const auto &c : k) {
    const char *s = nb_get_reset_cause_string(c.index);
    // Null has a meaning of its own, that the record could not be read, so it must not come back
    // for an index that is merely out of range.
    ASSERT_NE(nullptr, s) << c.index;
    EXPECT_STREQ(c.name, s) << c.index;
  }
}

// Callers have to check for null before printing the name. The variable starts as "x", so the null
// must come from the call.
TEST_F(CpuMiscFamily, ResetCauseStringIsNullWhenTheRecordCannotBeRead) {
  drv->result(0x440E, -1, EIO);
  const char *s = "x";
  std::string out = console([&] { s = nb_get_reset_cause_string(1); });
  EXPECT_EQ(nullptr, s);
  EXPECT_THAT(out, HasSubstr("[nb_get_reset_cause_string]nb_get_cpu_reset_cause failed: 0xffffffff\n"));
}

// Uses the same request as nb_get_ddr_hw_info but does its own null check, with a message of its
// own. Nothing in this test depends on the first argument, 3.
TEST_F(CpuMiscFamily, DdrCtlHwInfoChecksAndForwards) {
  std::string out = console([&] { EXPECT_EQ(0xFFFFFFFFu, nb_get_ddr_ctl_hw_info(0, nullptr)); });
  EXPECT_THAT(out, HasSubstr("[nb_get_ddr_ctl_hw_info]param is NULL\n"));
  drv->answer(0x4424, {0x77});
  u32 info = 0;
  EXPECT_EQ(0u, nb_get_ddr_ctl_hw_info(3, &info));
  EXPECT_EQ(0x77u, info);
  EXPECT_EQ(0x4424u, drv->last().cmd);
}

// ---- Memory utilization -----------------------------------------------------

class DdrUtilization : public CpuMiscFamily {};

// Each row puts one text in place of /proc/meminfo and checks result, percentage and message. 750
// kB used of 1000 gives 75. In the second row 67108863 * 100 is 6710886300, past 32 bits; wrapped,
// it would be 2415919004 and yield 35, not 99. MemFree is accepted only after MemTotal, and a
// total of 0 is refused, which rules out a division by zero.
TEST_F(DdrUtilization, UsedShareOfMeminfo) {
  struct {
    const char *meminfo;  // nullptr: no file
    // The code tells the stage that failed: 0xFFFFFFFE for the open, 0xFFFFFFFC for values that
    // cannot be found or a total of 0, 0xFFFFFFFB for more free than total memory. A failing read,
    // tested further down, gives 0xFFFFFFFD.
    u32 result;
    // Compared only when result is 0. In the failing rows the caller's variable must keep the
    // value it had before the call.
    u32 percentage;
    const char *msg;
  } const k[] = {
      {"MemTotal:       1000 kB\nMemFree:         250 kB\n", 0, 75, nullptr},
      {"MemTotal:       67108864 kB\nMemFree:        1 kB\n", 0, 99, nullptr},  // 64-bit product
      {"MemTotal:       1000 kB\nMemFree:        1000 kB\n", 0, 0, nullptr},
      {nullptr, 0xFFFFFFFE, 0, "[nb_get_ddr_utilization]Open /proc/meminfo failed: 2\r\n"},
      {"MemFree:         250 kB\n", 0xFFFFFFFC, 0, "[set_ddr_memory]Get  memory failed\r\n"},
      {"MemTotal:       0 kB\nMemFree: 0 kB\n", 0xFFFFFFFC, 0, "[set_ddr_memory]Get total memory failed\r\n"},
      {"MemTotal:       1000 kB\n", 0xFFFFFFFC, 0, "[set_ddr_memory]Get  memory failed\r\n"},
      {"MemFree: 10 kB\nMemTotal:       1000 kB\n", 0xFFFFFFFC, 0, "[set_ddr_memory]Get  memory failed\r\n"},
      {"MemTotal:       100 kB\nMemFree:        200 kB\n", 0xFFFFFFFB, 0,
       "[nb_get_ddr_utilization]Invalid free mem: total=100, free=200\r\n"},
  };
  for (const auto &c : k) {
    SCOPED_TRACE(c.meminfo ? c.meminfo : "(none)");
    if (c.meminfo)
      board.file("/proc/meminfo", c.meminfo);
    else
      board.remove("/proc/meminfo");
    // A value no percentage can have, so a failing call that wrote anything, even 0, would be
    // noticed.
    u32 pct = 0xABCD;
    u32 r = 1;
    std::string out = console([&] { r = nb_get_ddr_utilization(&pct); });
    EXPECT_EQ(c.result, r);
    if (c.result == 0) {
      EXPECT_EQ(c.percentage, pct);
      EXPECT_EQ("", out);  // the detail line is level 4
    } else {
      EXPECT_EQ(0xABCDu, pct);
      EXPECT_THAT(out, HasSubstr(c.msg));
    }
  }
}

// Same figures as the first row above, but at level 4, where the member also prints the numbers it
// worked with.
TEST_F(DdrUtilization, BoardBuilderAndDetailLine) {
  board.meminfo(1000, 250);
  dc_log_set_level(4);
  u32 pct = 0;
  std::string out = console([&] { EXPECT_EQ(0u, nb_get_ddr_utilization(&pct)); });
  EXPECT_EQ(75u, pct);
  EXPECT_THAT(out, HasSubstr("total=1000, free=250, percentage=75\r\n"));
}

TEST_F(DdrUtilization, NullReadFailureAndLinkedFile) {
  std::string out = console([&] { EXPECT_EQ(0xFFFFFFFFu, nb_get_ddr_utilization(nullptr)); });
  EXPECT_THAT(out, HasSubstr("[nb_get_ddr_utilization]Invalid pointer: percentage\n"));

  // On Linux a directory can be opened for reading, but read then fails with EISDIR. That reaches
  // the branch for a failed read, which a plain file would hardly do.
  board.dir("/proc/meminfo");  // opens, but cannot be read
  u32 pct = 0;
  out = console([&] { EXPECT_EQ(0xFFFFFFFDu, nb_get_ddr_utilization(&pct)); });
  EXPECT_THAT(out, HasSubstr("[nb_get_ddr_utilization]Read /proc/meminfo failed: " + std::to_string(EISDIR)));

  board.remove("/proc/meminfo");
  // The file behind the link is valid and would give 50 percent, so the failure can come only from
  // the link. As with the device node, the error is ELOOP.
  board.file("/tmp/fake_meminfo", "MemTotal: 10 kB\nMemFree: 5 kB\n");
  board.symlink(board.host_path("/tmp/fake_meminfo"), "/proc/meminfo");
  out = console([&] { EXPECT_EQ(0xFFFFFFFEu, nb_get_ddr_utilization(&pct)); });
  EXPECT_THAT(out, HasSubstr("Open /proc/meminfo failed: " + std::to_string(ELOOP)));
}

// ---- CPU type through the system-control driver -----------------------------

TEST_F(CpuMiscFamily, CpuTypeFromTheSystemControlDriver) {
  u32 type = 0xEEEE;
  std::string out = console([&] { EXPECT_EQ(0xFFFFFFFFu, nb_get_cpu_type(nullptr)); });
  EXPECT_THAT(out, HasSubstr("[nb_get_cpu_type]Invalid pointer: cpu_type\n"));

  // No node: success, value untouched.
  EXPECT_EQ(0u, nb_get_cpu_type(&type));
  EXPECT_EQ(0xEEEEu, type);

  // Installed only now, because the calls above must run while the system-control node does not
  // exist.
  auto sysctl = sim::install_tovi_sysctl(board);
  sysctl->cpu_type(0x1650);
  EXPECT_EQ(0u, nb_get_cpu_type(&type));
  EXPECT_EQ(0x1650u, type);
  // Only the last call reached the driver. It is an ASSERT because the next lines index the first
  // request.
  ASSERT_EQ(1u, sysctl->requests().size());
  EXPECT_EQ(0xFF010000u, sysctl->requests()[0].req);
  // With an argument of 0 the driver has no buffer to write to, so the type has to come back as
  // the result of the ioctl itself.
  EXPECT_EQ(0ul, sysctl->requests()[0].arg);

  // Since the result doubles as the value, a negative one means failure: it is returned as it is
  // and must not be stored as a type.
  sysctl->cpu_type(-22, EINVAL);
  type = 0xEEEE;
  EXPECT_EQ(static_cast<u32>(-22), nb_get_cpu_type(&type));
  EXPECT_EQ(0xEEEEu, type);
}

// ---- Reset snapshot ---------------------------------------------------------

TEST_F(CpuMiscFamily, ResetSnapshotFillsClearsAndTerminates) {
  auto dfx = sim::install_ng_cpu_dfx(board);
  dfx->snapshot_text("snapshot-text");
  u8 buf[32];
  memset(buf, 'Z', sizeof buf);
  // A length of 8 leaves room for seven characters and the terminator, so "snapshot-text" is cut
  // to "snapsho". Byte 8 is outside the length and keeps its 'Z'.
  EXPECT_EQ(0u, nb_get_reset_snapshot_info(buf, 8));
  EXPECT_EQ(std::string("snapsho"), reinterpret_cast<char *>(buf));
  EXPECT_EQ('Z', buf[8]);
  // The driver is told the full length of 8 and given the caller's own buffer, so the last byte
  // can be kept for the terminator only by the member.
  EXPECT_EQ(8u, dfx->last_len());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf), dfx->last_buf());

  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(0u, nb_get_reset_snapshot_info(buf, sizeof buf));
  EXPECT_EQ(std::string("snapshot-text"), reinterpret_cast<char *>(buf));
  // The text takes bytes 0 to 12. The rest was 'Z' before the call and must now be zero, so
  // nothing old is left behind a short snapshot.
  for (size_t i = 13; i < sizeof buf; i++) EXPECT_EQ(0, buf[i]) << "cleared before the request";

  dfx->snapshot_result(-5, EIO);
  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(static_cast<u32>(-5), nb_get_reset_snapshot_info(buf, 4));
  // Even after a failed request the last byte is zero, so a caller that prints the buffer anyway
  // stops inside it.
  EXPECT_EQ(0, buf[3]);

  std::string out = console([&] {
    EXPECT_EQ(0xFFFFFFFFu, nb_get_reset_snapshot_info(nullptr, 4));
    EXPECT_EQ(0xFFFFFFFFu, nb_get_reset_snapshot_info(buf, 0));
  });
  EXPECT_THAT(out, HasSubstr("[nb_get_reset_snapshot_info]Invalid pointer in get reset snapshot info: "
                             "outbuff or buff_len(4)\n"));
  EXPECT_THAT(out, HasSubstr("outbuff or buff_len(0)\n"));
  // The calls with lengths 8, 32 and 4 reached the driver, the failing one included. The null
  // buffer and the zero length were refused before that.
  EXPECT_EQ(3u, dfx->snapshot_calls());
}

TEST_F(CpuMiscFamily, CountersAndDfxOper) {
  EXPECT_EQ(0u, nb_cpu_dfx_oper());
  EXPECT_NE(0u, nb_get_syscnt_freq());
  u64 a = nb_get_syscnt();
  u64 b = nb_get_syscnt();
  // Two reads in a row may give the same count, so the test asks only that the counter does not
  // run backwards.
  EXPECT_LE(a, b);
}

}  // namespace
