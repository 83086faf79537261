// The SerDes families against a recording fake of the SerDes driver: for
// every member the request number, the record's bytes as the driver reads
// them, what reaches the caller, the NULL-argument message and the failure
// line; then the members that combine requests.
#include <errno.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/log.h"
#include "bsp/serdes.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/record_node.h"
#include "sim/drivers/tovi_sysctl.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<u8>;
using sim::w32;
using sim::w64;
using sim::cat;

// Fills the caller's buffers before a call. No expected output contains 0xCC (the patterns run
// from 0x10 to 0x67 at most), so a byte that still holds it was not written.
constexpr u8 kGuard = 0xCC;
// The two values differ, so a record with macro and lane exchanged fails the byte comparison. Lane
// 2 also fixes the register addresses expected further down, such as 0x4496, so changing L means
// recomputing those.
constexpr u32 M = 3, L = 2;  // macro and lane of every call

// Consecutive bytes, so an answer copied from a shifted offset or cut short differs from the
// expected one: pattern(3) is 10 11 12 in hex. From 0x10 the values wrap to 0 after 240 bytes, and
// the longest use here is 88.
Bytes pattern(size_t n, u8 first = 0x10) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<u8>(first + i);
  return b;
}

// The caller's side of a call: a for the first output, b for the second one of
// dc_serdes_get_eye_scope. The largest answer is 88 bytes, so at least 40 guard bytes follow it in
// a. The 8-byte alignment lets as<u64>() point at a properly aligned address.
struct Out {
  alignas(8) u8 a[128];
  alignas(8) u8 b[16];
  Out() {
    memset(a, kGuard, sizeof a);
    memset(b, kGuard, sizeof b);
  }
  // Gives a typed view of a without checking the size: whatever the member writes through the
  // pointer has to fit in 128 bytes.
  template <class T>
  T *as() {
    return reinterpret_cast<T *>(a);
  }
};

// Selects which of the fixture's two record nodes must receive the request: /dev/serdes0 or
// /dev/serdes_para.
enum class Node { Serdes, Para };

// One member of the API with everything the table-driven tests need. Rows are initialised by
// position, so a new field belongs at the end with a default; inserting one in the middle shifts
// the values of the existing rows.
struct Case {
  const char *name;
  u32 cmd;
  Node node;
  std::function<u32(Out &)> call;
  // Covers the whole record, including the zeroed space for the answer: a getter of one word sends
  // {3, 2, 0}, 12 bytes. SetUp also takes the record size for the fake driver from this length.
  Bytes sent;                          // the record as the driver reads it
  Bytes answer = {};                   // what the driver writes, at answer_at
  // Byte offset inside the record. 8 is the place right after macro and lane; members that send a
  // third input word, such as the register address, get their answer at 12.
  u32 answer_at = 8;
  // Left empty, these demand that the buffer keeps its guard bytes from the first to the last,
  // which is how the setters are checked.
  Bytes out_a = {}, out_b = {};        // what the caller receives
  // Stays empty for members without a pointer argument; the NULL test skips those rows.
  std::function<u32()> null_call = {}; // the member with a NULL pointer
  std::string null_msg = "";
};

// The same three words as kFir, in the byte form in which the record carries them.
const Bytes kIn3 = w32({0x11, 0x22, 0x33});
const u32 kFir[3] = {0x11, 0x22, 0x33};
const u64 kCtle[3] = {0x1111111111ull, 0x2222222222ull, 0x3333333333ull};
u64 kTap[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// All five values differ, so the record shows whether the words went out in the caller's order.
const u32 kPara[5] = {9, 8, 7, 6, 5};
// 3 and 7 are the largest values accepted in the first and last place: RangeChecksAtTheirBounds
// has 4 in the first and 8 in the last refused.
const u32 kCtleRx[4] = {3, 3, 7, 7};

// Built on the first call and shared by all tests through the reference. The lambdas capture
// nothing and receive their buffers as an argument, so a row can be run any number of times. Where
// a member reorders its arguments the row shows it: nb_serdes_single_lane_init is called with 0xA,
// 0xB and sends 0xB, 0xA.
const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      {"nb_serdes_set_tx2rx_serial", 0xFF010000, Node::Serdes, [](Out &) { return nb_serdes_set_tx2rx_serial(M, L, 1); },
       w32({M, L, 1})},
      {"nb_serdes_set_tx2rx_parallel", 0xFF010001, Node::Serdes,
       [](Out &) { return nb_serdes_set_tx2rx_parallel(M, L, 7); }, w32({M, L, 7})},
      {"nb_serdes_set_rx2tx_parallel", 0xFF010002, Node::Serdes,
       [](Out &) { return nb_serdes_set_rx2tx_parallel(M, L, 0); }, w32({M, L, 0})},
      {"nb_serdes_get_tx2rx_parallel", 0xFF01000B, Node::Serdes,
       [](Out &o) { return nb_serdes_get_tx2rx_parallel(M, L, o.as<u32>()); }, w32({M, L, 0}), w32({0xA1}), 8,
       w32({0xA1}), {}, [] { return nb_serdes_get_tx2rx_parallel(M, L, nullptr); }, "Parameter enable is NULL\n"},
      {"nb_serdes_get_rx2tx_parallel", 0xFF01000C, Node::Serdes,
       [](Out &o) { return nb_serdes_get_rx2tx_parallel(M, L, o.as<u32>()); }, w32({M, L, 0}), w32({0xA2}), 8,
       w32({0xA2}), {}, [] { return nb_serdes_get_rx2tx_parallel(M, L, nullptr); }, "Parameter enable is NULL\n"},
      {"nb_serdes_get_tx2rx_serial", 0xFF010040, Node::Serdes,
       [](Out &o) { return nb_serdes_get_tx2rx_serial(M, L, o.as<u32>()); }, w32({M, L, 0}), w32({0xA3}), 8,
       w32({0xA3}), {}, [] { return nb_serdes_get_tx2rx_serial(M, L, nullptr); }, "Parameter enable is NULL\n"},
      {"nb_serdes_get_pll_status", 0xFF01000E, Node::Serdes,
       [](Out &o) { return nb_serdes_get_pll_status(M, L, o.as<u32>()); }, w32({M, L, 0}), w32({0xA4}), 8,
       w32({0xA4}), {}, [] { return nb_serdes_get_pll_status(M, L, nullptr); }, "Parameter status is NULL\n"},
      {"nb_serdes_set_tx_fir", 0xFF010010, Node::Serdes, [](Out &) { return nb_serdes_set_tx_fir(M, L, kFir); },
       cat(w32({M, L}), kIn3), {}, 8, {}, {}, [] { return nb_serdes_set_tx_fir(M, L, nullptr); },
       "Parameter tx_fir is NULL\n"},
      {"nb_serdes_get_tx_fir", 0xFF010011, Node::Serdes, [](Out &o) { return nb_serdes_get_tx_fir(M, L, o.as<u32>()); },
       cat(w32({M, L}), Bytes(12, 0)), pattern(12), 8, pattern(12), {},
       [] { return nb_serdes_get_tx_fir(M, L, nullptr); }, "Parameter tx_fir is NULL\n"},
      {"nb_serdes_set_rx_ctle", 0xFF010012, Node::Serdes, [](Out &) { return nb_serdes_set_rx_ctle(M, L, kCtle); },
       cat(w32({M, L}), w64({kCtle[0], kCtle[1], kCtle[2]})), {}, 8, {}, {},
       [] { return nb_serdes_set_rx_ctle(M, L, nullptr); }, "Parameter ctle is NULL\n"},
      {"nb_serdes_get_rx_ctle", 0xFF010013, Node::Serdes, [](Out &o) { return nb_serdes_get_rx_ctle(M, L, o.as<u64>()); },
       cat(w32({M, L}), Bytes(24, 0)), pattern(24), 8, pattern(24), {},
       [] { return nb_serdes_get_rx_ctle(M, L, nullptr); }, "Parameter ctle is NULL\n"},
      {"nb_serdes_set_rx_tap", 0xFF010015, Node::Serdes, [](Out &) { return nb_serdes_set_rx_tap(M, L, kTap); },
       cat(w32({M, L}), w64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), {}, 8, {}, {},
       [] { return nb_serdes_set_rx_tap(M, L, nullptr); }, "Parameter tap is NULL\n"},
      {"nb_serdes_get_rx_tap", 0xFF010016, Node::Serdes, [](Out &o) { return nb_serdes_get_rx_tap(M, L, o.as<u64>()); },
       cat(w32({M, L}), Bytes(80, 0)), pattern(80), 8, pattern(80), {},
       [] { return nb_serdes_get_rx_tap(M, L, nullptr); }, "Parameter tap is NULL\n"},
      {"nb_serdes_set_loopback", 0xFF010017, Node::Serdes, [](Out &) { return nb_serdes_set_loopback(M, L, 5); },
       w32({M, L, 5})},
      {"nb_serdes_get_loopback", 0xFF010018, Node::Serdes, [](Out &o) { return nb_serdes_get_loopback(M, L, o.as<u32>()); },
       w32({M, L, 0}), w32({4}), 8, w32({4}), {}, [] { return nb_serdes_get_loopback(M, L, nullptr); },
       "Parameter type is NULL\n"},
      {"nb_serdes_eye_scan_four_point", 0xFF010020, Node::Serdes,
       [](Out &o) { return nb_serdes_eye_scan_four_point(M, L, o.as<u64>()); }, cat(w32({M, L}), Bytes(16, 0)),
       pattern(16), 8, pattern(16), {}, [] { return nb_serdes_eye_scan_four_point(M, L, nullptr); },
       "Parameter result is NULL\n"},
      {"nb_serdes_eye_scan_firmware_four_point", 0xFF01003F, Node::Serdes,
       [](Out &o) { return nb_serdes_eye_scan_firmware_four_point(M, L, o.as<u64>()); }, cat(w32({M, L}), Bytes(16, 0)),
       pattern(16, 0x40), 8, pattern(16, 0x40), {},
       [] { return nb_serdes_eye_scan_firmware_four_point(M, L, nullptr); }, "Parameter result is NULL\n"},
      {"nb_serdes_enable_rx_prbs", 0xFF010021, Node::Serdes, [](Out &) { return nb_serdes_enable_rx_prbs(M, L, 6); },
       w32({M, L, 6})},
      {"nb_serdes_get_rx_prbs", 0xFF010022, Node::Serdes, [](Out &o) { return nb_serdes_get_rx_prbs(M, L, o.as<u32>()); },
       w32({M, L, 0}), w32({6}), 8, w32({6}), {}, [] { return nb_serdes_get_rx_prbs(M, L, nullptr); },
       "Parameter type is NULL\n"},
      {"nb_serdes_enable_tx_prbs", 0xFF010023, Node::Serdes, [](Out &) { return nb_serdes_enable_tx_prbs(M, L, 2); },
       w32({M, L, 2})},
      {"nb_serdes_get_tx_prbs", 0xFF010024, Node::Serdes, [](Out &o) { return nb_serdes_get_tx_prbs(M, L, o.as<u32>()); },
       w32({M, L, 0}), w32({2}), 8, w32({2}), {}, [] { return nb_serdes_get_tx_prbs(M, L, nullptr); },
       "Parameter type is NULL\n"},
      {"nb_serdes_get_prbs_status", 0xFF010025, Node::Serdes,
       [](Out &o) { return nb_serdes_get_prbs_status(M, L, o.as<nb_serdes_prbs_status>()); },
       cat(w32({M, L}), Bytes(20, 0)), pattern(20), 8, pattern(20), {},
       [] { return nb_serdes_get_prbs_status(M, L, nullptr); }, "Parameter status is NULL\n"},
      {"nb_serdes_reg_read", 0xFF010027, Node::Serdes, [](Out &o) { return nb_serdes_reg_read(M, L, 0x4080, o.as<u32>()); },
       w32({M, L, 0x4080, 0}), w32({0xBEEF}), 12, w32({0xBEEF}), {},
       [] { return nb_serdes_reg_read(M, L, 0x4080, nullptr); }, "Parameter value is NULL\n"},
      {"nb_serdes_reg_write", 0xFF010028, Node::Serdes, [](Out &) { return nb_serdes_reg_write(M, L, 0x4000, 0x8001); },
       w32({M, L, 0x4000, 0x8001})},
      // The lane's CDR register: 0x4096 + lane * 0x200 (0x4496 for lane 2), then the byte.
      {"nb_serdes_set_rx_cdr", 0xFF01003A, Node::Serdes, [](Out &) { return nb_serdes_set_rx_cdr(M, L, 0x5A); },
       cat(w32({M, L, 0x4496}), Bytes{0x5A, 0, 0, 0})},
      {"nb_serdes_set_lane_status", 0xFF01003B, Node::Serdes, [](Out &) { return nb_serdes_set_lane_status(M, L, 1); },
       w32({M, L, 1})},
      {"nb_serdes_get_lane_status", 0xFF01003C, Node::Serdes,
       [](Out &o) { return nb_serdes_get_lane_status(M, L, o.as<u32>()); }, w32({M, L, 0}), w32({1}), 8, w32({1}), {},
       [] { return nb_serdes_get_lane_status(M, L, nullptr); }, "Parameter status is NULL\n"},
      {"nb_serdes_single_lane_init", 0xFF01003D, Node::Serdes,
       [](Out &) { return nb_serdes_single_lane_init(M, L, 0xA, 0xB); }, w32({M, L, 0xB, 0xA})},
      {"nb_serdes_set_rx_equalizer", 0xFF010041, Node::Serdes,
       [](Out &) { return nb_serdes_set_rx_equalizer(M, L, 0xA, 0xB); }, w32({M, L, 0xA, 0xB})},
      {"nb_serdes_delayed_init", 0xFF010042, Node::Serdes, [](Out &) { return nb_serdes_delayed_init(M, L, 0xC, 0xD); },
       w32({M, L, 0xC, 0xD})},
      {"dc_serdes_get_dfe_data", 0xFF010006, Node::Para, [](Out &o) { return dc_serdes_get_dfe_data(M, L, o.a); },
       cat(w32({M, L}), Bytes(16, 0)), pattern(13), 8, pattern(13), {},
       [] { return dc_serdes_get_dfe_data(M, L, nullptr); }, "para null\n"},
      {"dc_serdes_get_ffe_data", 0xFF010007, Node::Para, [](Out &o) { return dc_serdes_get_ffe_data(M, L, 4, o.as<u32>()); },
       w32({M, L, 4, 0}), w32({0x77}), 12, w32({0x77}), {}, [] { return dc_serdes_get_ffe_data(M, L, 4, nullptr); },
       "para null\n"},
      {"dc_serdes_set_tx_para", 0xFF010029, Node::Serdes, [](Out &) { return dc_serdes_set_tx_para(M, L, kPara); },
       w32({M, L, 9, 8, 7, 6, 5}), {}, 8, {}, {}, [] { return dc_serdes_set_tx_para(M, L, nullptr); }, "para null\n"},
      {"dc_serdes_set_ctle_rx", 0xFF01002A, Node::Serdes, [](Out &) { return dc_serdes_set_ctle_rx(M, L, 9, kCtleRx); },
       w32({M, L, 9, 3, 3, 7, 7}), {}, 8, {}, {}, [] { return dc_serdes_set_ctle_rx(M, L, 9, nullptr); },
       "para null\n"},
      {"dc_serdes_get_tx_cfg", 0xFF01002B, Node::Serdes, [](Out &o) { return dc_serdes_get_tx_cfg(M, L, o.as<u32>()); },
       cat(w32({M, L}), Bytes(20, 0)), pattern(20), 8, pattern(20), {},
       [] { return dc_serdes_get_tx_cfg(M, L, nullptr); }, "para null\n"},
      {"dc_serdes_get_rx_cfg", 0xFF01002C, Node::Serdes, [](Out &o) { return dc_serdes_get_rx_cfg(M, L, 2, o.as<u32>()); },
       cat(w32({M, L, 2}), Bytes(16, 0)), pattern(16), 12, pattern(16), {},
       [] { return dc_serdes_get_rx_cfg(M, L, 2, nullptr); }, "para null\n"},
      {"dc_serdes_get_eye_scope", 0xFF01002D, Node::Serdes,
       [](Out &o) { return dc_serdes_get_eye_scope(M, L, 1, o.as<u32>(), reinterpret_cast<u32 *>(o.b)); },
       w32({M, L, 1, 0, 0}), w32({0x51, 0x52}), 12, w32({0x51}), w32({0x52}),
       [] {
         // The first output is a valid pointer here, so the refusal can only come from the second
         // one being NULL.
         u32 x;
         return dc_serdes_get_eye_scope(M, L, 1, &x, nullptr);
       },
       "para null\n"},
      // No lane in the re-adaptation records.
      {"dc_serdes_readapt_rx_ctle", 0xFF01002E, Node::Serdes, [](Out &) { return dc_serdes_readapt_rx_ctle(3, 0x1234, 0x5678); },
       Bytes{3, 0, 0, 0, 0x34, 0x12, 0x78, 0x56}},
      {"dc_serdes_readapt_rx_dfe", 0xFF01002F, Node::Serdes,
       [](Out &) { return dc_serdes_readapt_rx_dfe(2, 0x1234, 0x5678, 0x9ABC); },
       cat(Bytes{2, 0, 0, 0, 0x34, 0x12, 0x78, 0x56}, w32({0x9ABC}))},
      {"dc_serdes_start_prbs_tx_test", 0xFF010030, Node::Serdes, [](Out &) { return dc_serdes_start_prbs_tx_test(M, L, 7); },
       w32({M, L, 7})},
      {"dc_serdes_stop_prbs_tx_test", 0xFF010031, Node::Serdes, [](Out &) { return dc_serdes_stop_prbs_tx_test(M, L); },
       w32({M, L})},
      {"dc_serdes_start_prbs_rx_test", 0xFF010032, Node::Serdes, [](Out &) { return dc_serdes_start_prbs_rx_test(M, L, 0); },
       w32({M, L, 0})},
      {"dc_serdes_stop_prbs_rx_test", 0xFF010033, Node::Serdes, [](Out &) { return dc_serdes_stop_prbs_rx_test(M, L); },
       w32({M, L})},
      {"dc_serdes_get_prbstest_result", 0xFF010034, Node::Serdes,
       [](Out &o) { return dc_serdes_get_prbstest_result(M, L, o.as<u32>()); }, w32({M, L, 0}), w32({42}), 8, w32({42}),
       {}, [] { return dc_serdes_get_prbstest_result(M, L, nullptr); }, "para null\n"},
      {"dc_serdes_get_ctle_para", 0xFF010035, Node::Serdes, [](Out &o) { return dc_serdes_get_ctle_para(M, L, o.as<u32>()); },
       cat(w32({M, L}), Bytes(84, 0)), pattern(84), 8, pattern(84), {},
       [] { return dc_serdes_get_ctle_para(M, L, nullptr); }, "para null\n"},
      {"dc_serdes_get_dfe_para", 0xFF010036, Node::Serdes, [](Out &o) { return dc_serdes_get_dfe_para(M, L, o.as<u32>()); },
       cat(w32({M, L}), Bytes(88, 0)), pattern(88), 8, pattern(88), {},
       [] { return dc_serdes_get_dfe_para(M, L, nullptr); }, "para null\n"},
  };
  return c;
}

// Checks both halves of a buffer: the first want.size() bytes must equal want, and the rest up to
// cap must still be guard bytes. With 4 expected bytes and a cap of 128, bytes 4 to 127 are
// checked for the guard. want must not be longer than cap, or the comparison reads past the
// buffer.
void expect_copied(const u8 *buf, size_t cap, const Bytes &want, const char *which) {
  SCOPED_TRACE(which);
  if (!want.empty()) {
    EXPECT_EQ(Bytes(buf, buf + want.size()), want);
  }
  for (size_t i = want.size(); i < cap; i++)
    if (buf[i] != kGuard) {
      // Reports the first stray byte and leaves the loop, so one overlong copy gives one failure
      // instead of one per byte.
      ADD_FAILURE() << "byte " << i << " written beyond the copied data";
      break;
    }
}

// Gives each test its own board with both nodes, already able to answer each request of the table.
// A test that needs another answer registers its own reply for the same request number after SetUp
// has run.
class SerdesFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    __bsp_log(9, "warm up\n");
    // InitSendsMacroAndLaneAsOneNumber raises the level to 4 for one call and returns to 3, the
    // level at which the other tests expect the failure lines.
    dc_log_set_level(3);
    for (const Case &c : cases()) {
      auto &n = c.node == Node::Para ? para : serdes;
      // The table uses each request number once, so no row replaces another's reply. For
      // nb_serdes_get_pll_status this means a 12-byte record whose bytes 8 to 11 receive the
      // answer 0xA4.
      n->reply(c.cmd, sim::RecordNode::ok(static_cast<u32>(c.sent.size()), c.answer, c.answer_at));
    }
  }
  std::shared_ptr<sim::RecordNode> node(const Case &c) { return c.node == Node::Para ? para : serdes; }
  // Must stay declared before the nodes: members are initialised in declaration order, and both
  // node initialisers install into this board. It is also destroyed after them.
  sim::Board board;
  std::shared_ptr<sim::RecordNode> serdes = sim::install_record_node(board, "/dev/serdes0");
  std::shared_ptr<sim::RecordNode> para = sim::install_record_node(board, "/dev/serdes_para");
};

// Runs each row once against its node and compares the return code, the request number, the bytes
// sent and both caller buffers.
TEST_F(SerdesFamily, EveryMemberSendsItsRecordAndCopiesTheAnswerBack) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    auto n = node(c);
    // Many rows share a node, so its request log is emptied before each call; otherwise reqs[0]
    // would belong to an earlier row. The replies registered in SetUp stay in force.
    n->clear();
    Out o;
    u32 r = 1;
    sim::capture_stdout([&] { r = c.call(o); });
    EXPECT_EQ(0u, r);
    auto reqs = n->requests();
    // ASSERT rather than EXPECT, because the next lines index reqs[0]. A failure here ends the
    // test, and the remaining rows do not run.
    ASSERT_EQ(1u, reqs.size()) << "one request per call";
    EXPECT_EQ(c.cmd, reqs[0].req);
    EXPECT_EQ(c.sent, reqs[0].sent);
    // The guard bytes matter most where the answer is shorter than its space in the record.
    // dc_serdes_get_dfe_data has 16 bytes there but hands over 13, so copying all 16 would
    // overwrite byte 13 of the caller's buffer and fail here.
    expect_copied(o.a, sizeof o.a, c.out_a, "first output");
    expect_copied(o.b, sizeof o.b, c.out_b, "second output");
  }
}

TEST_F(SerdesFamily, NullOutputIsRefusedWithItsMessageAndNoRequest) {
  for (const Case &c : cases()) {
    if (!c.null_call) continue;
    SCOPED_TRACE(c.name);
    auto n = node(c);
    n->clear();
    // Starts at 0, the success code, so the comparison passes only with the code returned by the
    // call.
    u32 r = 0;
    std::string out = sim::capture_stdout([&] { r = c.null_call(); });
    EXPECT_EQ(DC_SERDES_ERR_PARAM, r);
    EXPECT_THAT(out, HasSubstr(c.null_msg));
    // The refusal has to come before the request is sent; a member that checked its pointer only
    // when copying back would fail here.
    EXPECT_TRUE(n->requests().empty());
  }
}

TEST_F(SerdesFamily, RefusedRequestLogsItsResultAndCopiesNothing) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    auto n = node(c);
    // Arms one failure for this request number: the driver returns -5 with errno EIO. The row's
    // single call uses it up, so the next row starts without a pending failure.
    n->fail_next(c.cmd, -5, EIO);
    Out o;
    u32 r = 0;
    std::string out = sim::capture_stdout([&] { r = c.call(o); });
    EXPECT_EQ(DC_SERDES_ERR_IOCTL, r);
    // The driver's own result, -5, appears only in the log line; the caller gets the general code
    // DC_SERDES_ERR_IOCTL.
    EXPECT_THAT(out, HasSubstr("dc_ioctl3 error(-5)"));
    // The lane status is cleared before its request, so a failure leaves 0.
    Bytes left = std::string(c.name) == "nb_serdes_get_lane_status" ? Bytes(4, 0) : Bytes{};
    expect_copied(o.a, sizeof o.a, left, "nothing copied back");
    expect_copied(o.b, sizeof o.b, {}, "nothing copied back");
  }
}

// Four calls, the first of them refused by the driver, may cost only two opens. Closing the
// descriptor after the failure would make the second call open the node again and raise the count
// to 3.
TEST_F(SerdesFamily, DescriptorsAreOpenedOnceAndKeptAfterAFailure) {
  serdes->fail_next(0xFF010000, -1, EIO);
  nb_serdes_set_tx2rx_serial(M, L, 1);
  nb_serdes_set_tx2rx_serial(M, L, 1);
  dc_serdes_stop_prbs_tx_test(M, L);
  dc_serdes_stop_prbs_tx_test(M, L);
  // One descriptor for the wrappers and one (O_SYNC) for the tuning family.
  EXPECT_EQ(2u, serdes->calls(sim::Op::Open));
}

TEST_F(SerdesFamily, MissingNodeGivesTheOpenCode) {
  board.remove_node("/dev/serdes_para");
  u32 x;
  EXPECT_EQ(DC_SERDES_ERR_OPEN, dc_serdes_get_ffe_data(M, L, 0, &x));
  // The open is tried again by the next call, and then succeeds.
  para = sim::install_record_node(board, "/dev/serdes_para");
  // The newly installed node has none of the replies from SetUp, so this request needs its own.
  // The record is 16 bytes, {3, 2, 0, answer}, and the 5 written at byte 12 is what arrives in x.
  para->reply(0xFF010007, sim::RecordNode::ok(16, w32({5}), 12));
  EXPECT_EQ(0u, dc_serdes_get_ffe_data(M, L, 0, &x));
  EXPECT_EQ(5u, x);
}

// A call with its verdict. A refused one must return DC_SERDES_ERR_PARAM; an empty msg means the
// output is not compared.
struct RangeCase {
  const char *name;
  std::function<u32()> call;
  bool accepted;
  std::string msg;
};

// Puts the last accepted value next to the first refused one where both are listed, for example
// loopback types 5 and 6 or macros 3 and 4, so a limit moved by one in either direction shows up.
TEST_F(SerdesFamily, RangeChecksAtTheirBounds) {
  // Each array goes one past the limit in a single place and is otherwise equal to kCtleRx, so
  // each refusal tests one comparison.
  const u32 ctle_bad0[4] = {4, 3, 7, 7}, ctle_bad3[4] = {3, 3, 7, 8};
  // The [&] rows refer to the two local arrays above, so the table must not outlive this function.
  // Accepted rows are answered by the replies from SetUp.
  const RangeCase rows[] = {
      {"loopback 5", [] { return nb_serdes_set_loopback(M, L, 5); }, true, ""},
      {"loopback 6", [] { return nb_serdes_set_loopback(M, L, 6); }, false, "serdes set loopback para type(6) err"},
      {"prbs tx 7", [] { return dc_serdes_start_prbs_tx_test(M, L, 7); }, true, "[user]dc_serdes_start_prbs_tx_test end."},
      {"prbs tx 8", [] { return dc_serdes_start_prbs_tx_test(M, L, 8); }, false, "ulPrbsType (8) error"},
      {"prbs rx 8", [] { return dc_serdes_start_prbs_rx_test(M, L, 8); }, false, "ulPrbsType (8) error"},
      {"ctle 3,3,7,7", [] { return dc_serdes_set_ctle_rx(M, L, 0, kCtleRx); }, true, ""},
      {"ctle first 4", [&] { return dc_serdes_set_ctle_rx(M, L, 0, ctle_bad0); }, false, "para error2"},
      {"ctle last 8", [&] { return dc_serdes_set_ctle_rx(M, L, 0, ctle_bad3); }, false, "para error2"},
      {"readapt ctle macro 3", [] { return dc_serdes_readapt_rx_ctle(3, 0, 0); }, true, ""},
      {"readapt ctle macro 4", [] { return dc_serdes_readapt_rx_ctle(4, 0, 0); }, false, "param error, macro (4)"},
      {"readapt dfe macro 4", [] { return dc_serdes_readapt_rx_dfe(4, 0, 0, 0); }, false, "param error, macro (4)"},
      {"signal quality type 2", [] {
         // Large enough for a complete answer, 22 * 88 bytes / 4 = 484 words, so the type value 2
         // is the only thing wrong with the call.
         static u32 out[484];
         return nb_serdes_signal_quality_test(M, L, 2, out);
       }, false, "serdes signal quality test type(2) err"},
  };
  for (const RangeCase &rc : rows) {
    SCOPED_TRACE(rc.name);
    serdes->clear();
    u32 r = 1;
    std::string out = sim::capture_stdout([&] { r = rc.call(); });
    EXPECT_EQ(rc.accepted ? 0u : DC_SERDES_ERR_PARAM, r);
    // An accepted call sends exactly one request and a refused one sends none. Counting on serdes
    // alone is enough because no row here calls a member that uses the para node.
    EXPECT_EQ(rc.accepted ? 1u : 0u, serdes->requests().size());
    if (!rc.msg.empty()) {
      EXPECT_THAT(out, HasSubstr(rc.msg));
    }
  }
}

TEST_F(SerdesFamily, PrbsTestLinesOnStandardOutput) {
  u32 errcnt = 0;
  serdes->reply(0xFF010034, sim::RecordNode::ok(12, w32({42}), 8));
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(0u, dc_serdes_get_prbstest_result(M, L, &errcnt)); });
  // The line carries the count twice, from the record and through the caller's pointer, so both
  // must already hold 42 when it is printed.
  EXPECT_THAT(out, HasSubstr("[user]dc_serdes_get_prbstest_result errcnt:42,*ulErrcnt:42.\n"));
  EXPECT_THAT(out, HasSubstr("[user]dc_serdes_get_prbstest_result return.\n"));
  serdes->fail_next(0xFF010032, -3, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(DC_SERDES_ERR_IOCTL, dc_serdes_start_prbs_rx_test(M, L, 1)); });
  EXPECT_THAT(out, HasSubstr("[user]dc_serdes_start_prbs_rx_test call dc_ioctl3 fail, rc=-3.\n"));
  // The success path of the start members finishes with an "end." line, so its absence shows that
  // the failure returned early.
  EXPECT_THAT(out, Not(HasSubstr("end.")));
}

// Uses a bare board instead of the fixture, whose member initialisers would install the nodes and
// make the open succeed.
TEST(SerdesNoNode, PrbsMembersSayOnStandardOutputThatTheNodeDidNotOpen) {
  __bsp_log(9, "warm up\n");
  sim::Board board;
  u32 x;
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(DC_SERDES_ERR_OPEN, dc_serdes_start_prbs_tx_test(M, L, 1));
    EXPECT_EQ(DC_SERDES_ERR_OPEN, dc_serdes_start_prbs_rx_test(M, L, 1));
    EXPECT_EQ(DC_SERDES_ERR_OPEN, dc_serdes_get_prbstest_result(M, L, &x));
    EXPECT_EQ(DC_SERDES_ERR_OPEN, nb_serdes_get_pll_status(M, L, nullptr)) << "the node is opened before the checks";
  });
  EXPECT_THAT(out, HasSubstr("[user]dc_serdes_start_prbs_tx_test call dc_open2 fail.\n"));
  EXPECT_THAT(out, HasSubstr("[user]dc_serdes_start_prbs_rx_test call dc_open2 fail.\n"));
  EXPECT_THAT(out, HasSubstr("[user]dc_serdes_get_prbstest_result call dc_open2 fail.\n"));
}

// Unlike the members of the table, nb_serdes_init passes its numbers in the ioctl argument itself
// and not in a record, which is why the accepted size is 0 and the test looks at arg.
TEST_F(SerdesFamily, InitSendsMacroAndLaneAsOneNumber) {
  serdes->accept(0xFF010039, 0);
  std::string out = sim::capture_stdout([&] {
    // The "Serdes init(511, 258)" line of a successful call is looked for at level 4; the level is
    // put back to 3 inside the same capture so that later calls log as before.
    dc_log_set_level(4);
    EXPECT_EQ(0u, nb_serdes_init(0x1FF, 0x102));
    dc_log_set_level(3);
  });
  ASSERT_EQ(1u, serdes->requests().size());
  // Macro goes to bits 16 and up, lane to the bottom, each cut to its low 8 bits: 0x1FF becomes
  // 0xFF and 0x102 becomes 0x02, together 0xFF0002. The log line below still prints the uncut
  // values, 511 and 258.
  EXPECT_EQ(0xFF0002ul, serdes->requests()[0].arg);
  EXPECT_THAT(out, HasSubstr("Serdes init(511, 258)"));
  serdes->fail_next(0xFF010039, -2, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(DC_SERDES_ERR_IOCTL, nb_serdes_init(1, 2)); });
  EXPECT_THAT(out, HasSubstr("Serdes init(1, 2) error(-2)"));
  serdes->accept(0xFF010038, 0);
  EXPECT_EQ(0u, nb_serdes_init_all());
  EXPECT_EQ(0ul, serdes->requests().back().arg);
}

// The record is 24 bytes: macro, lane, the 8-byte address of the text buffer, its length and the
// offset. The offset is read and written in the same word at byte 20, so 16 goes out and 40 comes
// back to the caller.
TEST_F(SerdesFamily, EyeScanFullPassesTheBufferAndReturnsTheNewOffset) {
  char text[64] = {};
  u32 offset = 16;
  // The driver writes the new offset (word 5) and a line into the caller's buffer.
  serdes->reply(0xFF010019, sim::RecordNode::ok(24, w32({40}), 20));
  EXPECT_EQ(0u, nb_serdes_eye_scan_full(M, L, text, sizeof text, &offset));
  EXPECT_EQ(40u, offset);
  auto req = serdes->requests().back();
  // The driver gets the address of the caller's buffer itself, not a copy of the text, so the
  // expected record is built from the pointer value.
  u64 addr = reinterpret_cast<u64>(text);
  EXPECT_EQ(cat(cat(w32({M, L}), w64({addr})), w32({64, 16})), req.sent);
  // Each row spoils one argument and keeps the others valid, so the message must name the one that
  // was refused.
  const RangeCase bad[] = {
      {"null text", [&] { return nb_serdes_eye_scan_full(M, L, nullptr, 64, &offset); }, false, "Parameter out_str is NULL"},
      {"length 0", [&] { return nb_serdes_eye_scan_full(M, L, text, 0, &offset); }, false,
       "para err,out_str str_offset str_len:0x0"},
      {"null offset", [&] { return nb_serdes_eye_scan_full(M, L, text, 64, nullptr); }, false,
       "Parameter str_offset is NULL"},
  };
  for (const RangeCase &rc : bad) {
    SCOPED_TRACE(rc.name);
    std::string out = sim::capture_stdout([&] { EXPECT_EQ(DC_SERDES_ERR_PARAM, rc.call()); });
    EXPECT_THAT(out, HasSubstr(rc.msg));
  }
}

// Changing the rate is a sequence of five requests: read FIR, read CTLE, set the rate, write FIR,
// write CTLE. Both reads must come before the rate request, since the values they return are the
// ones written back after it.
TEST_F(SerdesFamily, LaneRateKeepsFirAndCtleAndStopsAtTheFirstFailure) {
  serdes->reply(0xFF010011, sim::RecordNode::ok(20, w32({0x11, 0x22, 0x33}), 8));
  serdes->reply(0xFF010013, sim::RecordNode::ok(32, w64({0xA, 0xB, 0xC}), 8));
  // The second argument of accept is the record size: 16 for {macro, lane, 25, 1}, 20 for three
  // FIR words after macro and lane, 32 for three 64-bit CTLE values.
  serdes->accept(0xFF010037, 16);
  serdes->accept(0xFF010010, 20);
  serdes->accept(0xFF010012, 32);
  EXPECT_EQ(0u, nb_serdes_set_lane_rate(M, L, 25, 1));
  auto reqs = serdes->requests();
  ASSERT_EQ(5u, reqs.size());
  const u32 order[] = {0xFF010011, 0xFF010013, 0xFF010037, 0xFF010010, 0xFF010012};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(order[i], reqs[i].req);
  EXPECT_EQ(w32({M, L, 25, 1}), reqs[2].sent);
  // The restored values can only come from the replies to the two reads, because the test passes
  // no FIR or CTLE values to the call.
  EXPECT_EQ(cat(w32({M, L}), w32({0x11, 0x22, 0x33})), reqs[3].sent);
  EXPECT_EQ(cat(w32({M, L}), w64({0xA, 0xB, 0xC})), reqs[4].sent);

  const struct {
    u32 cmd;
    const char *msg;
    // Requests seen by the driver, counting the refused one. A refused rate request gives 3, which
    // also shows that FIR and CTLE are not written back in that case.
    size_t requests;
  } fails[] = {{0xFF010011, "get tx cfg error(-1)", 1},
               {0xFF010013, "get rx cfg error(-1)", 2},
               {0xFF010037, "dc_ioctl3 error(-1)", 3},
               {0xFF010010, "restore tx cfg error(-1)", 4},
               {0xFF010012, "restore rx cfg error(-1)", 5}};
  for (const auto &f : fails) {
    SCOPED_TRACE(f.msg);
    serdes->clear();
    serdes->fail_next(f.cmd, -1, EIO);
    std::string out = sim::capture_stdout([&] { EXPECT_EQ(DC_SERDES_ERR_IOCTL, nb_serdes_set_lane_rate(M, L, 25, 1)); });
    EXPECT_THAT(out, HasSubstr(f.msg));
    EXPECT_EQ(f.requests, serdes->requests().size()) << "the sequence stops at the failure";
  }
}

// Registers of lane 2: clock 0x4500, receiver 0x4480, transmitter 0x4400.
class SerdesPower : public SerdesFamily {
 protected:
  // The base SetUp has to come first: it registers replies for the whole table, including the
  // register read and write, and would otherwise replace the one set here.
  void SetUp() override {
    SerdesFamily::SetUp();
    serdes->accept(0xFF010028, 16);
  }
  // Lets register reads answer value whatever address they ask for, until the next call. The fake
  // selects its reply by request number, so one reg() serves the clock, receiver and transmitter
  // reads alike.
  void reg(u32 value) { serdes->reply(0xFF010027, sim::RecordNode::ok(16, w32({value}), 12)); }
};

TEST_F(SerdesPower, PowerDownClearsBit15OfClockReceiverTransmitterInOrder) {
  // Bits other than bit 15 are set as well, to show that they survive: 0x8123 without bit 15 is
  // 0x0123, the value expected in each write.
  reg(0x8123);
  EXPECT_EQ(0u, nb_serdes_power_down(M, L));
  auto reqs = serdes->requests();
  ASSERT_EQ(6u, reqs.size());
  const u32 regs[] = {0x4500, 0x4480, 0x4400};
  // Requests come in pairs, the read at index 2 * i and the write of the same register at 2 * i +
  // 1, so a register is written before the next one is read.
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(0xFF010027u, reqs[2 * i].req);
    EXPECT_EQ(w32({M, L, regs[i], 0}), reqs[2 * i].sent);
    EXPECT_EQ(w32({M, L, regs[i], 0x0123}), reqs[2 * i + 1].sent);
  }
  serdes->clear();
  serdes->fail_next(0xFF010027);  // the clock register's read
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(DC_SERDES_ERR_IOCTL, nb_serdes_power_down(M, L)); });
  // 146800735 is 0x8C0005F in decimal, the same code that the message for the failed write prints
  // in hexadecimal.
  EXPECT_THAT(out, HasSubstr("Power down serdes(3, 2) ds failed, ret=146800735"));
  EXPECT_EQ(1u, serdes->requests().size());
  serdes->clear();
  serdes->fail_next(0xFF010028);  // the clock register's write
  out = sim::capture_stdout([&] { nb_serdes_power_down(M, L); });
  EXPECT_THAT(out, HasSubstr("nb_serdes_reg_write(0x3,0x2,0x4500) failed,ret=0x8c0005f"));
}

TEST_F(SerdesPower, PowerStatusIsOneOnlyWhenAllThreeBitsAreSet) {
  // 7 is neither of the two possible results, so it shows whether the call stored anything.
  u32 st = 7;
  reg(0x8000);
  EXPECT_EQ(0u, nb_serdes_get_power_status(M, L, &st));
  EXPECT_EQ(1u, st);
  // Only the clock powered: the receiver and transmitter reads answer 0.
  serdes->clear();
  serdes->reply(0xFF010027, sim::RecordNode::ok(16, w32({0x8000}), 12));
  EXPECT_EQ(0u, nb_serdes_get_power_status(M, L, &st));
  reg(0);
  EXPECT_EQ(0u, nb_serdes_get_power_status(M, L, &st));
  EXPECT_EQ(0u, st);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(DC_SERDES_ERR_PARAM, nb_serdes_get_power_status(M, L, nullptr)); });
  EXPECT_THAT(out, HasSubstr("Parameter status is NULL"));
  serdes->fail_next(0xFF010027);
  serdes->fail_next(0xFF010027);
  reg(0x8000);
  // With the reads refused the output must keep this value, even though the reply registered above
  // would otherwise give a status of 1.
  st = 7;
  out = sim::capture_stdout([&] { nb_serdes_get_power_status(M, L, &st); });
  EXPECT_THAT(out, HasSubstr("get serdes dsclk power(3, 2) failed"));
  EXPECT_EQ(7u, st);
}

TEST_F(SerdesFamily, SignalQualityCopiesTheTwentyTwoBlocks) {
  // 22 blocks of 88 bytes are 1936 bytes, or 484 words, which is the buffer size a caller has to
  // provide.
  Bytes answer(22 * 88);
  // The values move on by 616, that is 104 modulo 256, from one block to the next and return to
  // the same start only after 32 blocks. All 22 blocks therefore differ, and a repeated or
  // exchanged block fails the comparison.
  for (size_t i = 0; i < answer.size(); i++) answer[i] = static_cast<u8>(i * 7);
  // The driver reads 12 bytes, macro, lane and type, and its answer starts directly behind them.
  serdes->reply(0xFF01003E, sim::RecordNode::ok(12, answer, 12));
  // The two extra words keep the 0xCC fill; the check of out[484] catches a copy that runs past
  // the last block.
  static u32 out[484 + 2];
  memset(out, 0xCC, sizeof out);
  EXPECT_EQ(0u, nb_serdes_signal_quality_test(M, L, 1, out));
  EXPECT_EQ(w32({M, L, 1}), serdes->requests().back().sent);
  EXPECT_EQ(0, memcmp(out, answer.data(), answer.size()));
  EXPECT_EQ(0xCCCCCCCCu, out[484]);
  std::string txt = sim::capture_stdout([] { EXPECT_EQ(DC_SERDES_ERR_PARAM, nb_serdes_signal_quality_test(M, L, 0, nullptr)); });
  EXPECT_THAT(txt, HasSubstr("nb_serdes_signal_quality_test: param is NULL"));
}

// These members talk to the system control driver, which has its own request numbers: 0xFF010002
// sets the mode here, while on the SerDes node the same number belongs to
// nb_serdes_set_rx2tx_parallel.
TEST(SerdesLowPower, SetAndGetThroughTheSystemControlDriver) {
  __bsp_log(9, "warm up\n");
  sim::Board board;
  auto sys = sim::install_tovi_sysctl(board);
  std::vector<u32> sent;
  // Each handler sees the argument as a record of three words and leaves a copy in sent, which
  // therefore holds the latest request that reached a handler.
  sys->on(0xFF010002, [&](unsigned long arg) {
    const u32 *r = reinterpret_cast<const u32 *>(arg);
    sent.assign(r, r + 3);
    return 0;
  });
  sys->on(0xFF010003, [&](unsigned long arg) {
    u32 *r = reinterpret_cast<u32 *>(arg);
    // The record is copied before the answer goes into word 2; the other way round, sent would
    // show 1 there instead of the 0 the member sent.
    sent.assign(r, r + 3);
    r[2] = 1;
    return 0;
  });
  EXPECT_EQ(0u, dc_set_zr3404_sds_low_power_mode(1, 3, 2));
  EXPECT_EQ((std::vector<u32>{1, 3, 2}), sent);
  u32 en = 0;
  EXPECT_EQ(0u, dc_get_zr3404_sds_low_power_mode(0, 2, &en));
  EXPECT_EQ((std::vector<u32>{0, 2, 0}), sent);
  EXPECT_EQ(1u, en);
  std::string out = sim::capture_stdout([&] {
    // First argument 2 and second argument 4 are each one above values accepted earlier in this
    // test (1 and 3).
    EXPECT_EQ(0x2D00001u, dc_set_zr3404_sds_low_power_mode(2, 0, 0));
    EXPECT_EQ(0x2D00001u, dc_get_zr3404_sds_low_power_mode(0, 4, &en));
    EXPECT_EQ(0x2D00001u, dc_get_zr3404_sds_low_power_mode(0, 0, nullptr));
  });
  EXPECT_THAT(out, HasSubstr("para error(2,0)"));
  EXPECT_THAT(out, HasSubstr("para error(0,4)"));
  EXPECT_THAT(out, HasSubstr("enable is null pointer!"));
  sys->on(0xFF010002, [](unsigned long) {
    errno = EPERM;
    return -1;
  });
  // Installing a handler for the same request number replaces the earlier one, so from here on
  // both requests fail.
  sys->on(0xFF010003, [](unsigned long) {
    errno = EPERM;
    return -1;
  });
  out = sim::capture_stdout([&] {
    // A refused set and a refused get return different codes, ending in 9 and 8, and both differ
    // from the parameter error ending in 1.
    EXPECT_EQ(0x2D00009u, dc_set_zr3404_sds_low_power_mode(0, 0, 1));
    EXPECT_EQ(0x2D00008u, dc_get_zr3404_sds_low_power_mode(0, 0, &en));
  });
  // The number in the line is 1, the value of EPERM on Linux, and not the -1 returned by the
  // handler.
  EXPECT_THAT(out, HasSubstr("ioctl fail(1)"));
  // Covers all seven calls above, including the refused and failed ones: a driver error must not
  // cause the node to be opened again.
  EXPECT_EQ(1, sys->calls(sim::Op::Open)) << "opened once and kept";
}

}  // namespace
