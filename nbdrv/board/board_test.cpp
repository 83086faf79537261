// The board-support and network RTC families against recording fakes of
// their drivers: for every member the request number, what the driver
// reads, what reaches the caller, the NULL-argument line and the failure
// line; then the members with rules of their own, the fault-report
// forwarders and the not-provided block.
#include <errno.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/board.h"
#include "bsp/bootheader.h"
#include "bsp/log.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/cpu_dfx_info.h"
#include "sim/drivers/record_node.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<u8>;
using sim::w32;
using sim::w64;

// Marks output bytes nobody has written. The expected answers avoid this value, so a byte still
// equal to it counts as untouched; as a whole u32 it reads 0xCCCCCCCC, which the reset-reason test
// relies on.
constexpr u8 kGuard = 0xCC;

// Counts up from first, so pattern(16) is 0x10 to 0x1F: the bytes all differ, which exposes a
// shifted copy, and none equals kGuard.
Bytes pattern(size_t n, u8 first = 0x10) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<u8>(first + i);
  return b;
}

// The caller's side of one call: a receives the first output and b the second. Both start full of
// kGuard and are larger than any expected answer, so a write past the end of the answer lands on
// bytes that expect_copied inspects. The alignment lets them be passed as u32 or u64 pointers.
struct Out {
  alignas(8) u8 a[64];
  alignas(8) u8 b[16];
  Out() {
    memset(a, kGuard, sizeof a);
    memset(b, kGuard, sizeof b);
  }
  template <class T>
  T *as() {
    return reinterpret_cast<T *>(a);
  }
  u64 *b64() { return reinterpret_cast<u64 *>(b); }
};

// Checks that buf starts with want and that the rest, up to cap, is still kGuard. For the himem
// base, want is 8 bytes, so bytes 8 to 63 must be untouched; an empty want demands that the whole
// buffer is. want must not be longer than cap.
void expect_copied(const u8 *buf, size_t cap, const Bytes &want, const char *which) {
  SCOPED_TRACE(which);
  if (!want.empty()) {
    EXPECT_EQ(Bytes(buf, buf + want.size()), want);
  }
  for (size_t i = want.size(); i < cap; i++)
    if (buf[i] != kGuard) {
      // One report is enough: a long overrun would otherwise add a failure for every byte.
      ADD_FAILURE() << "byte " << i << " written beyond the copied data";
      break;
    }
}

enum class Node { Drv, Rtc };

// One table row drives three tests: the successful call, the NULL call and the failed request.
// Rows are filled by position, so a new field in the middle shifts the values in every longer row.
struct Case {
  const char *name;
  Node node;
  u32 cmd;
  std::function<u32(Out &)> call;
  // Its length also tells the fake in SetUp how many bytes the request carries. A pointer member
  // hands over the caller's buffer as it stands, so kGuard bytes are expected there.
  Bytes sent;                 // what the driver reads (a record, or the caller's buffer)
  // -1 means the argument is an address, which is not compared; only values from 0 up are checked.
  long arg = -1;              // a number argument (sent empty)
  Bytes answer = {};
  // Byte offset of the answer within the argument: nb_get_pin_iomux gets its value at offset 4,
  // behind the pin number.
  u32 answer_at = 0;
  Bytes out_a = {}, out_b = {};
  // Left empty for members that take no pointer; the NULL test skips those rows.
  std::function<u32()> null_call = {};
  std::string null_line = "";
  // Empty means the member must not log a failure at all, as with nb_check_bios, whose row has no
  // fail_msg.
  std::string fail_line = "";  // for a failure with result -5
};

// Untouched 16-byte caller buffer as the driver sees it. The failed-request test also compares
// sent with it to recognise pointer members, so a record row must not expect these same bytes.
const Bytes kBuf16(16, kGuard);

// nb_get_lsw_product_boot_num has no row because its result is the number itself, while the shared
// tests expect 0 on success; it has its own test below. The table is built on the first call,
// after kBuf16 has been initialised.
const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      {"nb_get_boardinfo", Node::Drv, 0x4401, [](Out &o) { return nb_get_boardinfo(o.a); }, kBuf16, -1,
       pattern(16), 0, pattern(16), {}, [] { return nb_get_boardinfo(nullptr); },
       "[nb_get_boardinfo]Invalid pointer: info\n", "[nb_get_boardinfo]nb_get_boardinfo failed: -5\n"},
      {"nb_get_cpuinfo", Node::Drv, 0x4402, [](Out &o) { return nb_get_cpuinfo(o.a); }, kBuf16, -1, pattern(16),
       0, pattern(16), {}, [] { return nb_get_cpuinfo(nullptr); }, "[nb_get_cpuinfo]Invalid pointer: info\n",
       "[nb_get_cpuinfo]nb_get_cpuinfo failed: -5\n"},
      {"nb_get_himem_info", Node::Drv, 0x4404, [](Out &o) { return nb_get_himem_info(o.as<u64>(), o.b64()); },
       Bytes(16, 0), -1, w64({0x80000000ull, 0x40000000ull}), 0, w64({0x80000000ull}), w64({0x40000000ull}),
       [] {
         u64 b;
         // Only the second pointer is NULL, which proves that both are checked and not just the
         // first. The call is refused before b is used, so b needs no value.
         return nb_get_himem_info(&b, nullptr);
       },
       "[nb_get_himem_info]Null pointer: base size\n", "[nb_get_himem_info]nb_get_himem_info failed: -5\n"},
      {"nb_get_bios_info", Node::Drv, 0x4405, [](Out &o) { return nb_get_bios_info(o.a); }, kBuf16, -1,
       pattern(16), 0, pattern(16), {}, [] { return nb_get_bios_info(nullptr); },
       "[nb_get_bios_info]Null pointer: info\n", "[nb_get_bios_info]nb_get_bios_info failed: -5\n"},
      {"nb_check_bios", Node::Drv, 0x4406, [](Out &) { return nb_check_bios(0x5A); }, {}, 0x5A},
      {"nb_get_cpu_tsensor", Node::Drv, 0x4407, [](Out &o) { return nb_get_cpu_tsensor(3, o.as<u32>()); },
       Bytes(4, kGuard), -1, w32({57}), 0, w32({57}), {}, [] { return nb_get_cpu_tsensor(0, nullptr); },
       "[nb_get_cpu_tsensor]Null pointer: temperature\n", "[nb_get_cpu_tsensor]nb_get_cpu_tsensor failed: -5\n"},
      {"nb_set_pin_to_gpio", Node::Drv, 0x440C, [](Out &) { return nb_set_pin_to_gpio(41); }, {}, 41, {}, 0, {},
       {}, {}, "", "[nb_set_pin_to_gpio]nb_set_pin_to_gpio(41) failed: -5\n"},
      {"nb_set_pin_iomux", Node::Drv, 0x440D, [](Out &) { return nb_set_pin_iomux(41, 3); }, w32({41, 3}), -1, {},
       0, {}, {}, {}, "", "[nb_set_pin_iomux]nb_set_pin_iomux(41, 3) failed: -5\n"},
      {"nb_get_pin_iomux", Node::Drv, 0x440E, [](Out &o) { return nb_get_pin_iomux(41, o.as<u32>()); },
       w32({41, 0}), -1, w32({6}), 4, w32({6}), {}, [] { return nb_get_pin_iomux(41, nullptr); },
       "[nb_get_pin_iomux]Invalid pointer: value\n", "[nb_get_pin_iomux]nb_get_pin_iomux(41) failed: -5\n"},
      {"nb_get_cpu_fmea_param", Node::Drv, 0x440F, [](Out &o) { return nb_get_cpu_fmea_param(o.a); }, kBuf16, -1,
       pattern(16), 0, pattern(16), {}, [] { return nb_get_cpu_fmea_param(nullptr); },
       "[nb_get_cpu_fmea_param]Invalid pointer: param\n", "[nb_get_cpu_fmea_param]nb_get_cpu_fmea_param failed: -5\n"},
      {"nb_get_board_state_reg", Node::Drv, 0x4411, [](Out &o) { return nb_get_board_state_reg(o.as<u32>()); },
       Bytes(4, kGuard), -1, w32({0xAB}), 0, w32({0xAB}), {}, [] { return nb_get_board_state_reg(nullptr); },
       "[nb_get_board_state_reg]Invalid pointer: value\n",
       "[nb_get_board_state_reg]nb_get_board_state_reg failed: -5\n"},
      {"nb_set_lsw_product_boot_num", Node::Drv, 0x4413, [](Out &) { return nb_set_lsw_product_boot_num(9); }, {},
       9, {}, 0, {}, {}, {}, "", "[nb_set_lsw_product_boot_num]nb_set_lsw_product_boot_num failed: -5\n"},
      {"nb_get_net_rtc_ts80b", Node::Rtc, 0x4401, [](Out &o) { return nb_get_net_rtc_ts80b(o.a); }, kBuf16, -1,
       pattern(16), 0, pattern(16), {}, [] { return nb_get_net_rtc_ts80b(nullptr); },
       "[nb_get_net_rtc_ts80b]Invalid pointer: info\n", "[nb_get_net_rtc_ts80b]nb_get_net_rtc_ts80b failed: -5\n"},
      {"nb_start_net_rtc", Node::Rtc, 0x4402, [](Out &o) { return nb_start_net_rtc(o.a); }, kBuf16, -1, {}, 0, {},
       {}, [] { return nb_start_net_rtc(nullptr); }, "[nb_start_net_rtc]Invalid pointer: cfg\n",
       "[nb_start_net_rtc]nb_start_net_rtc failed: -5\n"},
  };
  return c;
}

class BoardFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    __bsp_log(9, "warm up\n");
    // At level 3 the failure lines are printed; tests that look for a success line raise the level
    // to 4 themselves.
    dc_log_set_level(3);
    // Replies are keyed by node and request number together: 0x4401 and 0x4402 exist on both
    // drivers with different meanings.
    for (const Case &c : cases())
      node(c)->reply(c.cmd, sim::RecordNode::ok(static_cast<u32>(c.sent.size()), c.answer, c.answer_at));
  }
  std::shared_ptr<sim::RecordNode> node(const Case &c) { return c.node == Node::Rtc ? rtc : drv; }
  // Must stay declared before drv and rtc, whose initialisers install their nodes on it.
  sim::Board board;
  std::shared_ptr<sim::RecordNode> drv = sim::install_record_node(board, "/dev/armbsp_drv");
  std::shared_ptr<sim::RecordNode> rtc = sim::install_record_node(board, "/dev/net_rtc");
};

TEST_F(BoardFamily, EveryMemberSendsItsRequestAndCopiesTheAnswerBack) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    auto n = node(c);
    // Drops the requests of earlier rows, so that exactly one is expected below. The replies set
    // in SetUp must outlive this call.
    n->clear();
    Out o;
    EXPECT_EQ(0u, c.call(o));
    auto reqs = n->requests();
    // Fatal, because reqs[0] is read next; a miss here ends the test for the remaining rows too.
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(c.cmd, reqs[0].req);
    // Also proves that records are zero-filled: nb_get_himem_info must send 16 zero bytes, and
    // nb_get_pin_iomux must send {41, 0}.
    EXPECT_EQ(c.sent, reqs[0].sent);
    if (c.arg >= 0) {
      EXPECT_EQ(static_cast<unsigned long>(c.arg), reqs[0].arg);
    }
    // For nb_get_pin_iomux the 6 placed at offset 4 of the record must arrive in the first four
    // bytes of the caller's buffer, with the other 60 still kGuard.
    expect_copied(o.a, sizeof o.a, c.out_a, "first output");
    expect_copied(o.b, sizeof o.b, c.out_b, "second output");
  }
}

TEST_F(BoardFamily, NullOutputIsRefusedWithItsLineAndNoRequest) {
  for (const Case &c : cases()) {
    // Calling an empty std::function would throw.
    if (!c.null_call) continue;
    SCOPED_TRACE(c.name);
    auto n = node(c);
    n->clear();
    u32 r = 0;
    std::string out = sim::capture_stdout([&] { r = c.null_call(); });
    EXPECT_EQ(BSP_NB_ERROR, r);
    EXPECT_THAT(out, HasSubstr(c.null_line));
    // The pointer check has to come before the request, so the driver must have seen nothing since
    // the clear.
    EXPECT_TRUE(n->requests().empty());
  }
}

TEST_F(BoardFamily, FailedRequestLogsItsLineReturnsTheResultAndCopiesNothing) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    node(c)->fail_next(c.cmd, -5, EIO);
    Out o;
    u32 r = 0;
    std::string out = sim::capture_stdout([&] { r = c.call(o); });
    // The driver's result is passed on unchanged as a u32, not replaced by BSP_NB_ERROR; the log
    // prints it as signed, hence -5 in the lines.
    EXPECT_EQ(static_cast<u32>(-5), r);
    if (!c.fail_line.empty()) {
      EXPECT_THAT(out, HasSubstr(c.fail_line));
    } else {
      EXPECT_THAT(out, Not(HasSubstr("failed")));
    }
    // A pointer member's buffer is the driver's to write; a record's words
    // are copied back only on success.
    if (c.sent != kBuf16 && c.sent != Bytes(4, kGuard)) {
      expect_copied(o.a, sizeof o.a, {}, "nothing copied back");
      expect_copied(o.b, sizeof o.b, {}, "nothing copied back");
    }
  }
}

// The lower layer must not report the failed open for this node, yet the member still logs its own
// failure line with BSP_NB_ERROR shown as -1.
TEST_F(BoardFamily, MissingNodeGivesTheErrorSilentlyForTheBoardDriver) {
  board.remove_node("/dev/armbsp_drv");
  u32 v = 0;
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(BSP_NB_ERROR, nb_get_board_state_reg(&v)); });
  EXPECT_THAT(out, Not(HasSubstr("open")));
  EXPECT_THAT(out, HasSubstr("nb_get_board_state_reg failed: -1"));
}

struct ResetCase {
  const char *name;
  int driver;  // the driver's result (the number of reasons)
  u32 rst_num;
  u32 result;
  // Words expected in the buffer. Kept apart from result because a refused request returns
  // BSP_NB_ERROR while copying nothing.
  size_t copied;
  // Empty means the output is not checked for that row.
  std::string line;
};

TEST_F(BoardFamily, ResetReasonsCopyOnlyWhatTheCallerHoldsAndFailuresAreNotCounts) {
  std::vector<u32> reasons;
  for (u32 i = 0; i < 10; i++) reasons.push_back(0x100 + i);
  const ResetCase rows[] = {
      {"three of ten", 3, 10, 3, 3, ""},
      {"ten into a buffer of four", 10, 4, 4, 4, ""},
      {"the driver claims twelve", 12, 10, 10, 10, ""},
      {"none", 0, 10, 0, 0, "[nb_get_cpu_reset_reason]nb_get_cpu_reset_reason failed: num=0\n"},
      {"refused", -5, 10, BSP_NB_ERROR, 0, "[nb_get_cpu_reset_reason]nb_get_cpu_reset_reason failed: num=-5\n"},
  };
  for (const ResetCase &rc : rows) {
    SCOPED_TRACE(rc.name);
    drv->clear();
    if (rc.driver < 0) {
      drv->fail_next(0x4403, rc.driver, EIO);
    } else {
      // The fake writes all ten reasons whatever count it reports, so with a count of 3 the words
      // 0x103 to 0x109 are in the record and must still not reach the caller. 44 bytes is ten
      // reason words plus rst_num.
      sim::RecordNode::Reply rep = sim::RecordNode::ok(44, Bytes(reinterpret_cast<const u8 *>(reasons.data()), reinterpret_cast<const u8 *>(reasons.data() + 10)));
      rep.result = rc.driver;
      drv->reply(0x4403, rep);
    }
    // Two words more than the ten a record can hold, so copying the claimed twelve would show in
    // buf[10] and buf[11].
    u32 buf[12];
    memset(buf, kGuard, sizeof buf);
    u32 r = 0;
    std::string out = sim::capture_stdout([&] { r = nb_get_cpu_reset_reason(buf, rc.rst_num); });
    EXPECT_EQ(rc.result, r);
    for (size_t i = 0; i < 12; i++) EXPECT_EQ(i < rc.copied ? 0x100 + i : 0xCCCCCCCCu, buf[i]) << i;
    ASSERT_EQ(1u, drv->requests().size());
    // The caller's rst_num travels in the eleventh word, behind ten zeroed reason words.
    EXPECT_EQ(w32({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, rc.rst_num}), drv->requests()[0].sent);
    if (!rc.line.empty()) {
      EXPECT_THAT(out, HasSubstr(rc.line));
    }
  }
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(BSP_NB_ERROR, nb_get_cpu_reset_reason(nullptr, 10));
    EXPECT_EQ(BSP_NB_ERROR, nb_get_cpu_reset_reason(reasons.data(), 0));
  });
  EXPECT_THAT(out, HasSubstr("[nb_get_cpu_reset_reason]Invalid param: rst_buf rst_num=0\n"));
}

TEST_F(BoardFamily, TimerFrequencyIsTheAnswerOrTheFailureResult) {
  // The frequency is the record's second word, behind the index, hence offset 4.
  drv->reply(0x4408, sim::RecordNode::ok(16, w32({25000000}), 4));
  // 7 is the highest index accepted; 8 is refused below.
  EXPECT_EQ(25000000u, nb_timer_get_clock_freq(7));
  EXPECT_EQ(w32({7, 0, 0, 0}), drv->requests().back().sent);
  drv->fail_next(0x4408, -22, EINVAL);
  // The failure result takes the frequency's place in the return value, so -22 arrives as
  // 0xFFFFFFEA.
  EXPECT_EQ(static_cast<u32>(-22), nb_timer_get_clock_freq(1));
  drv->clear();
  // A bad index returns 0 rather than BSP_NB_ERROR, and no request is sent.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(0u, nb_timer_get_clock_freq(8)); });
  EXPECT_THAT(out, HasSubstr("[nb_timer_get_clock_freq]invalid timer64 index: 8\n"));
  EXPECT_TRUE(drv->requests().empty());
}

TEST_F(BoardFamily, BiosMenuSaysWhatItDidAndWhatFailed) {
  drv->accept(0x440A, 0);
  std::string out = sim::capture_stdout([&] {
    // The success lines are logged at detail level, which the fixture's level 3 hides.
    dc_log_set_level(4);
    EXPECT_EQ(0u, nb_enable_bios_menu(1));
    EXPECT_EQ(0u, nb_enable_bios_menu(0));
    dc_log_set_level(3);
  });
  EXPECT_THAT(out, HasSubstr("enable bios menu\n"));
  EXPECT_THAT(out, HasSubstr("disable bios menu\n"));
  // The fixture makes a new node for each test, so these two calls are its first requests.
  EXPECT_EQ(1ul, drv->requests()[0].arg);
  EXPECT_EQ(0ul, drv->requests()[1].arg);
  drv->fail_next(0x440A, -1, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(BSP_NB_ERROR, nb_enable_bios_menu(0)); });
  EXPECT_THAT(out, HasSubstr("[nb_enable_bios_menu]disable bios menu fail, ret=-1\n"));
}

TEST_F(BoardFamily, SgiRecordsCarryTheFirstMaskWordsOnly) {
  drv->accept(0x440B, 48);
  const u32 mask[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The array has ten words but the count is 3: words 4 to 10 must stay out of the record, whose
  // unused mask words are zero.
  EXPECT_EQ(0u, nb_sgi_trigger(6, mask, 3));
  EXPECT_EQ(w32({6, 3, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0}), drv->requests().back().sent);
  EXPECT_EQ(0u, nb_sgi_trigger(6, mask, 10));
  EXPECT_EQ(w32({6, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), drv->requests().back().sent);
  // Core 127 is the highest accepted: 127 / 32 = 3 and 127 % 32 = 31, so mask word 3 holds
  // 0x80000000. The count sent is 5 whichever core is chosen.
  EXPECT_EQ(0u, nb_sgi_trigger_one_core(2, 127));
  EXPECT_EQ(w32({2, 5, 0, 0, 0, 0x80000000u, 0, 0, 0, 0, 0, 0}), drv->requests().back().sent);
  // 33 / 32 = 1 and 33 % 32 = 1, so mask word 1 holds 2.
  EXPECT_EQ(0u, nb_sgi_trigger_one_core(2, 33));
  EXPECT_EQ(w32({2, 5, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}), drv->requests().back().sent);
  drv->clear();
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(BSP_NB_ERROR, nb_sgi_trigger(6, mask, 0));
    // One more than the ten mask words a record holds; accepting it would copy past the record's
    // end.
    EXPECT_EQ(BSP_NB_ERROR, nb_sgi_trigger(6, mask, 11));
    EXPECT_EQ(BSP_NB_ERROR, nb_sgi_trigger(6, nullptr, 1));
    EXPECT_EQ(BSP_NB_ERROR, nb_sgi_trigger_one_core(2, 128));
  });
  EXPECT_THAT(out, HasSubstr("[nb_sgi_trigger]Invalid param\n"));
  EXPECT_THAT(out, HasSubstr("[nb_sgi_trigger_one_core]Invalid core id: 128\r\n"));
  EXPECT_TRUE(drv->requests().empty());
  drv->fail_next(0x440B, -5, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(static_cast<u32>(-5), nb_sgi_trigger(1, mask, 1)); });
  EXPECT_THAT(out, HasSubstr("[nb_sgi_trigger]nb_sgi_trigger failed: -5\n"));
}

TEST_F(BoardFamily, BootNumberIsTheRequestResultAndOnlyANegativeOneFails) {
  sim::RecordNode::Reply rep = sim::RecordNode::ok(0);
  // Under the rule used by the other members a result of 7 would be a failure; this request fails
  // only below zero.
  rep.result = 7;
  drv->reply(0x4412, rep);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(7u, nb_get_lsw_product_boot_num()); });
  EXPECT_THAT(out, Not(HasSubstr("failed")));
  drv->fail_next(0x4412, -2, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(static_cast<u32>(-2), nb_get_lsw_product_boot_num()); });
  EXPECT_THAT(out, HasSubstr("[nb_get_lsw_product_boot_num]nb_get_lsw_product_boot_num failed: -2\n"));
  drv->accept(0x4413, 0);
  out = sim::capture_stdout([&] {
    dc_log_set_level(4);
    EXPECT_EQ(0u, nb_set_lsw_product_boot_num(12));
    dc_log_set_level(3);
  });
  EXPECT_THAT(out, HasSubstr("Set lsw boot num: 12\n"));
}

TEST_F(BoardFamily, CycleCounterIsReadWithoutTrapping) {
  u64 a = nb_get_cpu_counter();
  u64 b = nb_get_cpu_counter();
  // Two reads in a row may give the same value, so equality is allowed.
  EXPECT_LE(a, b);
}

TEST_F(BoardFamily, FaultReportForwardersReachTheCpuFaultDriver) {
  auto dfx = sim::install_cpu_dfx_info(board);
  // The first answer needs more than 32 bits, so a truncated copy would be noticed.
  dfx->fmea_answer(0x1122334455ull, 66);
  u64 x = 0;
  u32 y = 0;
  EXPECT_EQ(0u, nb_dfx_cpu_fmea(8, 9, &x, &y));
  EXPECT_EQ(0x1122334455ull, x);
  EXPECT_EQ(66u, y);
  // The extended call uses this word both ways: the 5 must reach the driver as ext.y, and the
  // answer 66 must replace it.
  y = 5;
  EXPECT_EQ(0u, nb_dfx_ext_cpu_fmea(1, 2, &y, 0xABCDull, 77));
  EXPECT_EQ(66u, y);
  dc_dfx_ext_fmea_rec ext;
  memcpy(&ext, dfx->last_sent(DC_DFX_EXT_FMEA_CMD).data(), sizeof ext);
  EXPECT_EQ(1u, ext.a);
  EXPECT_EQ(2u, ext.b);
  EXPECT_EQ(5u, ext.y);
  EXPECT_EQ(0xABCDull, ext.p);
  EXPECT_EQ(77u, ext.q);
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(BSP_NB_ERROR, nb_dfx_cpu_fmea(0, 0, nullptr, &y));
    EXPECT_EQ(BSP_NB_ERROR, nb_dfx_cpu_fmea(0, 0, &x, nullptr));
    EXPECT_EQ(BSP_NB_ERROR, nb_dfx_ext_cpu_fmea(0, 0, nullptr, 0, 0));
  });
  EXPECT_THAT(out, HasSubstr("[nb_dfx_cpu_fmea]param is NULL\n"));
  EXPECT_THAT(out, HasSubstr("[nb_dfx_ext_cpu_fmea]param is NULL\n"));
}

TEST(BoardNotProvided, EveryStubSaysTheOperationIsNotProvided) {
  using Fn = u32 (*)(void);
  const Fn stubs[] = {
      nb_get_pmbus_margin, nb_get_pmbus_hpm, nb_get_pmbus_power_grade, nb_get_efuse_status,
      nb_interrupt_status_check, nb_interrupt_status_clear, nb_reset_uart, nb_i2c_init, nb_i2c_exit,
      nb_i2c_reset, nb_i2c_transfer, nb_get_cpu_irq, nb_lbc_init, nb_lbc_exit, nb_lbc_read, nb_lbc_write,
      nb_lbc_read8, nb_lbc_write8, nb_lbc_read16, nb_lbc_write16, nb_lbc_read32, nb_lbc_write32,
      nb_mmc_register_ops, nb_mmc_unregister_ops, nb_pmbus_init, nb_pmbus_exit, nb_pmbus_reset,
      nb_pmbus_transfer, nb_get_chip_reset_mode, nb_set_chip_glb_reset, nb_set_chip_np_mode, nb_ata_dfx_oper,
      nb_smi_init, nb_smi_exit, nb_smi_reset, nb_smi_read, nb_smi_write, nb_spi_init, nb_spi_exit,
      nb_spi_chip_select, nb_spi_setup, nb_spi_transfer, nb_timer_start, nb_timer_stop, nb_timer_get_int_period,
      nb_timer_get_conf, nb_timer_reg_isr, nb_uart_install, nb_mac_adapt_protect, nb_mac_set_map_serdes,
      nb_mac_get_map_serdes, nb_bsp_dfx_oper,
  };
  // Catches an entry dropped from the list by accident; change the number together with the list.
  EXPECT_EQ(52u, sizeof stubs / sizeof stubs[0]);
  // This test runs without the fixture, so it sets up logging itself.
  __bsp_log(9, "warm up\n");
  dc_log_set_level(4);
  std::string out = sim::capture_stdout([&] {
    for (Fn f : stubs) EXPECT_EQ(NB_ERR_NOT_PROVIDED, f());
    // Called outside the loop, and only its log line is checked.
    nb_mmc_set_force_offline();
  });
  dc_log_set_level(3);
  EXPECT_THAT(out, HasSubstr("[nb_lbc_write16]operation not provided\n"));
  EXPECT_THAT(out, HasSubstr("[nb_mmc_set_force_offline]operation not provided\n"));
}

}  // namespace
